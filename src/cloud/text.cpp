/*
 * Walks UTF-8 by lead bytes to trim white space and to cut a string, returning views into the
 * caller's buffer, which must outlive them. Trimming decodes one sequence at a time and tests its
 * code point, first from the front, then from the back down to where the front stopped. Cutting
 * only counts sequences and decodes nothing.
 */
#include "cloud/text.h"

#include <algorithm>

namespace cloud::text {

namespace {

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the sequence a lead byte starts (1 for a stray byte, so a walk always advances).
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

char32_t decode_at(std::string_view s, std::size_t at, std::size_t len) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[at + i]); };
  switch (len) {
    case 2: return (char32_t(b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return (char32_t(b(0) & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    case 4:
      return (char32_t(b(0) & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) |
             (b(3) & 0x3F);
    default: return b(0);
  }
}

// Unicode White_Space.
bool white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const std::size_t len = sequence_length(static_cast<unsigned char>(s[begin]));
    // The bound is tested first because decode_at reads len bytes unchecked; a sequence cut off by
    // the end stops the trim.
    if (begin + len > s.size() || !white(decode_at(s, begin, len))) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && continuation(static_cast<unsigned char>(s[start]))) --start;
    const std::size_t len = end - start;
    // The bytes stepped over must be as many as the lead announces, which keeps decode_at within
    // them: E3 80 80 (U+3000) gives 3 and 3 and is trimmed.
    if (len != sequence_length(static_cast<unsigned char>(s[start])) || !white(decode_at(s, start, len))) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string_view first_scalars(std::string_view s, std::size_t n) {
  std::size_t at = 0;
  for (std::size_t count = 0; count < n && at < s.size(); ++count) {
    at += sequence_length(static_cast<unsigned char>(s[at]));
    while (at < s.size() && continuation(static_cast<unsigned char>(s[at]))) ++at;
  }
  // A truncated last sequence carries at past the end: a lone E3 moves it to 3, and min brings it
  // back to 1.
  return s.substr(0, std::min(at, s.size()));
}

}  // namespace cloud::text
