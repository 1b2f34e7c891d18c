// The real kelvane-helper program with a manual unlock nearly served in its state file: the unlock
// fires within its first ticks, deleting the seal file and the marker, and the state file tells
// the desktop program so. The process is polled with a bounded deadline.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "helper/files.h"
#include "helper/records.h"
#include "platform/json.h"
#include "test_support.h"


namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kHelper = fs::path(KELVANE_BINARY_DIR) / "bin" / "kelvane-helper";

double wallMsNow() {
  return static_cast<double>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

pid_t spawnHelper(const fs::path& home, const fs::path& stderrFile) {
  return testsupport::spawnWithHome(kHelper, {}, home, stderrFile);
}

TEST(UnlockBinary, ANearlyServedUnlockFiresAndReleasesTheSeals) {
  testsupport::TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path support = home / "Library" / "Application Support" / "in.kelvane.desktop";
  const fs::path log = dir.path() / "helper.log";
  fs::create_directories(support);
  const double now = wallMsNow();
  helper::SealFile seals;
  seals.version = 1;
  seals.locks.push_back(helper::Seal{"manual-1", "Focus", "manual", {"com.example.Chat"}, {"chat.example"},
                                     now - 60'000, now + 3'600'000, std::nullopt, {}, {}, {}});
  std::ofstream(support / "HardLocks.json") << helper::encodeDocument(seals).value();
  std::ofstream(support / "UNLOCK") << "";
  // A second of served time is left: the first tick or two complete it.
  std::ofstream(support / "HardLockState.json")
      << R"({"unlockStartedAtMs":)" << static_cast<std::int64_t>(now - 600'000) << R"(,"unlockServedMs":599000})";

  pid_t pid = spawnHelper(home, log);
  ASSERT_GT(pid, 0);
  json::Value state;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto text = helper::readFile(support / "HardLockState.json");
    state = text ? json::parse_strict(*text).value_or(nullptr) : nullptr;
    if (state.is_object() && state.value("unlockedAtMs", 0.0) > 0) break;
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  const std::string output = helper::readFile(log).value_or("");

  ASSERT_TRUE(state.is_object() && state.value("unlockedAtMs", 0.0) > 0) << output;
  EXPECT_GE(state["unlockedAtMs"].get<double>(), now);
  EXPECT_EQ(state["unlockRemainingMs"], nullptr);
  EXPECT_EQ(state["unlockStartedAtMs"], nullptr);
  EXPECT_FALSE(helper::entryExists(support / "HardLocks.json"));
  EXPECT_FALSE(helper::entryExists(support / "UNLOCK"));
  EXPECT_TRUE(helper::entryExists(support / "README-UNLOCK.txt"));
  EXPECT_NE(output.find("[kelvane-helper] manual unlock elapsed — releasing every seal"), std::string::npos) << output;
}

}  // namespace
