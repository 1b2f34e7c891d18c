// The real kelvane-helper program: a fresh heartbeat under a temporary HOME, the single-instance
// lock, and the dev-mode parent watch. Processes are polled with bounded deadlines.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "helper/files.h"
#include "platform/json.h"
#include "test_support.h"


namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kHelper = fs::path(KELVANE_BINARY_DIR) / "bin" / "kelvane-helper";

// Polls every 20 ms against the steady clock, which changes to the wall clock do not disturb. The
// last call after the deadline catches a condition that came true during the final sleep and makes
// sure the predicate runs at least once.
template <typename Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds deadline = 15s) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// Starts the helper with `args`, HOME set to `home`, standard error into `stderrFile`.
pid_t spawnHelper(const std::vector<std::string>& args, const fs::path& home, const fs::path& stderrFile) {
  return testsupport::spawnWithHome(kHelper, args, home, stderrFile);
}

// Waits for a child to exit; its exit status, or -1 when it did not exit normally in time.
int waitExit(pid_t pid, std::chrono::milliseconds deadline = 15s) {
  int status = 0;
  // With WNOHANG the call returns 0 while the child runs. Success also collects the child, so its
  // process id must not be waited for again.
  bool done = waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, deadline);
  if (!done) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The guard matters because kill treats 0 and negative ids as process groups, and -1 as every
// process it may signal.
void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

std::string slurp(const fs::path& p) { return helper::readFile(p).value_or(""); }

// Gives null for a file that is missing or does not parse, so callers can poll with is_object()
// while the helper starts up.
json::Value heartbeat(const fs::path& support) {
  auto text = helper::readFile(support / "HelperHealth.json");
  if (!text) return nullptr;
  return json::parse_strict(*text).value_or(nullptr);
}

// Uses the wall clock, since the heartbeat's timestamp comes from another process and is compared
// with this value.
double wallMsNow() {
  return static_cast<double>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// The folder must stay the first member, as the paths below are built from it in order of
// declaration. Only the home folder is created; the support folder is left for the helper to make.
struct HelperHome {
  testsupport::TempDir dir;
  fs::path home = dir.path() / "home";
  fs::path support = home / "Library" / "Application Support" / "in.kelvane.desktop";
  fs::path log1 = dir.path() / "first.log";
  fs::path log2 = dir.path() / "second.log";
  HelperHome() { fs::create_directories(home); }
};

TEST(HelperBinary, WritesAFreshHeartbeatUnderTheDefaultSupportFolderAndKeepsItFresh) {
  HelperHome h;
  pid_t pid = spawnHelper({}, h.home, h.log1);
  ASSERT_GT(pid, 0);
  json::Value first;
  ASSERT_TRUE(waitUntil([&] {
    first = heartbeat(h.support);
    // Matching the process id proves that the heartbeat came from the helper just started.
    return first.is_object() && first["pid"] == pid;
  })) << slurp(h.log1);
  EXPECT_EQ(first["ownerProjectionV2"], true);
  EXPECT_EQ(first["version"], "dev");
  EXPECT_LT(std::abs(wallMsNow() - first["updatedAtMs"].get<double>()), 8000.0);
  EXPECT_TRUE(fs::exists(h.support / "helper.lock"));
  // The second tick rewrites it.
  EXPECT_TRUE(waitUntil([&] {
    json::Value now = heartbeat(h.support);
    return now.is_object() && now["updatedAtMs"].get<double>() > first["updatedAtMs"].get<double>();
  }));
  EXPECT_NE(slurp(h.log1).find("[kelvane-helper] started, watching " + (h.support / "BlockConfig.json").string()),
            std::string::npos);
  stop(pid);
}

TEST(HelperBinary, ASecondInstanceExitsAtOnceAndTouchesNothing) {
  HelperHome h;
  fs::path config = h.dir.path() / "custom" / "BlockConfig.json";
  pid_t first = spawnHelper({config.string()}, h.home, h.log1);
  ASSERT_GT(first, 0);
  // Waiting for the heartbeat makes sure the first instance is up before the second one competes
  // with it.
  ASSERT_TRUE(waitUntil([&] { return heartbeat(config.parent_path()).is_object(); })) << slurp(h.log1);
  std::ofstream(config) << "{\"not\":\"touched\"}";

  // The heartbeat file is left out because the first instance goes on rewriting it, which would
  // make the comparison fail by itself.
  auto snapshot = [&] {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(config.parent_path()))
      if (e.path().filename() != "HelperHealth.json") files[e.path().filename().string()] = slurp(e.path());
    return files;
  };
  auto before = snapshot();
  pid_t second = spawnHelper({config.string(), "--dev"}, h.home, h.log2);
  ASSERT_GT(second, 0);
  // Finding the lock taken is a normal end, not an error.
  EXPECT_EQ(waitExit(second), 0);
  EXPECT_EQ(slurp(h.log2), "[kelvane-helper] another instance already holds the lock; exiting\n");
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(heartbeat(config.parent_path())["pid"], first);
  // The default support folder was not used either.
  EXPECT_FALSE(fs::exists(h.support));
  stop(first);
}

TEST(HelperBinary, DevModeHelperEndsWithStatusZeroWhenItsParentGoes) {
  HelperHome h;
  // Orphans are handed to this test process, so it can collect the helper's exit status.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  // A process in between is needed because the helper watches its parent, and the test itself
  // cannot go away.
  pid_t intermediate = ::fork();
  ASSERT_GE(intermediate, 0);
  if (intermediate == 0) {
    ::close(pipeFds[0]);
    pid_t helperPid = spawnHelper({"--dev"}, h.home, h.log1);
    // The helper is a grandchild of the test, so its process id has to come back through the pipe.
    [[maybe_unused]] auto n = ::write(pipeFds[1], &helperPid, sizeof helperPid);
    // Stays alive until killed, so the helper does not lose its parent early.
    for (;;) ::pause();
  }
  ::close(pipeFds[1]);
  pid_t helperPid = -1;
  // The test has closed its own write end by now, so the read ends instead of hanging if the
  // process in between dies first.
  ASSERT_EQ(::read(pipeFds[0], &helperPid, sizeof helperPid), static_cast<ssize_t>(sizeof helperPid));
  ::close(pipeFds[0]);
  ASSERT_GT(helperPid, 0);

  // The result is kept and asserted only after the cleanup, so a failed start does not leave
  // processes behind.
  bool started = waitUntil([&] {
    json::Value hb = heartbeat(h.support);
    return hb.is_object() && hb["pid"] == helperPid;
  });
  // It keeps running while its parent lives.
  EXPECT_EQ(::kill(helperPid, 0), 0);
  stop(intermediate);
  // Works only because the orphan was handed to this process, so it has to run before the
  // subreaper setting is switched off.
  int status = waitExit(helperPid);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  ASSERT_TRUE(started) << slurp(h.log1);
  EXPECT_EQ(status, 0) << slurp(h.log1);
  EXPECT_NE(slurp(h.log1).find("[kelvane-helper] parent app gone (dev mode); exiting"), std::string::npos);
  if (status != 0) stop(helperPid);
}

}  // namespace
