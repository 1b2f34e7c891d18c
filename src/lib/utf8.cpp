/*
 * Decodes, checks, encodes and trims UTF-8 text by Unicode scalar value. Decoding, validation and
 * trimming step through the bytes with one strict sequence reader, whose length 0 means
 * ill-formed; the caller decides what follows: a replacement character, a refusal or text to keep.
 * Loops that go on past such a byte advance by one, so they still end. The lossy conversion leaves
 * the repair to ICU instead.
 */
#include "lib/utf8.h"

#include <cstdint>

#include <unicode/unistr.h>

namespace utf8 {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The length of the well-formed sequence at `i` and its value, or length 0.
std::size_t sequence_at(std::string_view s, std::size_t i, char32_t& out) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  std::uint32_t cp = 0;
  if (c < 0x80) {
    out = c;
    return 1;
  }
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // Checked before the continuation bytes are read, so a sequence cut off by the end of the text
  // counts as ill-formed and is not read past.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Smallest value each length may carry, indexed by length: C0 80 yields 0, below 0x80, and is
  // refused as overlong; ED A0 80 yields the surrogate 0xD800.
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = static_cast<char32_t>(cp);
  return len;
}

}  // namespace

std::vector<char32_t> decode(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    const std::size_t len = sequence_at(s, i, cp);
    if (len == 0) {
      // Each ill-formed byte gets its own replacement: a cut-off E2 82 gives two.
      out.push_back(kReplacement);
      ++i;
    } else {
      out.push_back(cp);
      i += len;
    }
  }
  return out;
}

bool valid(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    const std::size_t len = sequence_at(s, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Expects a scalar value, as nothing here checks for surrogates or values above 0x10FFFF. U+20AC
// becomes E2 82 AC.
void append(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string trim_white_space(std::string_view s) {
  // Works on byte offsets so that the kept text is the input's own bytes, ill-formed ones included.
  std::size_t begin = 0;
  std::size_t end = s.size();
  while (begin < end) {
    char32_t cp = 0;
    const std::size_t len = sequence_at(s, begin, cp);
    if (len == 0 || !is_white_space(cp)) break;
    begin += len;
  }
  // Walk forward to find where the trailing white space starts.
  std::size_t i = begin;
  std::size_t last_non_white_end = begin;
  while (i < end) {
    char32_t cp = 0;
    std::size_t len = sequence_at(s, i, cp);
    if (len == 0) {
      len = 1;
      // An ill-formed byte counts as text: a lone 0x85 byte at the end stays, although U+0085 is
      // white space.
      last_non_white_end = i + 1;
    } else if (!is_white_space(cp)) {
      last_non_white_end = i + len;
    }
    i += len;
  }
  // All-white input leaves both offsets at the end, giving an empty string.
  return std::string(s.substr(begin, last_non_white_end - begin));
}

std::size_t scalar_count(std::string_view s) { return decode(s).size(); }

std::string lossy(std::string_view bytes) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size()))).toUTF8String(out);
  return out;
}

}  // namespace utf8
