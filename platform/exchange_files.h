// The files the desktop program writes for the helper, and the one size bound of each. The writer
// refuses text over the bound (keeping the file it wrote before) and the helper reads at most that
// much, so every file the desktop program manages to write is a file the helper can read: a file
// the helper refuses as too large is never one the desktop program wrote.
//
// The page keeps the same figures in web/src/blocking/fileBounds.ts (a test there reads this file
// and checks that they agree). Pure constants; any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace exchange {

struct ExchangedFile {
  std::string_view name;
  std::size_t maxBytes;
};

// What must be blocked right now: the owners of blocking and their union.
inline constexpr ExchangedFile kBlockConfig{"BlockConfig.json", std::size_t{1} << 20};
// The seals of the hard locks, with the ids released and ended.
inline constexpr ExchangedFile kHardLocks{"HardLocks.json", std::size_t{1} << 20};
// The schedule windows of the coming days.
inline constexpr ExchangedFile kSchedules{"Schedules.json", std::size_t{1} << 20};
// The policy of the study room that protects this Mac.
inline constexpr ExchangedFile kStudyRoom{"StudyRoom.json", std::size_t{512} << 10};
// The browsers the helper is asked to script once (the Automation prompt).
inline constexpr ExchangedFile kAutomationProbe{"AutomationProbe.json", std::size_t{1} << 20};

inline constexpr ExchangedFile kAll[] = {kBlockConfig, kHardLocks, kSchedules, kStudyRoom, kAutomationProbe};

}  // namespace exchange
