// The single-instance lock: an exclusive, non-blocking flock on "helper.lock" in the support
// directory, held from start-up until the process ends (the system releases it with the
// process). The file is created empty with mode 0644 when missing and is never written,
// truncated or deleted. The descriptor is close-on-exec, so no child process keeps the lock
// alive after the helper ends. A symbolic link at that name is never followed (the lock would be
// taken, or a file made, wherever it points): the helper then runs without the lock, as it does
// when the file cannot be opened, so a link put there cannot stop enforcement either.
//
// Main thread only.
#pragma once

#include <filesystem>

namespace helper {

class InstanceLock {
 public:
  enum class State {
    held,           // this process holds the lock
    unavailable,    // the file could not be opened: run without single-instance protection
    link,           // a symbolic link stands at the name: refused, run without the lock
    heldElsewhere,  // flock failed (another helper holds it): exit at once with status 0
  };

  explicit InstanceLock(const std::filesystem::path& lockPath);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  State state() const { return state_; }

 private:
  int fd_ = -1;
  State state_ = State::unavailable;
};

}  // namespace helper
