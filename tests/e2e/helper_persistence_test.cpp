// Keeping the real helper running on a private simulated Mac: the desktop program's persistence
// code with the real tools (the simulated launchctl and its supervisor, the simulated pgrep, real
// kill and id), the simulated application service and the real kelvane-helper inside a
// Kelvane.app in the simulated /Applications. Only the waits are shortened.
#include <signal.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "persistence.h"
#include "platform/json.h"
#include "platform/macsim/app_service.h"
#include "platform/macsim/launchd.h"
#include "tests/platform/macsim_fixture.h"

namespace {

namespace fs = std::filesystem;
using macsimtest::eventually;
using namespace std::chrono_literals;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class HelperPersistence : public macsimtest::SimulatedMac {
 protected:
  void SetUp() override {
    SimulatedMac::SetUp();
    ctl({"install-tools"});
    ctl({"launchd", "throttle", "300"});
    bundle_ = ctl({"make-app", "Kelvane.app", "--id", "in.kelvane.desktop", "--version", "0.2.16"});
    const auto resources = bundle_ / "Contents" / "Resources";
    ctl({"make-app", "KelvaneHelper.app", "--id", "in.kelvane.desktop.helper", "--name", "kelvane-helper", "--folder",
         resources.string(), "--exe", macsimtest::binary("kelvane-helper").string()});
    helper_ = resources / "KelvaneHelper.app" / "Contents" / "MacOS" / "kelvane-helper";
    const auto agents = bundle_ / "Contents" / "Library" / "LaunchAgents";
    fs::create_directories(agents);
    fs::copy_file(fs::path(KELVANE_SOURCE_DIR) / "cmake" / "bundle" / "in.kelvane.desktop.agent.plist",
                  agents / "in.kelvane.desktop.agent.plist");
    // BundleProgram names the helper by the name the build gives it.
    support_ = fs::path(std::getenv("HOME")) / "Library" / "Application Support" / "in.kelvane.desktop";
    service_ = macsim::makeAppService(executableOf(bundle_));
    uid_ = std::to_string(::getuid());
  }

  void TearDown() override {
    (void)runTool("macsimctl", {"launchd", "shutdown"});
    // The supervisor leaves by itself once no job is left; the root is removed only after that.
    EXPECT_TRUE(eventually([&] { return !macsim::supervisorRunning(root()); }, std::chrono::seconds(20)));
    for (pid_t pid : direct_) ::kill(pid, SIGTERM);
    if (HasFailure()) {
      std::cerr << "launchctl calls:\n" << slurp(root() / "launchd" / "calls.log");
      for (const auto& label : {"in.kelvane.desktop.agent", "in.kelvane.desktop.helper"})
        std::cerr << label << " log:\n" << slurp(root() / "launchd" / "logs" / (std::string(label) + ".log"));
    }
    SimulatedMac::TearDown();
  }

  std::string ctl(const std::vector<std::string>& args) {
    auto run = runTool("macsimctl", args);
    EXPECT_EQ(run.status, 0) << args[0] << ": " << run.err;
    if (!run.out.empty() && run.out.back() == '\n') run.out.pop_back();
    return run.out;
  }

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
    };
  }

  std::optional<pid_t> jobPid(const std::string& label) {
    auto run = runTool("macsim-launchctl", {"print", "gui/" + uid_ + "/" + label});
    auto pid = persistence::pid_from_print(run.out);
    if (run.status != 0 || !pid) return std::nullopt;
    return static_cast<pid_t>(*pid);
  }

  std::vector<pid_t> helpers() {
    auto run = runTool("macsim-pgrep", {"-x", "kelvane-helper"});
    std::vector<pid_t> out;
    std::istringstream words(run.out);
    for (long pid; words >> pid;) out.push_back(static_cast<pid_t>(pid));
    return out;
  }

  std::optional<pid_t> heartbeatPid() {
    auto h = json::parse_strict(slurp(support_ / "HelperHealth.json"));
    if (!h || !h->is_object() || !h->contains("pid") || !(*h)["pid"].is_number_unsigned()) return std::nullopt;
    return (*h)["pid"].get<pid_t>();
  }

  std::string labelOf(pid_t pid) {
    const std::string env = slurp("/proc/" + std::to_string(pid) + "/environ");
    const auto at = env.find("XPC_SERVICE_NAME=");
    if (at == std::string::npos) return "";
    return env.substr(at + 17, env.find('\0', at) - at - 17);
  }

  // Exactly one helper runs, as the job `label`, and it is the one writing the heartbeat.
  bool onlyHelperIs(const std::string& label) {
    auto all = helpers();
    auto job = jobPid(label);
    return all.size() == 1 && job && all[0] == *job && labelOf(*job) == label && heartbeatPid() == job;
  }

  fs::path legacyFile() const { return fs::path(std::getenv("HOME")) / "Library" / "LaunchAgents" / "in.kelvane.desktop.helper.plist"; }

  fs::path bundle_, helper_, support_;
  std::unique_ptr<platform::AppService> service_;
  std::string uid_;
  std::vector<pid_t> direct_;
};

TEST_F(HelperPersistence, ApprovalMovesTheJobFromTheLegacyCoverToTheBackgroundItem) {
  EXPECT_TRUE(persistence::ensure_login_item(machine()));
  auto status = persistence::current_status(machine());
  EXPECT_EQ(status.approval, "requires-approval");
  EXPECT_TRUE(status.running);
  ASSERT_TRUE(eventually([&] { return onlyHelperIs("in.kelvane.desktop.helper"); }, 20s));

  ctl({"login-items", "approve"});
  status = persistence::current_status(machine());
  EXPECT_EQ(status.approval, "enabled");
  EXPECT_EQ(status.lastError, std::nullopt);

  // The next start confirms the item and retires the cover.
  EXPECT_TRUE(persistence::ensure_login_item(machine()));
  EXPECT_EQ(persistence::stored_status().approval, "enabled");
  EXPECT_FALSE(fs::exists(legacyFile()));
  EXPECT_FALSE(jobPid("in.kelvane.desktop.helper"));
  EXPECT_TRUE(eventually([&] { return onlyHelperIs("in.kelvane.desktop.agent"); }, 20s));
}

TEST_F(HelperPersistence, AStrayHelperIsStoppedSoTheJobsHelperTakesTheLock) {
  ctl({"launchd", "throttle", "1500"});
  ctl({"login-items", "policy", "enabled"});
  auto stray = persistence::spawn_helper_at(helper_);
  ASSERT_TRUE(stray);
  direct_.push_back(*stray);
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
  EXPECT_TRUE(eventually([&] { auto now = jobPid("in.kelvane.desktop.helper"); return now && *now != *first; }, 20s));
}

TEST_F(HelperPersistence, OpenAtLoginIsBootstrappedNotKeptAliveAndSwitchedOffCompletely) {
  ASSERT_EQ(persistence::set_app_login_item(true, machine()), true);
  const auto file = fs::path(std::getenv("HOME")) / "Library" / "LaunchAgents" / "in.kelvane.desktop.app.plist";
  EXPECT_TRUE(fs::exists(file));
  std::optional<pid_t> pid;
  ASSERT_TRUE(eventually([&] { return (pid = jobPid("in.kelvane.desktop.app")).has_value(); }));
  auto print = runTool("macsim-launchctl", {"print", "gui/" + uid_ + "/in.kelvane.desktop.app"});
  EXPECT_NE(print.out.find("\tkeepalive = false\n"), std::string::npos);

  ASSERT_EQ(persistence::set_app_login_item(false, machine()), false);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(runTool("macsim-launchctl", {"print", "gui/" + uid_ + "/in.kelvane.desktop.app"}).status, 113);
  EXPECT_TRUE(eventually([&] { return !alive(*pid); }));
}

TEST_F(HelperPersistence, WithoutLaunchctlInstallHelperStartsTheHelperDirectly) {
  ctl({"login-items", "policy", "class-missing"});
  fs::remove(root() / "bin" / "launchctl");
  auto status = persistence::install_helper(machine());
  EXPECT_TRUE(status.running);
  EXPECT_EQ(status.approval, "legacy");
  EXPECT_TRUE(status.lastError && status.lastError->starts_with("launchctl bootstrap failed to run: ")) << *status.lastError;
  auto all = helpers();
  ASSERT_EQ(all.size(), 1u);
  direct_.push_back(all[0]);
}

}  // namespace
