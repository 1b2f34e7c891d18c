// The real helper in a simulated Mac, run by launchd as the legacy agent's job beside the
// background item's job: deleting the application deletes the seal files and boots out both jobs,
// the helper's own job last (booting it out ends the helper).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "helper/files.h"
#include "platform/json.h"
#include "platform/macsim/layout.h"
#include "tests/platform/macsim_fixture.h"

namespace {

namespace fs = std::filesystem;
using macsimtest::eventually;

// Registers two real processes as launchd jobs in the simulator, deletes the application bundle
// and follows the helper's clean-up through exit statuses, logged launchctl calls and the files
// left behind. One fixture method drives the simulator through its control tool, the other reads
// back the calls it logged. The processes must be spawned before their jobs are added, because a
// job is tied to its process by pid.
class SelfRemovalInSimulatedMac : public macsimtest::SimulatedMac {
 protected:
  // Drops one trailing newline so that the output can serve directly as a path or be compared with
  // an empty string. A non-zero exit marks the test failed but lets it go on.
  std::string ctl(const std::vector<std::string>& args) {
    auto run = runTool("macsimctl", args);
    EXPECT_EQ(run.status, 0) << args[0] << ": " << run.err;
    if (!run.out.empty() && run.out.back() == '\n') run.out.pop_back();
    return run.out;
  }
  // The log holds one JSON document per line, and the calls keep their order. A log that can't be
  // opened gives an empty list.
  std::vector<json::Value> launchctlCalls() {
    std::ifstream in(macsim::launchctlCallLog(root()));
    std::vector<json::Value> out;
    for (std::string line; std::getline(in, line);) out.push_back(json::parse_strict(line).value().at("arguments"));
    return out;
  }
};

TEST_F(SelfRemovalInSimulatedMac, DeletingTheApplicationReleasesTheSealsAndBootsOutBothJobs) {
  ctl({"install-tools"});
  const fs::path app = ctl({"make-app", "Kelvane.app", "--id", "in.kelvane.desktop"});
  // The helper's bundle sits inside the application, so removing the application also removes the
  // bundle the helper is running from.
  const fs::path helperBundle =
      ctl({"make-app", "KelvaneHelper.app", "--id", "in.kelvane.desktop.helper", "--folder",
           (app / "Contents" / "Resources").string(), "--exe", macsimtest::binary("kelvane-helper").string()});
  const fs::path support = fs::path(std::getenv("HOME")) / "Library" / "Application Support" / "in.kelvane.desktop";
  fs::create_directories(support);
  for (const char* name : {"HardLocks.json", "AdoptedLocks.json"})
    std::ofstream(support / name) << R"({"version":1,"locks":[]})";
  std::ofstream(support / "Schedules.json") << R"({"version":1,"updatedAtMs":1,"windows":[]})";

  pid_t helper = 0;
  {
    // launchd tells a job its label.
    testsupport::ScopedEnv job("XPC_SERVICE_NAME", "in.kelvane.desktop.helper");
    // Only the helper should carry this label, so the scope closes before the background item is
    // spawned.
    helper = spawn(executableOf(helperBundle));
  }
  const pid_t backgroundItem = spawn(macsimtest::binary("macsim-testapp"));
  const std::string domain = "gui/" + std::to_string(::getuid()) + "/";
  ctl({"job", "add", domain + "in.kelvane.desktop.helper", "--pid", std::to_string(helper)});
  ctl({"job", "add", domain + "in.kelvane.desktop.agent", "--pid", std::to_string(backgroundItem)});
  ASSERT_TRUE(eventually([&] { return helper::entryExists(support / "HelperHealth.json"); }));
  // Without this check, finding the state file gone at the end could also mean it was never
  // written.
  ASSERT_TRUE(helper::entryExists(support / "HardLockState.json"));

  fs::remove_all(app);
  ASSERT_TRUE(eventually([&] { return !alive(helper); }));
  const int helperStatus = reap(helper);
  // Left running (the test's end kills it) when its job was never booted out.
  ASSERT_TRUE(eventually([&] { return !alive(backgroundItem); })) << "the background item's job was not booted out";
  const int backgroundStatus = reap(backgroundItem);

  // Comparing the whole list checks number and order, so a repeated or additional launchctl call
  // fails as well.
  EXPECT_EQ(launchctlCalls(), (std::vector<json::Value>{json::Value{"bootout", domain + "in.kelvane.desktop.agent"},
                                                        json::Value{"bootout", domain + "in.kelvane.desktop.helper"}}));
  EXPECT_EQ(ctl({"jobs", "gui/" + std::to_string(::getuid())}), "") << "both jobs are gone";
  // The signal number has a meaning only when the process was ended by a signal, hence the order
  // of the two conditions.
  EXPECT_TRUE(WIFSIGNALED(backgroundStatus) && WTERMSIG(backgroundStatus) == SIGTERM);
  EXPECT_TRUE(WIFSIGNALED(helperStatus) && WTERMSIG(helperStatus) == SIGTERM)
      << "the helper ends with the bootout of its own job";
  for (const char* gone : {"HardLocks.json", "AdoptedLocks.json", "HardLockState.json"})
    EXPECT_FALSE(helper::entryExists(support / gone)) << gone;
  for (const char* kept : {"Schedules.json", "README-UNLOCK.txt", "HelperHealth.json"})
    EXPECT_TRUE(helper::entryExists(support / kept)) << kept;
}

}  // namespace
