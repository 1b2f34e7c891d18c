// Running applications of the simulated Mac, with real processes: what counts as an application,
// identity of one launch, and termination through the pidfd.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/macsim/process_table.h"
#include "tests/platform/macsim_fixture.h"

namespace {

using macsimtest::catchesSignal;
using macsimtest::eventually;
namespace fs = std::filesystem;

class ProcessTableTest : public macsimtest::SimulatedMac {
 protected:
  macsim::ProcessTable table{[this] { return std::vector<fs::path>{applications()}; }};

  macsim::AppRef listed(pid_t pid) {
    table.refresh();
    return table.find(pid);
  }

  // The two ways of bringing the table up to date: the full one and the cheap one of the launch poll.
  struct Scan {
    const char* name;
    std::function<std::vector<macsim::AppRef>(macsim::ProcessTable&)> run;
  };
  static std::vector<Scan> scans() {
    return {{"refresh", [](macsim::ProcessTable& t) { return t.refresh(); }},
            {"refreshLaunches", [](macsim::ProcessTable& t) { return t.refreshLaunches(); }}};
  }

  // Scans until `pid` is listed as a launch other than `old`, collecting what the scans announced.
  bool scanUntilNewLaunch(const Scan& scan, pid_t pid, const macsim::AppRef& old,
                          std::vector<macsim::AppRef>& announced) {
    return eventually([&] {
      for (auto& app : scan.run(table)) announced.push_back(app);
      auto now = table.find(pid);
      return now != nullptr && now != old;
    });
  }

  static bool runs(pid_t pid, const fs::path& exe) {
    return eventually([&] {
      auto entry = macsim::readProcEntry(pid);
      return entry && entry->executable == fs::canonical(exe);
    });
  }
};

TEST_F(ProcessTableTest, OnlyExecutablesInsideBundlesOfTheApplicationFoldersAreApplications) {
  const auto inside = makeBundle(applications(), "Inside", "com.example.inside");
  const auto nested = makeBundle(inside / "Contents" / "Resources", "Nested", "com.example.nested");
  const auto outside = makeBundle(root() / "Elsewhere", "Outside", "com.example.outside");
  // An executable lying loose in the folder, outside any bundle.
  fs::copy_file(macsimtest::binary("macsim-testapp"), applications() / "loose");
  // A bundle whose executable is a link to a file outside: /proc resolves the link.
  const auto linked = applications() / "Linked.app" / "Contents" / "MacOS";
  fs::create_directories(linked);
  fs::create_symlink(executableOf(outside), linked / "Linked");
  // An executable in the bundle but not under Contents/MacOS.
  fs::copy_file(macsimtest::binary("macsim-testapp"), inside / "Contents" / "Resources" / "tool");

  const pid_t insidePid = spawn(executableOf(inside));
  const pid_t nestedPid = spawn(executableOf(nested));
  const std::vector<pid_t> strangers = {spawn(executableOf(outside)), spawn(applications() / "loose"),
                                        spawn(linked / "Linked"), spawn(inside / "Contents" / "Resources" / "tool")};

  table.refresh();
  std::vector<pid_t> listedPids;
  for (const auto& app : table.running()) listedPids.push_back(app->pid());
  EXPECT_EQ(listedPids, (std::vector<pid_t>{insidePid, nestedPid}));
  ASSERT_NE(table.find(nestedPid), nullptr);
  EXPECT_EQ(table.find(nestedPid)->bundleIdentifier(), "com.example.nested");
  EXPECT_EQ(table.find(nestedPid)->bundlePath(), fs::canonical(nested));
  for (pid_t pid : strangers) {
    EXPECT_EQ(table.find(pid), nullptr) << pid;
    EXPECT_TRUE(alive(pid)) << pid;
  }
}

TEST_F(ProcessTableTest, ReadsIdentityFromTheBundleAndReportsEachLaunchOnce) {
  const auto bundle = makeBundle(applications(), "Viewer", "com.example.viewer", {"https", "viewer"});
  const auto before = std::chrono::system_clock::now();
  const pid_t pid = spawn(executableOf(bundle));

  auto fresh = table.refresh();
  ASSERT_EQ(fresh.size(), 1u);
  const auto& app = fresh.front();
  EXPECT_EQ(app->pid(), pid);
  EXPECT_EQ(app->bundleIdentifier(), "com.example.viewer");
  EXPECT_EQ(app->name(), "Viewer");
  EXPECT_EQ(app->info().urlSchemes, (std::vector<std::string>{"https", "viewer"}));
  // Start times have a resolution of one clock tick and the boot time one second.
  const double launched = app->launchDateSeconds();
  const double from = std::chrono::duration<double>(before.time_since_epoch()).count() - 2.0;
  const double to = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() + 2.0;
  EXPECT_GE(launched, from);
  EXPECT_LE(launched, to);

  EXPECT_TRUE(table.refresh().empty()) << "a launch is new only once";
  EXPECT_EQ(table.find(pid), app) << "the same launch keeps its object";
}

TEST_F(ProcessTableTest, ForceTerminateEndsTheLaunchAndThePidfdSeesItBeforeItIsReaped) {
  const auto bundle = makeBundle(applications(), "Blocked", "com.example.blocked");
  const pid_t pid = spawn(executableOf(bundle));
  auto app = listed(pid);
  ASSERT_NE(app, nullptr);
  EXPECT_FALSE(app->isTerminated());

  EXPECT_TRUE(app->forceTerminate());
  EXPECT_TRUE(app->waitTerminated(10'000));
  // Not reaped yet: the process is a zombie, which is terminated and no longer an application.
  EXPECT_TRUE(app->isTerminated());
  EXPECT_EQ(listed(pid), nullptr);
  EXPECT_FALSE(app->forceTerminate()) << "an ended launch cannot be terminated again";

  const int status = reap(pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST_F(ProcessTableTest, APidReusedByAnotherLaunchIsAnotherApplication) {
  const auto bundle = makeBundle(applications(), "Reused", "com.example.reused");
  const pid_t pid = spawn(executableOf(bundle));
  auto first = listed(pid);
  ASSERT_NE(first, nullptr);
  ::kill(pid, SIGTERM);
  reap(pid);

  auto second = spawnWithPid(executableOf(bundle), pid);
  if (!second) GTEST_SKIP() << "choosing a pid needs CAP_SYS_ADMIN";
  ASSERT_EQ(*second, pid);
  ASSERT_TRUE(eventually([&] {
    auto entry = macsim::readProcEntry(pid);
    return entry && entry->executable == fs::canonical(executableOf(bundle));
  }));

  auto fresh = table.refresh();
  ASSERT_EQ(fresh.size(), 1u) << "the new launch is announced";
  auto now = table.find(pid);
  ASSERT_NE(now, nullptr);
  EXPECT_NE(now, first);
  EXPECT_TRUE(first->isTerminated());
  EXPECT_FALSE(first->forceTerminate()) << "the old launch must not reach the new process";
  EXPECT_TRUE(alive(pid));
}

TEST_F(ProcessTableTest, AnApplicationThatBecameAnotherProgramIsNeitherListedNorSignalled) {
  const auto bundle = makeBundle(applications(), "Changer", "com.example.changer");
  const pid_t pid = spawn(executableOf(bundle), {"--exec-on-usr1", "/bin/sleep", "600"});
  auto app = listed(pid);
  ASSERT_NE(app, nullptr);

  // The signal must not arrive before the program has installed its handler.
  ASSERT_TRUE(eventually([&] { return catchesSignal(pid, SIGUSR1); }));
  ASSERT_EQ(::kill(pid, SIGUSR1), 0);
  ASSERT_TRUE(eventually([&] {
    auto entry = macsim::readProcEntry(pid);
    return entry && entry->executable == fs::canonical("/bin/sleep");
  }));

  EXPECT_FALSE(app->forceTerminate());
  EXPECT_FALSE(app->sendSignal(SIGTERM));
  EXPECT_TRUE(alive(pid));
  // An older launch is checked for an exec every few seconds, a signal always at once (above).
  EXPECT_TRUE(eventually([&] { return listed(pid) == nullptr; }));
  EXPECT_TRUE(alive(pid));
}

// An older launch is checked for an exec only now and then, so a listing may lag behind an exec;
// a signal refused because the launch runs another program now makes the next refresh drop it.
TEST_F(ProcessTableTest, AnOlderLaunchThatExecedIsDroppedOnceASignalToItWasRefusedOrItsCheckIsDue) {
  const auto bundle = makeBundle(applications(), "Older", "com.example.older");
  auto clock = std::chrono::steady_clock::now();
  macsim::ProcessTable own{[&] { return std::vector<fs::path>{applications()}; }, [&] { return clock; }};
  const std::vector<const char*> roads = {"a refused signal", "its check falls due"};
  for (const char* road : roads) {
    SCOPED_TRACE(road);
    const pid_t pid = spawn(executableOf(bundle), {"--exec-on-usr1", "/bin/sleep", "600"});
    ASSERT_TRUE(eventually([&] {
      own.refresh();
      return own.find(pid) != nullptr;
    }));
    auto app = own.find(pid);
    ASSERT_TRUE(eventually([&] { return catchesSignal(pid, SIGUSR1); }));
    clock += std::chrono::seconds(3);  // no longer young
    own.refresh();
    ASSERT_EQ(::kill(pid, SIGUSR1), 0);
    ASSERT_TRUE(runs(pid, "/bin/sleep"));

    clock += std::chrono::seconds(1);
    own.refresh();
    ASSERT_EQ(own.find(pid), app) << "an older launch is not checked for an exec at every refresh";
    if (road == roads[0]) {
      EXPECT_FALSE(app->forceTerminate());
    } else {
      clock += std::chrono::seconds(10);
    }
    own.refresh();
    EXPECT_EQ(own.find(pid), nullptr);
    EXPECT_TRUE(alive(pid));
  }
}

// A process of a bundle outside the application folders is left alone until the folders change:
// then the next full refresh lists it.
TEST_F(ProcessTableTest, ABundleOutsideTheFoldersIsListedOnceItsFolderBecomesOne) {
  const auto outside = makeBundle(root() / "Elsewhere", "Outside", "com.example.outside");
  std::vector<fs::path> folders{applications()};
  macsim::ProcessTable own{[&] { return folders; }};
  const pid_t pid = spawn(executableOf(outside));
  ASSERT_TRUE(runs(pid, executableOf(outside)));
  own.refresh();
  own.refresh();
  ASSERT_EQ(own.find(pid), nullptr);

  folders.push_back(root() / "Elsewhere");
  auto fresh = own.refresh();
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0]->pid(), pid);
  EXPECT_EQ(fresh[0]->bundleIdentifier(), "com.example.outside");
}

// A child first runs its parent's program and only then execs the application: the scan that
// saw it first must not make it invisible for good.
TEST_F(ProcessTableTest, AProcessSeenBeforeItExecsIntoABundleIsListedOnceItDoes) {
  const auto bundle = makeBundle(applications(), "Late", "com.example.late");
  const auto launcher = root() / "launcher";
  fs::copy_file(macsimtest::binary("macsim-testapp"), launcher);
  for (const auto& scan : scans()) {
    SCOPED_TRACE(scan.name);
    const pid_t pid = spawn(launcher, {"--exec-on-usr1", executableOf(bundle).string()});
    ASSERT_TRUE(eventually([&] { return catchesSignal(pid, SIGUSR1); }));
    scan.run(table);
    ASSERT_EQ(table.find(pid), nullptr) << "not an application yet";

    ASSERT_EQ(::kill(pid, SIGUSR1), 0);
    ASSERT_TRUE(runs(pid, executableOf(bundle)));
    std::vector<macsim::AppRef> announced;
    ASSERT_TRUE(scanUntilNewLaunch(scan, pid, nullptr, announced));
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0], table.find(pid));
    EXPECT_EQ(announced[0]->bundleIdentifier(), "com.example.late");
    EXPECT_TRUE(scan.run(table).empty()) << "announced once";
  }
}

// A listed launch that replaces itself with another bundle's executable is that application now,
// whether found by a full refresh or by checking the one pid.
TEST_F(ProcessTableTest, ALaunchThatExecsIntoAnotherBundleIsANewApplication) {
  const auto first = makeBundle(applications(), "First", "com.example.first");
  const auto second = makeBundle(applications(), "Second", "com.example.second");
  const std::vector<std::pair<const char*, std::function<std::vector<macsim::AppRef>(pid_t)>>> checks = {
      {"refresh", [&](pid_t) { return table.refresh(); }},
      {"recheck", [&](pid_t pid) { return table.recheck(pid); }}};
  for (const auto& [name, check] : checks) {
    SCOPED_TRACE(name);
    const pid_t pid = spawn(executableOf(first), {"--exec-on-usr1", executableOf(second).string()});
    auto before = listed(pid);
    ASSERT_NE(before, nullptr);
    ASSERT_EQ(before->bundleIdentifier(), "com.example.first");
    ASSERT_TRUE(eventually([&] { return catchesSignal(pid, SIGUSR1); }));
    ASSERT_EQ(::kill(pid, SIGUSR1), 0);
    ASSERT_TRUE(runs(pid, executableOf(second)));

    auto fresh = check(pid);
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_EQ(fresh[0]->pid(), pid);
    EXPECT_EQ(fresh[0]->bundleIdentifier(), "com.example.second");
    EXPECT_EQ(table.find(pid), fresh[0]);
    EXPECT_FALSE(before->forceTerminate()) << "the first launch's object must not reach the new program";
    EXPECT_TRUE(alive(pid));
  }
}

// Every exec into an application opens its executable: the next scan finds it, even the launch
// poll's cheap one, whatever the process's age and whether it was a listed application or another
// program before.
TEST_F(ProcessTableTest, AnExecIntoABundleLongAfterTheStartIsFoundByTheNextScan) {
  using namespace std::chrono_literals;
  const auto allowed = makeBundle(applications(), "Allowed", "com.example.allowed");
  const auto target = makeBundle(applications(), "Target", "com.example.target");
  const auto plain = root() / "plain";
  fs::copy_file(macsimtest::binary("macsim-testapp"), plain);
  struct Case {
    const char* name;
    fs::path launcher;
    std::chrono::seconds age;
  };
  const std::vector<Case> cases = {{"an application, 3 s old", executableOf(allowed), 3s},
                                   {"an application, 15 s old", executableOf(allowed), 15s},
                                   {"another program, 3 s old", plain, 3s},
                                   {"another program, 15 s old", plain, 15s}};
  auto clock = std::chrono::steady_clock::now();
  for (const auto& scan : scans()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(scan.name) + ": " + c.name);
      macsim::ProcessTable own{[&] { return std::vector<fs::path>{applications()}; }, [&] { return clock; }};
      const pid_t pid = spawn(c.launcher, {"--exec-on-usr1", executableOf(target).string()});
      ASSERT_TRUE(eventually([&] { return catchesSignal(pid, SIGUSR1); }));
      own.refresh();
      ASSERT_EQ(own.find(pid) != nullptr, c.launcher != plain);
      // Old now, and checked as an old process is.
      clock += c.age;
      own.refresh();
      clock += 1s;
      own.refresh();

      ASSERT_EQ(::kill(pid, SIGUSR1), 0);
      ASSERT_TRUE(runs(pid, executableOf(target)));
      clock += 100ms;
      const auto fresh = scan.run(own);
      ASSERT_EQ(fresh.size(), 1u);
      EXPECT_EQ(fresh[0]->pid(), pid);
      EXPECT_EQ(fresh[0]->bundleIdentifier(), "com.example.target");
    }
  }
}

// A caller may stop polling and wait for the watch's descriptor only while the watch sees every
// exec into an application; whatever may bring a launch (one started, a bundle made, a missing
// application folder made) wakes the descriptor and has the caller poll again for a moment.
TEST_F(ProcessTableTest, PollingIsWantedOnlyWhileTheWatchCannotBeTrustedOrAnExecMayBeUnderWay) {
  using namespace std::chrono_literals;
  const auto bundle = makeBundle(applications(), "Quiet", "com.example.quiet");
  const auto home = root() / "home" / "Applications";  // missing, and so is its parent
  auto clock = std::chrono::steady_clock::now();
  macsim::ProcessTable own{[&] { return std::vector<fs::path>{applications(), home}; }, [&] { return clock; }};
  EXPECT_TRUE(own.wantsPolling()) << "nothing watched before the first scan";
  EXPECT_EQ(own.watchDescriptor(), -1);
  own.refresh();
  ASSERT_GE(own.watchDescriptor(), 0);
  EXPECT_TRUE(own.wantsPolling()) << "an exec before the first walk went unseen";
  auto readable = [&] {
    pollfd p{own.watchDescriptor(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  };
  auto settle = [&] {
    clock += 1s;
    own.refreshLaunches();
    return !own.wantsPolling() && !readable();
  };
  ASSERT_TRUE(settle());

  struct Case {
    const char* name;
    std::function<void()> act;
  };
  pid_t launched = 0;
  const std::vector<Case> cases = {
      {"a launch", [&] { launched = spawn(executableOf(bundle)); }},
      {"a bundle made", [&] { makeBundle(applications(), "Made", "com.example.made"); }},
      {"a missing application folder made", [&] { fs::create_directories(home); }},
      {"a bundle made there", [&] { makeBundle(home, "Mine", "com.example.mine"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.act();
    EXPECT_TRUE(eventually(readable));
    clock += 1s;
    own.refreshLaunches();
    EXPECT_TRUE(own.wantsPolling());
    EXPECT_TRUE(settle());
  }
  ASSERT_TRUE(runs(launched, executableOf(bundle)));
  own.refresh();
  EXPECT_NE(own.find(launched), nullptr);
}

// Whatever held a pid before, the process that holds it now is judged on its own.
TEST_F(ProcessTableTest, APidReusedByANewProcessIsJudgedAfresh) {
  const auto bundle = makeBundle(applications(), "Reuser", "com.example.reuser");
  const auto plain = root() / "plain";
  fs::copy_file(macsimtest::binary("macsim-testapp"), plain);
  struct Case {
    const char* name;
    fs::path before;
    fs::path after;
  };
  const std::vector<Case> cases = {{"application, then application", executableOf(bundle), executableOf(bundle)},
                                   {"application, then another program", executableOf(bundle), plain},
                                   {"another program, then application", plain, executableOf(bundle)}};
  for (const auto& scan : scans()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(scan.name) + ": " + c.name);
      const pid_t pid = spawn(c.before);
      ASSERT_TRUE(runs(pid, c.before));
      scan.run(table);
      const auto old = table.find(pid);
      ASSERT_EQ(old != nullptr, c.before == executableOf(bundle));
      ::kill(pid, SIGKILL);
      reap(pid);

      auto again = spawnWithPid(c.after, pid);
      if (!again) GTEST_SKIP() << "choosing a pid needs CAP_SYS_ADMIN";
      ASSERT_TRUE(runs(pid, c.after));
      if (c.after == executableOf(bundle)) {
        std::vector<macsim::AppRef> announced;
        ASSERT_TRUE(scanUntilNewLaunch(scan, pid, old, announced));
        ASSERT_EQ(announced.size(), 1u);
        EXPECT_EQ(announced[0], table.find(pid));
      } else {
        ASSERT_TRUE(eventually([&] {
          scan.run(table);
          return table.find(pid) == nullptr;
        }));
      }
      if (old) {
        EXPECT_FALSE(old->forceTerminate()) << "the old launch must not reach the new process";
      }
      EXPECT_TRUE(alive(pid));
    }
  }
}

}  // namespace
