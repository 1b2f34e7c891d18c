// The desktop program's readers of the helper's files, with something hostile at each path: a
// named pipe, a folder, a link to /dev/zero, a file over the bound, deep nesting, garbage. Each
// reader answers at once as it answers for a missing file, and reads a good file written over the
// path afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "blocking/hardlock.h"
#include "blocking/helper_status.h"
#include "hostile_entries.h"
#include "platform/fake/fake_system_tool.h"
#include "platform/fake/manual_clock.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

using testsupport::Hostile;

// Whatever stands at the path is removed first, because the hostile entry may be a folder, a pipe
// or a link, and opening it for writing would fail, block or write through to the link's target.
// The stream is a temporary, so the bytes are flushed and closed before the function returns.
void writeFile(const fs::path& p, const std::string& text) {
  fs::remove_all(p);
  std::ofstream(p, std::ios::binary) << text;
}

TEST(HelperFilesHostile, EveryReaderTreatsAHostileEntryAsNoFile) {
  testsupport::TempDir home;
  testsupport::ScopedEnv env("HOME", home.path().string());
  const fs::path support = home.path() / "Library" / "Application Support" / "in.kelvane.desktop";
  fs::create_directories(support);
  platform::fake::ManualClock clock(1'800'000'000'000);
  platform::fake::FakeSystemTool tools;
  using platform::fake::FakeSystemTool;
  // With kill succeeding for every pid and pgrep finding no process, only a readable heartbeat can
  // make the probe report alive.
  tools.on("/bin/kill", [](const auto&) { return FakeSystemTool::exited(0); });
  tools.on("/usr/bin/pgrep", [](const auto&) { return FakeSystemTool::exited(1); });
  tools.on("/usr/bin/mdfind", [](const std::vector<std::string>& args) {
    // Chrome alone is found, so the browser list has one entry in both halves of a round and only
    // its status changes.
    const bool chrome = args.at(0).find("com.google.Chrome") != std::string::npos;
    return FakeSystemTool::exited(0, chrome ? "/Applications/Google Chrome.app\n" : "");
  });
  blocking::Machine machine{clock, tools};

  // The clock is never advanced, so this heartbeat has age 0 in every round.
  const std::string health =
      R"({"ownerProjectionV2":true,"pid":4242,"startedAtMs":1800000000000,"updatedAtMs":1800000000000,"version":"1.0"})";
  const std::string stats = R"({"updatedAtMs":1800000000000.5,"apps":{"com.example.a":2},"domains":{}})";
  const std::string automation = R"({"com.google.Chrome":"granted"})";
  const std::string state = R"({"version":1,"unlockedAtMs":1700000000000,"unlockRemainingMs":null})";

  for (Hostile h : testsupport::kHostileKinds) {
    SCOPED_TRACE(testsupport::hostileName(h));
    // From the second kind on, these paths hold the good files of the round before.
    for (const char* name : {"HelperHealth.json", "BlockStats.json", "AutomationStatus.json", "HardLockState.json"})
      testsupport::plantHostile(support / name, h);
    EXPECT_FALSE(blocking::fresh_health(machine).has_value());
    EXPECT_FALSE(blocking::helper_probe(machine).alive);
    EXPECT_TRUE(blocking::block_stats().apps.empty());
    auto browsers = blocking::automation_status(machine);
    ASSERT_EQ(browsers.size(), 1u);
    EXPECT_EQ(browsers[0].status, "unknown");
    EXPECT_EQ(hardlock::read_helper_state().unlockedAtMs, 0);

    writeFile(support / "HelperHealth.json", health);
    writeFile(support / "BlockStats.json", stats);
    writeFile(support / "AutomationStatus.json", automation);
    writeFile(support / "HardLockState.json", state);
    // The same process reads the same paths again, so a reader that remembered its earlier failure
    // would be caught here.
    EXPECT_TRUE(blocking::fresh_health(machine).has_value());
    EXPECT_EQ(blocking::block_stats().apps.at("com.example.a"), 2u);
    EXPECT_EQ(blocking::automation_status(machine).at(0).status, "granted");
    EXPECT_EQ(hardlock::read_helper_state().unlockedAtMs, 1'700'000'000'000);
  }
}

}  // namespace
