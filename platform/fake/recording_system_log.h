// A system log for tests: keeps every line in order.
//
// Threads: any (lines are appended under a lock).
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "platform/system_log.h"

namespace platform::fake {

class RecordingSystemLog final : public SystemLog {
 public:
  void log(std::string_view line) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::size_t count(std::string_view line) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line));
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace platform::fake
