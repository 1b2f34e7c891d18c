// The workspace (the role of the platform's shared workspace and its running-application
// objects): the applications running now, the frontmost one, and a notice for each application
// launched.
//
// A RunningApplication names one launch of one process; it never silently comes to stand for a
// later process that reuses the id. Force-termination is asynchronous in effect: a request the
// system accepts usually ends the process on a later turn of the run loop, so the application is
// still listed, and not yet terminated, right after `forceTerminate()` returns true.
//
// Threads: the run loop's thread only. Launch notices are delivered as callbacks of the run loop
// the workspace was made with, never from inside another call of this interface.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

class RunningApplication {
 public:
  virtual ~RunningApplication() = default;
  virtual pid_t processIdentifier() const = 0;
  // None when the application has no bundle identifier.
  virtual std::optional<std::string> bundleIdentifier() const = 0;
  // When the system says the process was launched; none when it does not say.
  virtual std::optional<std::chrono::system_clock::time_point> launchDate() const = 0;
  // The application's bundle folder ("<Name>.app"); none when it has none.
  virtual std::optional<std::filesystem::path> bundleURL() const = 0;
  // True once the process has ended.
  virtual bool isTerminated() const = 0;
  // Asks the system to end the process at once, without letting it object. True when the request
  // was accepted (not that the process has ended yet).
  virtual bool forceTerminate() = 0;
};

using RunningApplicationRef = std::shared_ptr<RunningApplication>;

class Workspace {
 public:
  using LaunchObserver = std::function<void(const RunningApplicationRef&)>;

  virtual ~Workspace() = default;
  // Every application running now, in the system's order; applications that already ended may
  // still be listed (check isTerminated).
  virtual std::vector<RunningApplicationRef> runningApplications() = 0;
  // The application in front, if any.
  virtual RunningApplicationRef frontmostApplication() = 0;
  // Calls `fn` for every application launched from now on, once per launch. The argument may be
  // null when the notice carried no application (the observer then does nothing). Observers are
  // never removed.
  virtual void observeLaunches(LaunchObserver fn) = 0;
};

}  // namespace platform
