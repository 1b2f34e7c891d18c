// launchctl (the role of /bin/launchctl): the launchd control tool, run with an argument list
// (never through a shell) and waited for until it exits.
//
// Threads: the caller's thread; the call blocks until the tool has exited.
#pragma once

#include <optional>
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

// The label of the launchd job that started this process, as launchd hands it to its jobs
// (XPC_SERVICE_NAME); none when the process was not started as a launchd job. Any thread.
std::optional<std::string> jobLabelOfThisProcess();

}  // namespace platform
