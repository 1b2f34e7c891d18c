#include "friend_focus/clock.h"

#include <atomic>

#include "platform/clock.h"

namespace friend_focus {

namespace {
std::atomic<const platform::Clock*> g_clock{nullptr};
}

std::uint64_t now_ms() {
  const platform::Clock* c = g_clock.load();
  const std::int64_t ns = (c != nullptr ? *c : platform::systemClock()).wallNs();
  return ns <= 0 ? 0 : static_cast<std::uint64_t>(ns / 1'000'000);
}

void configure_clock(const platform::Clock* clock) { g_clock.store(clock); }

}  // namespace friend_focus
