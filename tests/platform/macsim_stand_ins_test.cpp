// The simulated Mac behind the platform interfaces, with real processes: the workspace (running,
// frontmost, launch notices on the run loop, force-termination), the scripting bridge's results as
// descriptors, and launchctl found inside the simulated Mac.
#include <signal.h>

#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/macsim/browser_state.h"
#include "platform/macsim/consent.h"
#include "platform/macsim/frontmost.h"
#include "platform/macsim/layout.h"
#include "platform/macsim/process_table.h"
#include "platform/macsim/stand_ins.h"
#include "platform/run_loop.h"
#include "tests/platform/macsim_fixture.h"

namespace {

namespace fs = std::filesystem;
using macsimtest::eventually;

// Adds a poll-driven run loop to the simulated Mac. The workspaces are locals of the test bodies
// and borrow this loop, so they are gone before the fixture destroys it.
class StandInsTest : public macsimtest::SimulatedMac {
 protected:
  std::unique_ptr<platform::RunLoop> loop = platform::makePollRunLoop();

  // Runs the loop until `done` holds (checked every 10 ms) or 10 s have passed.
  bool runLoopUntil(const std::function<bool()>& done) {
    // The deadline is looked at only inside the timer callback, so a `done` that blocks can hold
    // the loop beyond 10 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool reached = false;
    auto timer = loop->addRepeatingTimer(std::chrono::milliseconds(10), [&] {
      // The condition is evaluated before the clock, so one that comes true on the last tick still
      // counts as reached.
      reached = done();
      if (reached || std::chrono::steady_clock::now() > deadline) loop->stop();
    });
    loop->run();
    // The callback refers to locals of this call, and tests run the same loop several times, so
    // the timer must not outlive the call.
    loop->cancelTimer(timer);
    return reached;
  }
};

TEST_F(StandInsTest, TheWorkspaceListsApplicationsAndTheFrontOne) {
  const auto browser = makeBundle(applications(), "Google Chrome", "com.google.Chrome", {"https"});
  // A bundle without an identifier still counts as an application; its identifier reads as nullopt
  // below.
  const auto notes = makeBundle(applications(), "Notes", std::nullopt);
  const auto before = std::chrono::system_clock::now();
  const pid_t browserPid = spawn(executableOf(browser));
  const pid_t notesPid = spawn(executableOf(notes));
  spawn(macsimtest::binary("macsim-testapp"));  // no bundle: not an application

  auto workspace = macsim::makeWorkspace(*loop);
  auto running = workspace->runningApplications();
  // Stops the test here on a wrong count, since the lines below index both entries.
  ASSERT_EQ(running.size(), 2u);
  EXPECT_EQ(running[0]->processIdentifier(), browserPid);
  EXPECT_EQ(running[0]->bundleIdentifier(), "com.google.Chrome");
  // The bundle's URL comes back resolved, so the expected path is made canonical too.
  EXPECT_EQ(running[0]->bundleURL(), fs::canonical(browser));
  ASSERT_TRUE(running[0]->launchDate());
  // Allows the reported launch date to lie up to two seconds before the clock reading taken ahead
  // of the spawn.
  EXPECT_GT(*running[0]->launchDate(), before - std::chrono::seconds(2));
  EXPECT_EQ(running[1]->processIdentifier(), notesPid);
  EXPECT_EQ(running[1]->bundleIdentifier(), std::nullopt);
  // Compares the references, not their fields: a second listing has to hand out the object already
  // made for that launch.
  EXPECT_EQ(workspace->runningApplications()[0], running[0]) << "one object per launch";

  EXPECT_EQ(workspace->frontmostApplication(), nullptr);
  ASSERT_TRUE(macsim::writeFrontmostPid(root(), browserPid));
  EXPECT_EQ(workspace->frontmostApplication(), running[0]);
  // The test's own process is alive but is no application, so a live pid alone is not enough to be
  // frontmost.
  ASSERT_TRUE(macsim::writeFrontmostPid(root(), ::getpid()));
  EXPECT_EQ(workspace->frontmostApplication(), nullptr) << "the front pid must be an application";
  fs::remove(macsim::frontmostFile(root()));
  // Text that does not parse as a pid reads as no front application.
  std::ofstream(macsim::frontmostFile(root())) << "not a pid";
  EXPECT_EQ(workspace->frontmostApplication(), nullptr);

  EXPECT_TRUE(running[1]->forceTerminate());
  // The kill takes effect asynchronously, so the end of the process is polled for before the list
  // is counted again.
  EXPECT_TRUE(eventually([&] { return running[1]->isTerminated(); }));
  EXPECT_EQ(workspace->runningApplications().size(), 1u);
}

TEST_F(StandInsTest, EachLaunchIsAnnouncedOnceFromTheRunLoop) {
  // Early runs before the workspace exists. The first round below expects exactly one notice, for
  // Safari, so Early must not be announced.
  const auto early = makeBundle(applications(), "Early", "com.example.early");
  const auto late = makeBundle(applications(), "Safari", "com.apple.Safari", {"http", "https"});
  spawn(executableOf(early));

  auto workspace = macsim::makeWorkspace(*loop);
  // The stand-ins of one simulated Mac share what they learn of its processes.
  auto permission = macsim::makeAutomationPermission();
  auto scripts = macsim::makeAppleScript();
  std::vector<platform::RunningApplicationRef> announced;
  const auto loopThread = std::this_thread::get_id();
  bool offThread = false;
  workspace->observeLaunches([&](const platform::RunningApplicationRef& app) {
    // Latches: one notice on another thread keeps the flag set through all rounds.
    offThread = offThread || std::this_thread::get_id() != loopThread;
    announced.push_back(app);
  });

  // Whichever query meets a launch first must neither announce it itself nor swallow the notice.
  const std::vector<std::pair<const char*, std::function<void()>>> firstMeetings = {
      {"the running applications", [&] { ASSERT_EQ(workspace->runningApplications().size(), 2u); }},
      {"an Automation query", [&] { EXPECT_NE(permission->determinePermission("com.apple.Safari"), -600); }},
      {"a script",
       [&] {
         // A result or another error will do, as this test records no consent; only -600,
         // application not running, would show that the script missed the launch.
         auto result = scripts->execute("tell application \"Safari\" to count windows");
         EXPECT_TRUE(result || result.error().number != -600) << "the script must find Safari running";
       }},
  };
  for (const auto& [name, meet] : firstMeetings) {
    SCOPED_TRACE(name);
    announced.clear();
    const pid_t latePid = spawn(executableOf(late));
    // Waits until the process entry names Safari's executable. Before that the query could look
    // too early and would not be the first to meet the launch.
    ASSERT_TRUE(eventually([&] {
      auto entry = macsim::readProcEntry(latePid);
      return entry && entry->executable == fs::canonical(executableOf(late));
    }));
    meet();
    // The loop has not run since the spawn, so a notice here could only have come from the query
    // itself.
    EXPECT_TRUE(announced.empty());

    ASSERT_TRUE(runLoopUntil([&] { return !announced.empty(); }));
    // A few more polls must not announce it again.
    int polls = 0;
    // The condition counts its own checks and holds at the 31st, which gives the loop about 300 ms
    // to repeat a notice.
    runLoopUntil([&] { return ++polls > 30; });
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0]->processIdentifier(), latePid);
    EXPECT_EQ(announced[0]->bundleIdentifier(), "com.apple.Safari");
    ::kill(latePid, SIGKILL);
    // Ends this Safari so that the next round's spawn is a new launch.
    reap(latePid);
  }
  EXPECT_FALSE(offThread);
}

// The launch poll does not list /proc when no process was created; a process it already saw as no
// application must still be announced when it execs into one, and dropped when it execs away.
TEST_F(StandInsTest, AProcessThatBecomesAnApplicationLaterIsAnnouncedAndDroppedWhenItChangesAgain) {
  const auto bundle = makeBundle(applications(), "Late", "com.example.late");
  // The copy lies outside any bundle, so the process starts out as no application.
  const auto launcher = root() / "launcher";
  fs::copy_file(macsimtest::binary("macsim-testapp"), launcher);
  auto workspace = macsim::makeWorkspace(*loop);
  std::vector<platform::RunningApplicationRef> announced;
  workspace->observeLaunches([&](const platform::RunningApplicationRef& app) { announced.push_back(app); });

  // launcher → the bundle's executable → /bin/sleep, one step per SIGUSR1.
  const pid_t pid = spawn(launcher, {"--exec-on-usr1", executableOf(bundle).string(), "--exec-on-usr1", "/bin/sleep",
                                     "600"});
  // SIGUSR1 kills a process that has no handler for it, so the signal must wait until the launcher
  // has installed one.
  ASSERT_TRUE(eventually([&] { return macsimtest::catchesSignal(pid, SIGUSR1); }));
  EXPECT_TRUE(workspace->runningApplications().empty());
  int polls = 0;
  // Six ticks, about 60 ms, give the launch poll time to see the process while it is still no
  // application.
  runLoopUntil([&] { return ++polls > 5; });
  ASSERT_TRUE(announced.empty());

  ASSERT_EQ(::kill(pid, SIGUSR1), 0);
  ASSERT_TRUE(runLoopUntil([&] { return !announced.empty(); }));
  ASSERT_EQ(announced.size(), 1u);
  // An exec keeps the pid, so the notice carries the pid of the process that was already there.
  EXPECT_EQ(announced[0]->processIdentifier(), pid);
  EXPECT_EQ(announced[0]->bundleIdentifier(), "com.example.late");

  // An exec resets caught signals to their default action. The notice above shows that the first
  // exec is done, so the handler awaited here belongs to the new program.
  ASSERT_TRUE(eventually([&] { return macsimtest::catchesSignal(pid, SIGUSR1); }));
  ASSERT_EQ(::kill(pid, SIGUSR1), 0);
  EXPECT_TRUE(eventually([&] { return workspace->runningApplications().empty(); }));
  // The reference stands for the application, not for the pid. The pid now runs sleep, so
  // termination must be refused and the process left alive.
  EXPECT_FALSE(announced[0]->forceTerminate());
  EXPECT_TRUE(alive(pid));
  EXPECT_EQ(announced.size(), 1u);
}

TEST_F(StandInsTest, ScriptResultsBecomeDescriptors) {
  const auto browser = makeBundle(applications(), "Safari", "com.apple.Safari", {"http", "https"});
  spawn(executableOf(browser));
  // Records the consent for Safari that the permission query at the end reports as 0.
  ASSERT_TRUE(macsim::updateConsent(root(), [](macsim::ConsentRecords& r) -> std::expected<bool, std::string> {
    r.consent["com.apple.Safari"] = macsim::Consent::Granted;
    return true;
  }));
  ASSERT_TRUE(macsim::updateBrowserState(root(), "com.apple.Safari",
                                         [](macsim::BrowserState& s) -> std::expected<bool, std::string> {
                                           // The window id 3 differs from the tab index 1, so a
                                           // script result with the two swapped would fail below.
                                           s.windows.push_back({3, 1, {{1, "https://a.test/"}}});
                                           return true;
                                         }));
  auto scripts = macsim::makeAppleScript();
  auto read = scripts->execute(
      "tell application \"Safari\"\n"
      "  if (count windows) is 0 then return missing value\n"
      "  set w to front window\n"
      "  set t to current tab of w\n"
      "  return {(id of w as text), (index of t as text), URL of t}\n"
      "end tell");
  ASSERT_TRUE(read) << read.error().describe();
  ASSERT_TRUE(read->isList());
  ASSERT_EQ(read->numberOfItems(), 3u);
  // Descriptor items count from 1, and the script casts both numbers to text, so they arrive as
  // strings.
  EXPECT_EQ(read->item(1)->stringValue(), "3");
  EXPECT_EQ(read->item(2)->stringValue(), "1");
  EXPECT_EQ(read->item(3)->stringValue(), "https://a.test/");

  // No Opera was made or started here, so addressing it must give the not-running error rather
  // than a count of zero.
  auto probe = scripts->execute("tell application \"Opera\" to count windows");
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error().number, -600);
  EXPECT_EQ(macsim::makeAutomationPermission()->determinePermission("com.apple.Safari"), 0);
}

TEST_F(StandInsTest, LaunchctlIsTheSimulatedMacsOwn) {
  auto launchctl = macsim::makeLaunchctl();
  // A tool that cannot be found is reported through `started`, apart from the exit status of one
  // that ran.
  auto missing = launchctl->run({"bootout", "gui/0/in.kelvane.desktop.helper"});
  EXPECT_FALSE(missing.started) << "no launchctl is installed in this simulated Mac";

  fs::create_directories(root() / "bin");
  fs::copy_file(macsimtest::binary("macsim-launchctl"), root() / "bin" / "launchctl");
  // The same object finds the tool installed after it was made, so the lookup belongs to the run
  // and not to the construction.
  auto ran = launchctl->run({"bootout", "gui/0/in.kelvane.desktop.helper"});
  EXPECT_TRUE(ran.started);
  // The status is the tool's own answer: this test has loaded no service with that label.
  EXPECT_EQ(ran.exitStatus, 3);
}

}  // namespace
