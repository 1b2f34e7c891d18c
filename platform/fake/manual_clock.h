// A clock for tests: wall and continuous time only move when the test moves them, and they move
// independently (a wall-clock jump without continuous time, sleep moving both, ...).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/clock.h"

namespace platform::fake {

class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t wall_ms = 1'800'000'000'000, std::uint64_t continuous_ms = 1'000'000)
      : wall_ns_(wall_ms * 1'000'000), cont_ns_(continuous_ms * 1'000'000) {}

  std::int64_t wallNs() const override { return wall_ns_.load(); }
  std::uint64_t continuousNs() const override { return cont_ns_.load(); }
  std::optional<std::string> bootSession() const override {
    std::lock_guard lock(boot_mutex_);
    return boot_;
  }
  // A restart of the machine: another boot session (continuous time is the test's to set).
  void setBootSession(std::optional<std::string> boot) {
    std::lock_guard lock(boot_mutex_);
    boot_ = std::move(boot);
  }

  void setWallMs(std::int64_t ms) { wall_ns_.store(ms * 1'000'000); }
  void setWallNs(std::int64_t ns) { wall_ns_.store(ns); }
  void setContinuousMs(std::uint64_t ms) { cont_ns_.store(ms * 1'000'000); }
  // Time passing while awake: both clocks move together.
  void advanceMs(std::int64_t ms) {
    wall_ns_ += ms * 1'000'000;
    cont_ns_ += static_cast<std::uint64_t>(ms) * 1'000'000;
  }
  // Only the wall clock jumps (the user or the network set it).
  void jumpWallMs(std::int64_t ms) { wall_ns_ += ms * 1'000'000; }

 private:
  std::atomic<std::int64_t> wall_ns_;
  std::atomic<std::uint64_t> cont_ns_;
  mutable std::mutex boot_mutex_;
  std::optional<std::string> boot_ = "boot-1";
};

}  // namespace platform::fake
