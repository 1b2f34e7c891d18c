// Keeping the real helper running on a private simulated Mac: the desktop program's persistence
// code with the real tools (the simulated launchctl and its supervisor, the simulated pgrep, real
// kill and id), the simulated application service and the real kelvane-helper inside a
// Kelvane.app in the simulated /Applications. Only the waits are shortened.
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "blocking/hardlock.h"
#include "installation/persistence.h"
#include "platform/clock.h"
#include "platform/input_file.h"
#include "platform/json.h"
#include "platform/macsim/app_service.h"
#include "platform/macsim/launchd.h"
#include "tests/platform/macsim_fixture.h"

namespace {

namespace fs = std::filesystem;
using macsimtest::eventually;
using namespace std::chrono_literals;

// A file that is missing or can't be opened reads as an empty string, so callers can poll for a
// log or heartbeat that doesn't exist yet.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Each test gets its own bundle, nested helper app and application service, all set up in SetUp.
// Tests hand persistence code a Machine built from these members, then compare three outside views
// of the result: the launchd job, the process list and the heartbeat file.
class HelperPersistence : public macsimtest::SimulatedMac {
 protected:
  void SetUp() override {
    SimulatedMac::SetUp();
    ctl({"install-tools"});
    // In milliseconds. Restarts by the simulated launchd come quickly enough to fit the 20 s
    // polls; tests that need a slower restart set their own value afterwards.
    ctl({"launchd", "throttle", "300"});
    // ctl returns the path the tool prints, and every other bundle path below is built from it, so
    // this has to come before them.
    bundle_ = ctl({"make-app", "Kelvane.app", "--id", "in.kelvane.desktop", "--version", "0.2.16"});
    const auto resources = bundle_ / "Contents" / "Resources";
    ctl({"make-app", "KelvaneHelper.app", "--id", "in.kelvane.desktop.helper", "--name", "kelvane-helper", "--folder",
         resources.string(), "--exe", macsimtest::binary("kelvane-helper").string()});
    helper_ = resources / "KelvaneHelper.app" / "Contents" / "MacOS" / "kelvane-helper";
    const auto agents = bundle_ / "Contents" / "Library" / "LaunchAgents";
    fs::create_directories(agents);
    // The plist is taken from the source tree, so the tests run against the job definition kept
    // there and not a copy written for them.
    fs::copy_file(fs::path(KELVANE_SOURCE_DIR) / "cmake" / "bundle" / "in.kelvane.desktop.agent.plist",
                  agents / "in.kelvane.desktop.agent.plist");
    // BundleProgram names the helper by the name the build gives it.
    support_ = fs::path(std::getenv("HOME")) / "Library" / "Application Support" / "in.kelvane.desktop";
    service_ = macsim::makeAppService(executableOf(bundle_));
    uid_ = std::to_string(::getuid());
  }

  void TearDown() override {
    // Background work uses the fixture's members, so it has to end before anything is taken down.
    // A std::thread destroyed while still joinable would also terminate the test program.
    joinBackground();
    (void)runTool("macsimctl", {"launchd", "shutdown"});
    // The supervisor leaves by itself once no job is left; the root is removed only after that.
    EXPECT_TRUE(eventually([&] { return !macsim::supervisorRunning(root()); }, std::chrono::seconds(20)));
    // These helpers were started outside launchd, so they are signalled by pid. One that has
    // already exited just makes kill fail, which is ignored.
    for (pid_t pid : direct_) ::kill(pid, SIGTERM);
    // Printed before the base TearDown, because the logs lie under the root that it removes.
    if (HasFailure()) {
      std::cerr << "launchctl calls:\n" << slurp(root() / "launchd" / "calls.log");
      for (const auto& label : {"in.kelvane.desktop.agent", "in.kelvane.desktop.helper"})
        std::cerr << label << " log:\n" << slurp(root() / "launchd" / "logs" / (std::string(label) + ".log"));
    }
    SimulatedMac::TearDown();
  }

  // A failing command is recorded as a test failure, but the test goes on with whatever was
  // printed. One trailing newline is dropped so the result can be used as a path or compared
  // directly. The list must not be empty, since args[0] names the command in the failure message.
  std::string ctl(const std::vector<std::string>& args) {
    auto run = runTool("macsimctl", args);
    EXPECT_EQ(run.status, 0) << args[0] << ": " << run.err;
    if (!run.out.empty() && run.out.back() == '\n') run.out.pop_back();
    return run.out;
  }

  // Builds a fresh Machine per call, with shortened waits. Its callbacks hold `this` and it is
  // given *service_, so neither it nor work it hands over may outlive the fixture.
  persistence::Machine machine(int confirm_checks = 60) {
    return persistence::Machine{
        .tools = platform::systemTool(),
        .app_service = *service_,
        .probe = [] { return blocking::helper_probe(); },
        .heartbeat_pid = []() -> std::optional<std::uint32_t> {
          if (auto health = blocking::fresh_health()) return health->pid;
          return std::nullopt;
        },
        .sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
        .executable = [this]() -> std::expected<fs::path, std::string> { return executableOf(bundle_); },
        .locate_helper = [this] { return std::optional<fs::path>(helper_); },
        .version = "0.2.16",
        .self_pid = ::getpid(),
        .timings = {.bootstrap_step = 20ms, .bootstrap_tries = 5, .check_interval = 100ms,
                    .confirm_checks = confirm_checks, .install_checks = 60},
        .in_background = [this](std::function<void()> work) { background_.emplace_back(std::move(work)); },
    };
  }

  // Waits for the work handed to the background (it uses this fixture).
  void joinBackground() {
    // The list is emptied before joining, so TearDown can call this again after a test already
    // has: joining the same thread twice would throw.
    for (auto& t : std::exchange(background_, {})) t.join();
  }

  // Gives nothing both when launchd doesn't know the job and when the job is loaded without a
  // running process. A test that must tell these apart has to look at the exit status of print
  // itself.
  std::optional<pid_t> jobPid(const std::string& label) {
    auto run = runTool("macsim-launchctl", {"print", "gui/" + uid_ + "/" + label});
    auto pid = persistence::pid_from_print(run.out);
    if (run.status != 0 || !pid) return std::nullopt;
    return static_cast<pid_t>(*pid);
  }

  // Finds helpers by exact process name, whether launchd started them or not. With no match the
  // output holds no numbers and the list is empty.
  std::vector<pid_t> helpers() {
    auto run = runTool("macsim-pgrep", {"-x", "kelvane-helper"});
    std::vector<pid_t> out;
    std::istringstream words(run.out);
    for (long pid; words >> pid;) out.push_back(static_cast<pid_t>(pid));
    return out;
  }

  // The type checks come before the read, so a missing, partial or unexpected file gives no pid
  // instead of an exception. The file's age isn't looked at: a pid found here may belong to a
  // helper that has since exited.
  std::optional<pid_t> heartbeatPid() {
    auto h = json::parse_strict(slurp(support_ / "HelperHealth.json"));
    if (!h || !h->is_object() || !h->contains("pid") || !(*h)["pid"].is_number_unsigned()) return std::nullopt;
    return (*h)["pid"].get<pid_t>();
  }

  std::string labelOf(pid_t pid) {
    const std::string env = platform::readProcFile("/proc/" + std::to_string(pid) + "/environ").value_or("");
    // The environment is a run of NAME=value entries, each ended by a NUL. The 17 is the length of
    // "XPC_SERVICE_NAME=". With the name at 100 and the NUL at 141, the value starts at 117 and
    // has 141 - 100 - 17 = 24 characters, as in "in.kelvane.desktop.agent".
    const auto at = env.find("XPC_SERVICE_NAME=");
    if (at == std::string::npos) return "";
    return env.substr(at + 17, env.find('\0', at) - at - 17);
  }

  // Exactly one helper runs, as the job `label`, and it is the one writing the heartbeat.
  bool onlyHelperIs(const std::string& label) {
    // The views are read one after another, so a hand-over in progress can make them disagree;
    // callers poll. The size test guards all[0], and since job has a value by the last comparison,
    // a missing heartbeat counts as a mismatch.
    auto all = helpers();
    auto job = jobPid(label);
    return all.size() == 1 && job && all[0] == *job && labelOf(*job) == label && heartbeatPid() == job;
  }

  fs::path legacyFile() const { return fs::path(std::getenv("HOME")) / "Library" / "LaunchAgents" / "in.kelvane.desktop.helper.plist"; }

  fs::path bundle_, helper_, support_;
  std::unique_ptr<platform::AppService> service_;
  std::string uid_;
  // Helpers running outside launchd; TearDown sends them SIGTERM.
  std::vector<pid_t> direct_;
  std::vector<std::thread> background_;
};

// The first start leaves the item waiting for approval, so the helper runs from the legacy agent.
// The second start, after approval, must swap the two.
TEST_F(HelperPersistence, ApprovalMovesTheJobFromTheLegacyCoverToTheBackgroundItemAtTheNextStart) {
  EXPECT_TRUE(persistence::ensure_login_item(machine()));
  auto status = persistence::current_status(machine());
  EXPECT_EQ(status.approval, "requires-approval");
  EXPECT_TRUE(status.running);
  ASSERT_TRUE(eventually([&] { return onlyHelperIs("in.kelvane.desktop.helper"); }, 20s));

  // Approved while the program is not running: the next start confirms the item and retires the cover.
  ctl({"login-items", "approve"});
  EXPECT_TRUE(persistence::ensure_login_item(machine()));
  EXPECT_EQ(persistence::stored_status().approval, "enabled");
  // File and job are checked without polling: the cover must be gone by the time ensure_login_item
  // returns. The item's helper gets time to come up.
  EXPECT_FALSE(fs::exists(legacyFile()));
  EXPECT_FALSE(jobPid("in.kelvane.desktop.helper"));
  EXPECT_TRUE(eventually([&] { return onlyHelperIs("in.kelvane.desktop.agent"); }, 20s));
}

// Whether some process holds the helper's lock (from /proc/locks: taking the lock to find out would
// turn a starting helper away).
bool lockHeld(const fs::path& lockFile) {
  struct stat st {};
  // No lock file yet means nobody holds it.
  if (::stat(lockFile.c_str(), &st) != 0) return false;
  // Matches the device and inode column of /proc/locks: device numbers in hex, inode in decimal.
  // Device 8:1 with inode 1234 gives " 08:01:1234 ". The spaces on both sides keep it from
  // matching inode 12345.
  const std::string id = fmt::format(" {:02x}:{:02x}:{} ", major(st.st_dev), minor(st.st_dev), st.st_ino);
  std::ifstream in("/proc/locks");
  // A line with "->" describes a process waiting for the lock, not one holding it.
  for (std::string line; std::getline(in, line);)
    if (line.find("FLOCK") != std::string::npos && line.find("->") == std::string::npos && line.find(id) != std::string::npos)
      return true;
  return false;
}

// The longest stretch in which no process held the helper's lock, sampled until stopped.
class LockWatch {
 public:
  explicit LockWatch(fs::path lockFile)
      : thread_([this, lockFile = std::move(lockFile)] {
          // Start of the current free stretch, empty while the lock is held.
          auto freeSince = std::optional<std::chrono::steady_clock::time_point>();
          while (!stop_) {
            const auto now = std::chrono::steady_clock::now();
            if (lockHeld(lockFile)) {
              freeSince.reset();
            } else {
              if (!freeSince) freeSince = now;
              // Samples finding the lock free at 10, 11 and 14 ms give a stretch of 4 ms; a gap
              // seen in a single sample counts as 0. Just this thread writes longest_, so a
              // separate load and store is enough.
              longest_ = std::max(longest_.load(), std::chrono::duration_cast<std::chrono::milliseconds>(now - *freeSince));
            }
            std::this_thread::sleep_for(1ms);
          }
        }) {}
  // Ends the thread even when a failed ASSERT leaves the test early.
  ~LockWatch() { stopped(); }
  // May be called repeatedly. Joining before the read means the last sample is included.
  std::chrono::milliseconds stopped() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return longest_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::chrono::milliseconds> longest_{0ms};
  // Declared last so that stop_ and longest_ are initialised before the thread starts using them.
  std::thread thread_;
};

TEST_F(HelperPersistence, ApprovalWhileTheProgramRunsHandsTheJobToTheBackgroundItemWithoutALapse) {
  // Slow enough that waiting for launchd to restart the item's helper would show as a lapse.
  constexpr auto kThrottle = 5s;
  ctl({"launchd", "throttle", std::to_string(std::chrono::milliseconds(kThrottle).count())});
  ctl({"make-app", "Blocked.app", "--id", "com.example.blocked"});
  const auto blocked = executableOf(applications() / "Blocked.app");
  hardlock::HardLock seal;
  seal.instanceId = "manual-1";
  seal.label = "Deep work";
  seal.kind = "manual";
  seal.apps = {"com.example.blocked"};
  seal.sealedAtMs = platform::systemClock().wallMsWhole();
  seal.endsAtMs = seal.sealedAtMs + 3'600'000;
  ASSERT_TRUE(hardlock::set_hard_locks({seal}).has_value());

  EXPECT_TRUE(persistence::ensure_login_item(machine()));
  ASSERT_TRUE(eventually([&] { return onlyHelperIs("in.kelvane.desktop.helper"); }, 20s));
  const pid_t before = spawn(blocked);
  EXPECT_TRUE(eventually([&] { return !alive(before); }, 20s)) << "the cover enforces the hard lock";

  // The watch must begin with the lock held, or the helper's own start would count as a lapse.
  ASSERT_TRUE(lockHeld(support_ / "helper.lock"));
  LockWatch watch(support_ / "helper.lock");
  ctl({"login-items", "approve"});
  // launchd runs the item's job now, and its helper finds the cover's holding the lock.
  const auto agentLog = root() / "launchd" / "logs" / "in.kelvane.desktop.agent.log";
  // Once this line is logged, the item's helper has tried and given way, so from here launchd
  // alone would bring it back no sooner than the throttle allows.
  ASSERT_TRUE(eventually([&] { return slurp(agentLog).find("another instance already holds the lock") != std::string::npos; }, 20s));

  // The page's next status read sees the approval and starts the hand-over without waiting for it.
  const auto status = persistence::current_status(machine());
  EXPECT_EQ(status.approval, "enabled");
  EXPECT_EQ(status.lastError, std::nullopt);
  // The hand-over runs in the background; the checks below need it finished.
  joinBackground();

  EXPECT_EQ(persistence::stored_status().approval, "enabled");
  EXPECT_FALSE(fs::exists(legacyFile()));
  EXPECT_FALSE(jobPid("in.kelvane.desktop.helper"));
  EXPECT_TRUE(eventually([&] { return onlyHelperIs("in.kelvane.desktop.agent"); }, 20s));
  const pid_t after = spawn(blocked);
  EXPECT_TRUE(eventually([&] { return !alive(after); }, 20s)) << "the item's helper enforces the hard lock";
  const auto lapse = watch.stopped();
  EXPECT_LT(lapse, kThrottle) << "the item's helper was left to launchd's restart";
  std::cerr << "longest time without a helper holding the lock: " << lapse.count() << " ms\n";
}

TEST_F(HelperPersistence, AStrayHelperIsStoppedSoTheJobsHelperTakesTheLock) {
  ctl({"launchd", "throttle", "1500"});
  ctl({"login-items", "policy", "enabled"});
  auto stray = persistence::spawn_helper_at(helper_);
  ASSERT_TRUE(stray);
  // Recorded before the next assertion, so TearDown reaches the stray even if the test stops
  // there.
  direct_.push_back(*stray);
  // The heartbeat shows the stray is up and working before the job's helper has to compete with
  // it.
  ASSERT_TRUE(eventually([&] { return heartbeatPid() == *stray; }, 20s));

  EXPECT_TRUE(persistence::ensure_login_item(machine()));
  EXPECT_EQ(persistence::stored_status().approval, "enabled");
  EXPECT_TRUE(eventually([&] { return !alive(*stray); }, 20s));
  EXPECT_TRUE(eventually([&] { return onlyHelperIs("in.kelvane.desktop.agent"); }, 20s));
}

TEST_F(HelperPersistence, AnItemThatNeverRunsIsQuarantinedAndTheLegacyAgentKeepsTheHelper) {
  ctl({"login-items", "policy", "never-run"});
  EXPECT_TRUE(persistence::ensure_login_item(machine(15)));
  const auto stored = persistence::stored_status();
  EXPECT_EQ(stored.approval, "legacy");
  EXPECT_EQ(stored.lastError,
            "SMAppService accepted the agent but launchd never ran it — using the legacy agent instead.");
  // An exact comparison: key order, spacing and a trailing newline would all matter.
  EXPECT_EQ(slurp(support_ / "SMAppServiceQuarantine.json"),
            R"({"reason":"enabled but launchd never ran the job","version":"0.2.16"})");
  EXPECT_EQ(ctl({"login-items", "list"}), "policy\tnever-run") << "unregistered";
  ASSERT_TRUE(eventually([&] { return onlyHelperIs("in.kelvane.desktop.helper"); }, 20s));

  // The next start of this version goes straight to the legacy agent.
  EXPECT_TRUE(persistence::ensure_login_item(machine(15)));
  EXPECT_EQ(ctl({"login-items", "list"}), "policy\tnever-run");
  EXPECT_EQ(persistence::stored_status().lastError, std::nullopt);

  // KeepAlive: a killed job helper comes back.
  const auto first = jobPid("in.kelvane.desktop.helper");
  ASSERT_TRUE(first);
  ASSERT_EQ(::kill(*first, SIGKILL), 0);
  // Just after the kill, print may show no pid or still the old one, so the poll waits for a
  // different one.
  EXPECT_TRUE(eventually([&] { auto now = jobPid("in.kelvane.desktop.helper"); return now && *now != *first; }, 20s));
}

TEST_F(HelperPersistence, OpenAtLoginIsBootstrappedNotKeptAliveAndSwitchedOffCompletely) {
  ASSERT_EQ(persistence::set_app_login_item(true, machine()), true);
  const auto file = fs::path(std::getenv("HOME")) / "Library" / "LaunchAgents" / "in.kelvane.desktop.app.plist";
  EXPECT_TRUE(fs::exists(file));
  std::optional<pid_t> pid;
  // The pid is stored outside the lambda because the last check needs it after the job is gone.
  ASSERT_TRUE(eventually([&] { return (pid = jobPid("in.kelvane.desktop.app")).has_value(); }));
  auto print = runTool("macsim-launchctl", {"print", "gui/" + uid_ + "/in.kelvane.desktop.app"});
  EXPECT_NE(print.out.find("\tkeepalive = false\n"), std::string::npos);

  ASSERT_EQ(persistence::set_app_login_item(false, machine()), false);
  EXPECT_FALSE(fs::exists(file));
  // The exit status shows that the job itself is unloaded, which a missing pid alone would not.
  EXPECT_EQ(runTool("macsim-launchctl", {"print", "gui/" + uid_ + "/in.kelvane.desktop.app"}).status, 113);
  EXPECT_TRUE(eventually([&] { return !alive(*pid); }));
}

TEST_F(HelperPersistence, WithoutLaunchctlInstallHelperStartsTheHelperDirectly) {
  ctl({"login-items", "policy", "class-missing"});
  // With the tool gone, bootstrap can't be run at all, which is a different failure from launchctl
  // refusing the job.
  fs::remove(root() / "bin" / "launchctl");
  auto status = persistence::install_helper(machine());
  EXPECT_TRUE(status.running);
  EXPECT_EQ(status.approval, "legacy");
  EXPECT_TRUE(status.lastError && status.lastError->starts_with("launchctl bootstrap failed to run: ")) << *status.lastError;
  auto all = helpers();
  ASSERT_EQ(all.size(), 1u);
  // No launchd job owns this helper, so TearDown has to stop it by pid.
  direct_.push_back(all[0]);
}

}  // namespace
