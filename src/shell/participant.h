// Display names of study-room participants made safe to show outside the page (in a system
// notification; the room feed applies it to the events it selects too): no control or
// bidirectional formatting characters, a bounded length, no surrounding white space. Pure; any
// thread.
#pragma once

#include <string>
#include <string_view>

namespace notify {

inline constexpr std::size_t kMaxShownNameChars = 40;

// Drops C0 and C1 controls, DEL and the bidirectional marks (U+200E, U+200F, U+202A–U+202E,
// U+2066–U+2069), keeps the first 40 characters left, then trims white space; may be empty.
// Ill-formed UTF-8 bytes count as U+FFFD.
std::string safe_study_participant(std::string_view name);

}  // namespace notify
