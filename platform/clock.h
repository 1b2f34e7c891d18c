// Time sources for both programs. Wall time is the calendar clock (it can jump when the user or
// the network changes it); continuous time is the monotonic clock that keeps counting while the
// machine sleeps (the role of mach_continuous_time, CLOCK_BOOTTIME here).
//
// Code that needs time takes a `Clock&` so tests can move wall and continuous time independently
// (see platform/fake/manual_clock.h). Implementations are safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

class Clock {
 public:
  virtual ~Clock() = default;
  // Nanoseconds since 1970 by the wall clock; may be negative when the clock reads before 1970.
  virtual std::int64_t wallNs() const = 0;
  // Nanoseconds of continuous (sleep-counting) monotonic time since an arbitrary origin.
  virtual std::uint64_t continuousNs() const = 0;

  // Desktop wall time: whole milliseconds since 1970, truncated; 0 before 1970.
  double wallMsWhole() const;
  // Helper wall time: milliseconds since 1970 keeping the fraction.
  double wallMsFraction() const;
  // Continuous time in whole milliseconds.
  std::uint64_t continuousMs() const { return continuousNs() / 1'000'000; }
  // Names the current boot of the machine (the role of the kernel's boot session identifier):
  // equal across processes of one boot, different after a restart, so continuous times from two
  // readings can be compared only when their sessions are equal. None when it cannot be had.
  virtual std::optional<std::string> bootSession() const { return std::nullopt; }
};

// The real clocks: CLOCK_REALTIME and CLOCK_BOOTTIME.
class SystemClock final : public Clock {
 public:
  std::int64_t wallNs() const override;
  std::uint64_t continuousNs() const override;
  // /proc/sys/kernel/random/boot_id.
  std::optional<std::string> bootSession() const override;
};

// The process-wide real clock.
Clock& systemClock();

// ContinuousClock: the sleep-counting monotonic clock on its own, for code that needs nothing else.
namespace ContinuousClock {
std::uint64_t nowNs();
std::uint64_t nowMs();
}  // namespace ContinuousClock

}  // namespace platform
