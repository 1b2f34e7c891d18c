// launchctl (the role of /bin/launchctl): the launchd control tool, run with an argument list
// (never through a shell) and waited for until it exits.
//
// Threads: the caller's thread; the call blocks until the tool has exited.
#pragma once

#include <string>
#include <vector>

namespace platform {

struct LaunchctlResult {
  bool started = false;   // false when the tool could not be run at all
  int exitStatus = -1;    // the exit status when it ran and exited normally, else -1
  std::string output;     // what it wrote to standard output
};

class Launchctl {
 public:
  virtual ~Launchctl() = default;
  // Runs `launchctl args...` and waits for it.
  virtual LaunchctlResult run(const std::vector<std::string>& args) = 0;
};

}  // namespace platform
