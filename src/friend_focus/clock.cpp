/*
 * Serves the clock last given to configure_clock, or the system clock while that is null; the
 * pointer is not owned, so its clock must outlive its use here.
 */
#include "friend_focus/clock.h"

#include <atomic>

#include "platform/clock.h"

namespace friend_focus {

namespace {
std::atomic<const platform::Clock*> g_clock{nullptr};
}

const platform::Clock& room_clock() {
  const platform::Clock* c = g_clock.load();
  return c != nullptr ? *c : platform::systemClock();
}

std::uint64_t now_ms() {
  const std::int64_t ns = room_clock().wallNs();
  // A negative reading would wrap to a huge unsigned value, so it becomes 0; 1'999'999 ns gives 1.
  return ns <= 0 ? 0 : static_cast<std::uint64_t>(ns / 1'000'000);
}

void configure_clock(const platform::Clock* clock) { g_clock.store(clock); }

}  // namespace friend_focus
