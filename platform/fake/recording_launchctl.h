// launchctl for tests: records each argument list and answers with a result the test sets.
//
// Threads: the test's thread only.
#pragma once

#include <vector>

#include "platform/launchctl.h"

namespace platform::fake {

class RecordingLaunchctl final : public Launchctl {
 public:
  LaunchctlResult run(const std::vector<std::string>& args) override {
    calls_.push_back(args);
    return result;
  }

  LaunchctlResult result{true, 0, ""};
  const std::vector<std::vector<std::string>>& calls() const { return calls_; }

 private:
  std::vector<std::vector<std::string>> calls_;
};

}  // namespace platform::fake
