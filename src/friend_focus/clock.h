// The room clock: wall time in whole milliseconds since 1970 (0 before 1970), from an injectable
// platform::Clock so tests move time instead of waiting. Any thread.
#pragma once

#include <cstdint>

namespace platform {
class Clock;
}

namespace friend_focus {

std::uint64_t now_ms();
// The clock now_ms reads, for code that takes a platform::Clock.
const platform::Clock& room_clock();
// The clock now_ms reads (tests; nullptr: the system clock). The clock must outlive its use.
void configure_clock(const platform::Clock* clock);

}  // namespace friend_focus
