// The real program installed in a simulated Mac's /Applications, as `make run` installs it: at
// start it registers the background item, which awaits approval while the legacy agent keeps the
// real helper running under the simulated launchd; the page sees the helper status change when the
// item is approved, and that status read moves the job to the background item.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <thread>

#include "program.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using e2e::Json;
using e2e::Program;

using e2e::settle;

class HelperInstallE2E : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home());
    ctl({"install-tools"});
    ctl({"launchd", "throttle", "300"});
    ASSERT_EQ(ctl({"install-app", (fs::path(KELVANE_BINARY_DIR) / "Kelvane.app").string()}), "installed\n");
  }
  void TearDown() override {
    ctl({"launchd", "shutdown"});
    // The supervisor leaves by itself once no job is left; the root is removed only after that.
    for (int i = 0; i < 400 && supervisor_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The shell tests link no platform code: the supervisor's lock is probed here.
  bool supervisor_running() const { return e2e::launchd_supervisor_running(root()); }

  fs::path home() const { return tmp.path() / "home"; }
  fs::path root() const { return tmp.path() / "mac"; }

  // macsimctl on this test's simulated Mac; its standard output.
  std::string ctl(std::vector<std::string> args) {
    const std::string what = args.empty() ? std::string() : args[0];
    auto [text, status] = e2e::macsimctl(root(), std::move(args), tmp.path() / "ctl.out");
    EXPECT_EQ(status, 0) << what;
    return text;
  }

  Json helperStatus(Program& app) {
    const Json answer = app.eval(settle("helper_status"));
    EXPECT_EQ(answer[0], true) << answer;
    return answer[1];
  }

  testsupport::TempDir tmp;
  testsupport::TempDir out;
};

TEST_F(HelperInstallE2E, TheHelperIsKeptByLaunchdAndApprovalShowsOnThePage) {
  const fs::path installed = root() / "Applications" / "Kelvane.app";
  Program app(Program::Options{home(), true, out.path(), "kelvane"},
              Program::Launch{installed / "Contents" / "MacOS" / "kelvane", {"KELVANE_MAC_ROOT=" + root().string()}});
  app.wait_ready();

  // Start-up registered the item; the legacy agent covers while approval is pending.
  Json status;
  app.poll_until([&] { status = helperStatus(app); return status["running"] == true && status["approval"] == "requires-approval"; },
                 std::chrono::seconds(60), "the helper did not come up under the legacy cover");
  EXPECT_EQ(status["binaryFound"], true);
  EXPECT_EQ(status["agentInstalled"], true);
  EXPECT_EQ(status["helperPath"],
            (installed / "Contents" / "Resources" / "KelvaneHelper.app" / "Contents" / "MacOS" / "kelvane-helper").string());
  EXPECT_TRUE(fs::exists(home() / "Library" / "LaunchAgents" / "in.kelvane.desktop.helper.plist"));

  ctl({"login-items", "approve"});
  status = helperStatus(app);
  EXPECT_EQ(status["approval"], "enabled");
  EXPECT_EQ(status["lastError"], nullptr);

  // That read also moved the helper to the background item and retired the cover.
  const fs::path legacy = home() / "Library" / "LaunchAgents" / "in.kelvane.desktop.helper.plist";
  app.poll_until([&] { return !fs::exists(legacy) && helperStatus(app)["running"] == true; }, std::chrono::seconds(60),
                 "the cover was never retired after the approval");

  // A repair finds the background item running.
  const Json repaired = app.eval(settle("install_helper"));
  ASSERT_EQ(repaired[0], true) << repaired;
  EXPECT_EQ(repaired[1]["approval"], "enabled");
  EXPECT_EQ(repaired[1]["running"], true);
  EXPECT_FALSE(fs::exists(home() / "Library" / "LaunchAgents" / "in.kelvane.desktop.helper.plist"));
  EXPECT_EQ(app.eval(settle("login_item_status")), Json({true, false}));

  // The simulated Mac has no System Settings window: the answer says what to type instead.
  const Json opened = app.eval(settle("open_login_items_settings"));
  ASSERT_EQ(opened[0], true) << opened;
  EXPECT_NE(opened[1].get<std::string>().find("macsimctl login-items approve"), std::string::npos) << opened;
  EXPECT_NE(e2e::read_file(root() / "launchd" / "settings-opened.log").find("login-items"), std::string::npos);
  EXPECT_TRUE(app.running());
}

}  // namespace
