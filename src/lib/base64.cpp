/*
 * Converts between bytes and Base64 text by regrouping 8-bit and 6-bit units. Decoding checks
 * symbols, then length, then padding before it builds any output, and the last symbol's unused
 * bits at the end, so the first failed check picks the error. Encoding accepts any bytes. The
 * symbol values are spelled out separately from the alphabet string, and the two must agree.
 */
#include "lib/base64.h"

#include <cstdint>

#include <fmt/format.h>

namespace base64 {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int value_of(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string symbol_error(std::string_view what, std::string_view text, std::size_t offset) {
  return fmt::format("{} 0x{:02x} at offset {}", what, static_cast<unsigned char>(text[offset]), offset);
}

}  // namespace

std::expected<std::string, std::string> decode(std::string_view text) {
  // Counting stops at three: "A===" then fails as invalid padding, while a fourth "=" stays among
  // the symbols and is reported as an invalid symbol.
  std::size_t padding = 0;
  while (padding < text.size() && padding < 3 && text[text.size() - 1 - padding] == '=') ++padding;
  const std::size_t symbols = text.size() - padding;
  for (std::size_t i = 0; i < symbols; ++i) {
    if (value_of(text[i]) < 0) return std::unexpected(symbol_error("invalid symbol", text, i));
  }
  if (text.size() % 4 != 0) return std::unexpected(fmt::format("invalid length {}", text.size()));
  if (padding > 2) return std::unexpected("invalid padding");

  std::string out;
  out.reserve(symbols / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    // Bits already written out may shift off the top; at most the low 12 are still needed.
    acc = (acc << 6) | static_cast<std::uint32_t>(value_of(text[i]));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Two symbols before "==" carry 12 bits, three before "=" 18: the leftover bits must be zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    // "QR==" gives 16 and 17, so the low four bits are 0001 and it is refused; "QQ==" decodes to
    // "A".
    return std::unexpected(symbol_error("invalid last symbol", text, symbols - 1));
  }
  return out;
}

std::string encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
                            (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                            static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // A lone "A" (0x41) becomes 0x410000, whose top two groups are 16 and 16: "QQ==".
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace base64
