/*
 * Reads the kernel's clocks as a single nanosecond count, from which the millisecond forms are
 * derived. SystemClock takes its continuous time from ContinuousClock::nowNs, so readings from
 * either share one origin.
 */
#include "platform/clock.h"

#include <time.h>

#include "platform/input_file.h"

namespace platform {

double Clock::wallMsWhole() const {
  std::int64_t ns = wallNs();
  if (ns < 0) return 0.0;
  // The integer division drops the fraction: 1,999,999 ns gives 1.0 here but 1.999999 from
  // wallMsFraction, which also lets negative times through.
  return static_cast<double>(ns / 1'000'000);
}

double Clock::wallMsFraction() const { return static_cast<double>(wallNs()) / 1'000'000.0; }

std::int64_t SystemClock::wallNs() const {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::uint64_t SystemClock::continuousNs() const { return ContinuousClock::nowNs(); }

std::optional<std::string> SystemClock::bootSession() const {
  auto text = readInputFile("/proc/sys/kernel/random/boot_id", {.maxBytes = 64});
  if (!text) return std::nullopt;
  while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
  // Blank text counts as no session; otherwise two blank readings would compare as the same boot.
  if (text->empty()) return std::nullopt;
  return std::move(*text);
}

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

namespace ContinuousClock {
std::uint64_t nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}
std::uint64_t nowMs() { return nowNs() / 1'000'000; }
}  // namespace ContinuousClock

}  // namespace platform
