// The launchd job of this process, as launchd tells it to its jobs.
#include <gtest/gtest.h>

#include "platform/launchctl.h"
#include "test_support.h"

namespace {

TEST(LaunchdJob, TheJobLabelComesFromTheServiceNameLaunchdSets) {
  struct Case {
    std::optional<std::string> variable;
    std::optional<std::string> label;
  };
  const Case cases[] = {
      {"in.kelvane.desktop.agent", "in.kelvane.desktop.agent"},
      {"0", std::nullopt},  // what a login session's processes inherit
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    testsupport::ScopedEnv env("XPC_SERVICE_NAME", c.variable);
    EXPECT_EQ(platform::jobLabelOfThisProcess(), c.label) << c.variable.value_or("(unset)");
  }
}

}  // namespace
