/*
 * Makes a participant's name fit to show: control characters and bidirectional formatting marks
 * are taken out, the rest is capped, then trimmed of white space.
 */
#include "friend_focus/participant.h"

#include <vector>

#include "friend_focus/text.h"

namespace friend_focus {

namespace {

bool dropped(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  return c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string safe_study_participant(std::string_view name) {
  std::vector<char32_t> kept;
  for (char32_t c : text::decode_utf8(name)) {
    if (dropped(c)) continue;
    // Dropped characters do not count toward the cap, but leading white space does, since trimming
    // comes after it.
    if (kept.size() == kMaxShownNameChars) break;
    kept.push_back(c);
  }
  std::size_t begin = 0;
  std::size_t end = kept.size();
  while (begin < end && text::is_white_space(kept[begin])) ++begin;
  while (end > begin && text::is_white_space(kept[end - 1])) --end;
  std::string out;
  for (std::size_t i = begin; i < end; ++i) text::append_utf8(kept[i], out);
  return out;
}

}  // namespace friend_focus
