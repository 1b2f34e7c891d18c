/*
 * Decodes a name to code points, filters and caps them, trims the ends by index and encodes what
 * is left back to UTF-8.
 */
#include "shell/participant.h"

#include <vector>

#include "lib/utf8.h"

namespace notify {

namespace {

bool dropped(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  return c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string safe_study_participant(std::string_view name) {
  std::vector<char32_t> kept;
  for (char32_t c : utf8::decode(name)) {
    if (dropped(c)) continue;
    // Tested after the filter, so dropped characters use up none of the 40; trimming comes later,
    // so leading spaces do.
    if (kept.size() == kMaxShownNameChars) break;
    kept.push_back(c);
  }
  std::size_t begin = 0;
  std::size_t end = kept.size();
  while (begin < end && utf8::is_white_space(kept[begin])) ++begin;
  while (end > begin && utf8::is_white_space(kept[end - 1])) --end;
  std::string out;
  for (std::size_t i = begin; i < end; ++i) utf8::append(kept[i], out);
  return out;
}

}  // namespace notify
