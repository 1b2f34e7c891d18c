// The in-memory fakes stand for the platform in every helper unit test, so the behaviours those
// tests rely on are pinned here.
#include <gtest/gtest.h>

#include "platform/fake/fake_bundles.h"
#include "platform/fake/fake_workspace.h"
#include "platform/fake/manual_run_loop.h"
#include "platform/fake/recording_launchctl.h"
#include "platform/fake/recording_system_log.h"
#include "platform/fake/scripted_apple_script.h"

namespace {

using namespace platform::fake;

// Acceptance and exit are separate steps: forceTerminate() only says whether the request was
// taken, and the process list changes at the next turn().
TEST(FakeWorkspace, AcceptedTerminationLandsOnALaterTurn) {
  FakeWorkspace ws;
  auto app = ws.addRunning(100, "com.example.blocked");
  auto stubborn = ws.addRunning(101, "com.example.stubborn");
  stubborn->refuse_termination = true;

  EXPECT_TRUE(app->forceTerminate());
  EXPECT_FALSE(stubborn->forceTerminate());
  EXPECT_FALSE(app->isTerminated());
  // Both still count as running, so code under test meets an app that it has already told to quit.
  EXPECT_EQ(ws.runningApplications().size(), 2u);

  ws.turn();
  EXPECT_TRUE(app->isTerminated());
  EXPECT_FALSE(stubborn->isTerminated());
  ASSERT_EQ(ws.runningApplications().size(), 1u);
  EXPECT_EQ(ws.runningApplications()[0]->processIdentifier(), 101);
  // A process that is gone refuses a further request.
  EXPECT_FALSE(app->forceTerminate());
}

// A launched app is in the running list at once, but its observers hear of it only at the next
// turn.
TEST(FakeWorkspace, LaunchNoticesArriveOnTheNextTurnOncePerLaunch) {
  FakeWorkspace ws;
  std::vector<std::optional<std::string>> seen;
  ws.observeLaunches([&](const platform::RunningApplicationRef& app) {
    seen.push_back(app ? app->bundleIdentifier() : std::optional<std::string>("<none>"));
  });
  ws.launch(7, "com.example.a");
  // Stands for a launch notice that carries no application; the observer gets an empty reference
  // and must check it.
  ws.postEmptyLaunchNotice();
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(ws.runningApplications().size(), 1u);
  ws.turn();
  // The second turn shows that a delivered notice is not repeated.
  ws.turn();
  EXPECT_EQ(seen, (std::vector<std::optional<std::string>>{"com.example.a", "<none>"}));
}

TEST(ManualRunLoop, FiresTimersAndPostedWorkOnlyWhenAsked) {
  ManualRunLoop loop;
  int ticks = 0, posted = 0;
  auto id = loop.addRepeatingTimer(std::chrono::seconds(1), [&] { ++ticks; });
  // Work posted from inside posted work waits for a later pass, so one runPosted() takes the count
  // to 1, not 2.
  loop.post([&] {
    ++posted;
    loop.post([&] { ++posted; });
  });
  EXPECT_EQ(loop.firstInterval(), std::chrono::seconds(1));
  EXPECT_EQ(ticks + posted, 0);
  loop.runPosted();
  EXPECT_EQ(posted, 1);
  // Each call fires the timer once whatever its interval, so no real time passes.
  loop.fireTimers();
  loop.fireTimers();
  EXPECT_EQ(ticks, 2);
  loop.cancelTimer(id);
  loop.fireTimers();
  EXPECT_EQ(ticks, 2);
  // run() returns here instead of blocking, and drains the nested job left over from runPosted(),
  // which brings the count to 2.
  loop.run();
  EXPECT_EQ(posted, 2);
}

TEST(Fakes, ScriptEngineConsentLaunchctlAndLogRecordWhatTheyGet) {
  ScriptedAppleScript script;
  // The handler decides each result from the script's source text, so one engine can fail some
  // scripts and answer others.
  script.handler = [](const std::string& src) -> std::expected<platform::AppleEventDescriptor, platform::AppleScriptError> {
    if (src.find("count windows") != std::string::npos) return std::unexpected(platform::AppleScriptError{-600, "not running"});
    return platform::AppleEventDescriptor::boolean(true);
  };
  EXPECT_FALSE(script.execute("tell application \"Safari\" to count windows").has_value());
  EXPECT_TRUE(script.execute("return true")->booleanValue());
  // The failed script is recorded as well.
  EXPECT_EQ(script.sources().size(), 2u);

  FakeAutomationPermission consent;
  consent.statuses["com.google.Chrome"] = platform::automation_status::notPermitted;
  EXPECT_EQ(consent.determinePermission("com.google.Chrome"), -1743);
  // An app without a scripted status answers -600, so a test has to state a permission explicitly.
  EXPECT_EQ(consent.determinePermission("com.apple.Safari"), -600);

  RecordingLaunchctl launchctl;
  launchctl.run({"bootout", "gui/501/x"});
  ASSERT_EQ(launchctl.calls().size(), 1u);
  EXPECT_EQ(launchctl.calls()[0][1], "gui/501/x");

  RecordingSystemLog log;
  log.log("[kelvane-helper] a");
  log.log("[kelvane-helper] a");
  // Equal lines are counted separately, which lets tests catch a message logged twice.
  EXPECT_EQ(log.count("[kelvane-helper] a"), 2u);

  FakeBundleInfo bundles;
  bundles.setUrlSchemes("/A/Viewer.app", {"https"});
  auto info = bundles.infoDictionary("/A/Viewer.app");
  ASSERT_TRUE(info.has_value());
  // The schemes sit at the same nested keys as in a real Info.plist, so code that reads them walks
  // the usual path.
  EXPECT_EQ((*info)["CFBundleURLTypes"][0]["CFBundleURLSchemes"][0], "https");
  EXPECT_FALSE(bundles.infoDictionary("/A/Other.app").has_value());
}

}  // namespace
