// Starting the helper directly: the child must not stay behind as a zombie once it ends, or the
// liveness checks that look for a running helper would count it as running.
#include "persistence.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "test_support.h"

namespace {

// The state letter of /proc/<pid>/stat, or nothing once the process is gone entirely.
std::optional<char> process_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return std::nullopt;
  return line[close + 2];
}

TEST(SpawnHelper, AnEndedHelperIsReapedNotLeftAsAZombie) {
  testsupport::TempDir dir;
  const auto exe = dir.path() / "kelvane-helper";
  {
    std::ofstream script(exe);
    script << "#!/bin/sh\nexit 0\n";
  }
  std::filesystem::permissions(exe, std::filesystem::perms::owner_all);

  const auto pid = persistence::spawn_helper_at(exe);
  ASSERT_TRUE(pid);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::optional<char> state = process_state(*pid);
  while (state && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    state = process_state(*pid);
  }
  EXPECT_FALSE(state) << "the helper's process is still listed, state " << *state;
}

TEST(SpawnHelper, AMissingExecutableIsReportedNotStarted) {
  testsupport::TempDir dir;
  EXPECT_FALSE(persistence::spawn_helper_at(dir.path() / "absent"));
}

}  // namespace
