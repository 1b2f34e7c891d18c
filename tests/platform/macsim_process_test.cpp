// Running applications of the simulated Mac, with real processes: what counts as an application,
// identity of one launch, and termination through the pidfd.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/macsim/process_table.h"
#include "tests/platform/macsim_fixture.h"

namespace {

using macsimtest::eventually;
namespace fs = std::filesystem;

bool catchesSignal(pid_t pid, int signal) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1u;
  return false;
}

class ProcessTableTest : public macsimtest::SimulatedMac {
 protected:
  macsim::ProcessTable table{[this] { return std::vector<fs::path>{applications()}; }};

  macsim::AppRef listed(pid_t pid) {
    table.refresh();
    return table.find(pid);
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
  EXPECT_EQ(listed(pid), nullptr);
}

}  // namespace
