// The simulated launchd: bootstrap from an agent file, print with the job's pid, kickstart, the
// supervisor's KeepAlive restarts, refusals with launchd's codes; the simulated Mac's pgrep; and
// the background-item registry with its approval.
#include <signal.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/macsim/app_service.h"
#include "platform/macsim/launchd.h"
#include "platform/macsim/layout.h"
#include "tests/platform/macsim_fixture.h"

namespace {

namespace fs = std::filesystem;
using macsimtest::eventually;

// Drives a simulated launchd with real programs: a test writes an agent file, loads it with
// macsim-launchctl and follows the job through the pid that print reports. The tools, the
// supervisor and the test share their state through the fixture's root, so each step is a separate
// process that sees what the earlier ones stored. Starts and restarts happen in the background,
// which is why most pid checks poll. Jobs must be shut down before the base class tears down.
class LaunchdTest : public macsimtest::SimulatedMac {
 protected:
  void SetUp() override {
    SimulatedMac::SetUp();
    // copy_file does not create parent directories, so bin has to exist first.
    fs::create_directories(root() / "bin");
    fs::copy_file(macsimtest::binary("macsim-launchctl"), root() / "bin" / "launchctl");
    // Saved before a test can bootstrap anything, so the 50 ms setting is there from the first job
    // on.
    ASSERT_TRUE(macsim::saveLaunchdSettings(root(), {std::chrono::milliseconds(50)}));
  }

  void TearDown() override {
    // Every job booted out: their programs end and the supervisor leaves by itself.
    (void)runTool("macsimctl", {"launchd", "shutdown"});
    // The supervisor leaves by itself once no job is left; the root is removed only after that.
    EXPECT_TRUE(eventually([&] { return !macsim::supervisorRunning(root()); }, std::chrono::seconds(20)));
    SimulatedMac::TearDown();
  }

  std::string domain() const { return macsim::ownGuiDomain(); }

  // RunAtLoad is always true, so bootstrap alone starts the program; only KeepAlive varies. Label
  // and program go into the XML unescaped and must not contain characters such as & or <.
  fs::path agentFile(const std::string& label, bool keepAlive, const std::string& program) {
    const auto file = root() / "agents" / (label + ".plist");
    fs::create_directories(file.parent_path());
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before its path is returned.
    std::ofstream(file) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                        << "<key>Label</key><string>" << label << "</string>\n"
                        << "<key>ProgramArguments</key><array><string>" << program << "</string></array>\n"
                        << "<key>RunAtLoad</key><true/>\n<key>KeepAlive</key>" << (keepAlive ? "<true/>" : "<false/>")
                        << "\n</dict>\n</plist>\n";
    return file;
  }

  // Empty both when print fails, as for a job that is not loaded, and when a loaded job has no pid
  // line. Callers therefore cannot tell a stopped job from a removed one.
  std::optional<pid_t> pidOf(const std::string& label) {
    auto run = runTool("macsim-launchctl", {"print", domain() + "/" + label});
    if (run.status != 0) return std::nullopt;
    const auto at = run.out.find("\tpid = ");
    if (at == std::string::npos) return std::nullopt;
    // The marker is 7 characters long, tab included, and stol stops at the line's end: a line with
    // "pid = 4321" gives 4321.
    return static_cast<pid_t>(std::stol(run.out.substr(at + 7)));
  }
};

TEST_F(LaunchdTest, ABootstrappedKeepAliveJobRunsWithItsLabelAndComesBackWhenKilled) {
  const auto app = makeBundle(applications(), "Job", "in.kelvane.test.job");
  const auto plist = agentFile("in.kelvane.test.job", true, executableOf(app).string());
  auto run = runTool("macsim-launchctl", {"bootstrap", domain(), plist.string()});
  ASSERT_EQ(run.status, 0) << run.err;

  std::optional<pid_t> first;
  ASSERT_TRUE(eventually([&] { return (first = pidOf("in.kelvane.test.job")).has_value(); }));
  std::ifstream environ("/proc/" + std::to_string(*first) + "/environ");
  // Entries in environ are separated by NUL bytes, so the whole file is read into a string, which
  // can hold them and still be searched.
  std::string env((std::istreambuf_iterator<char>(environ)), {});
  EXPECT_NE(env.find("XPC_SERVICE_NAME=in.kelvane.test.job"), std::string::npos);

  // Already loaded: launchd's refusal.
  run = runTool("macsim-launchctl", {"bootstrap", domain(), plist.string()});
  EXPECT_EQ(run.status, 5);
  EXPECT_EQ(run.err, "Bootstrap failed: 5: Input/output error\n");

  // The signal goes directly to the process and not through launchctl, so only the supervisor can
  // bring the job back.
  ASSERT_EQ(::kill(*first, SIGKILL), 0);
  std::optional<pid_t> second;
  // Having a pid is not enough, since print may still report the killed process; the pid must also
  // have changed.
  ASSERT_TRUE(eventually([&] { return (second = pidOf("in.kelvane.test.job")) && *second != *first; }));
  EXPECT_TRUE(alive(*second));

  // Kickstart leaves a running job alone; -k starts it afresh.
  EXPECT_EQ(runTool("macsim-launchctl", {"kickstart", domain() + "/in.kelvane.test.job"}).status, 0);
  EXPECT_EQ(pidOf("in.kelvane.test.job"), second);
  EXPECT_EQ(runTool("macsim-launchctl", {"kickstart", "-k", domain() + "/in.kelvane.test.job"}).status, 0);
  ASSERT_TRUE(eventually([&] { auto p = pidOf("in.kelvane.test.job"); return p && *p != *second; }));

  run = runTool("macsim-launchctl", {"bootout", domain() + "/in.kelvane.test.job"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(eventually([&] { return !pidOf("in.kelvane.test.job"); }));
}

TEST_F(LaunchdTest, AJobWithoutKeepAliveRunsOnceAndKickstartStartsItAgain) {
  const auto app = makeBundle(applications(), "Once", "in.kelvane.test.once");
  const auto plist = agentFile("in.kelvane.test.once", false, executableOf(app).string());
  ASSERT_EQ(runTool("macsim-launchctl", {"bootstrap", domain(), plist.string()}).status, 0);
  std::optional<pid_t> first;
  ASSERT_TRUE(eventually([&] { return (first = pidOf("in.kelvane.test.once")).has_value(); }));
  ASSERT_EQ(::kill(*first, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return !pidOf("in.kelvane.test.once"); }));
  // That nothing restarts cannot be polled for, so the test gives a restart time to show itself:
  // 200 ms, four times the 50 ms set in SetUp.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(pidOf("in.kelvane.test.once")) << "not kept alive";
  EXPECT_EQ(runTool("macsim-launchctl", {"kickstart", domain() + "/in.kelvane.test.once"}).status, 0);
  // Checked without polling: the new pid must already be visible when kickstart returns.
  EXPECT_TRUE(pidOf("in.kelvane.test.once"));
}

TEST_F(LaunchdTest, UnknownJobsAndForeignDomainsAreRefused) {
  const auto plist = agentFile("in.kelvane.test.x", false, "/bin/true");
  // Drops the leading "gui/", so a domain of gui/501 appears in the messages as "gui: 501".
  const std::string who = "gui: " + domain().substr(4);
  // The foreign domain is the user's own id plus one, given with a valid agent file, so the domain
  // must be what is refused. Enabling an unknown job is the exception here: it succeeds silently.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"print", domain() + "/in.kelvane.none"}, 113,
       "Could not find service \"in.kelvane.none\" in domain for user " + who + "\n"},
      {{"kickstart", domain() + "/in.kelvane.none"}, 113,
       "Could not find service \"in.kelvane.none\" in domain for user " + who + "\n"},
      {{"bootstrap", "gui/" + std::to_string(::getuid() + 1), plist.string()}, 125,
       "Bootstrap failed: 125: Domain does not support specified action\n"},
      {{"bootstrap", domain(), (root() / "missing.plist").string()}, 5, "Bootstrap failed: 5: Input/output error\n"},
      {{"bootstrap", "gui/", plist.string()}, 64, "Unrecognized target specifier: gui/\n"},
      {{"enable", domain() + "/in.kelvane.none"}, 0, ""},
  };
  for (const auto& c : cases) {
    auto run = runTool("macsim-launchctl", c.args);
    EXPECT_EQ(run.status, c.status) << c.args[0];
    EXPECT_EQ(run.err, c.err) << c.args[0];
  }
}

TEST_F(LaunchdTest, PgrepListsOnlyTheProcessesOfThisSimulatedMac) {
  const auto app = makeBundle(applications(), "kelvane-helper", "in.kelvane.test.helper");
  const pid_t mine = spawn(executableOf(app));
  // The same program on another simulated Mac.
  testsupport::TempDir other;
  pid_t theirs = 0;
  {
    // The child takes its root from the environment it is spawned with, so the variable is changed
    // only around this one spawn.
    testsupport::ScopedEnv otherRoot("KELVANE_MAC_ROOT", other.path().string());
    theirs = spawn(executableOf(app));
  }
  // Both must be running first, or the other Mac's process could be missing from the list merely
  // because it had not started.
  ASSERT_TRUE(eventually([&] { return alive(mine) && alive(theirs); }));
  auto run = runTool("macsim-pgrep", {"-x", "kelvane-helper"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, std::to_string(mine) + "\n");
  // With -x a prefix of the name is no match. As with the usual pgrep, 1 means nothing matched and
  // 2 a usage error.
  EXPECT_EQ(runTool("macsim-pgrep", {"-x", "kelvane-help"}).status, 1);
  EXPECT_EQ(runTool("macsim-pgrep", {}).status, 2);
}

TEST_F(LaunchdTest, ABackgroundItemAwaitsApprovalThenRunsItsBundledJob) {
  const auto bundle = makeBundle(applications(), "Kelvane", "in.kelvane.desktop");
  const auto helperBundle = makeBundle(bundle / "Contents" / "Resources", "KelvaneHelper", "in.kelvane.desktop.helper");
  const auto description = bundle / "Contents" / "Library" / "LaunchAgents" / "in.kelvane.desktop.agent.plist";
  fs::create_directories(description.parent_path());
  // BundleProgram is relative to the root of the outer bundle and leads to the helper nested in
  // its Resources; the exe link checked below must name that same file.
  std::ofstream(description) << "<plist version=\"1.0\"><dict><key>Label</key><string>in.kelvane.desktop.agent</string>"
                                "<key>BundleProgram</key><string>Contents/Resources/KelvaneHelper.app/Contents/MacOS/"
                                "KelvaneHelper</string><key>RunAtLoad</key><true/><key>KeepAlive</key><true/></dict></plist>";
  auto service = macsim::makeAppService(executableOf(bundle));
  ASSERT_TRUE(service->classPresent());
  auto agent = service->agentService("in.kelvane.desktop.agent.plist");
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->status(), platform::kAppServiceNotRegistered);
  // The call reports an error and still records the item: the status moves on to awaiting
  // approval, and no job runs yet.
  EXPECT_EQ(agent->registerService(), std::unexpected(std::string("Operation not permitted")));
  EXPECT_EQ(agent->status(), platform::kAppServiceRequiresApproval);
  EXPECT_FALSE(pidOf("in.kelvane.desktop.agent"));

  auto run = runTool("macsimctl", {"login-items", "approve"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "in.kelvane.desktop.agent\n");
  // The approval was made by another process, yet the same agent object must report it.
  EXPECT_EQ(agent->status(), platform::kAppServiceEnabled);
  std::optional<pid_t> pid;
  ASSERT_TRUE(eventually([&] { return (pid = pidOf("in.kelvane.desktop.agent")).has_value(); }));
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(*pid) + "/exe"), executableOf(helperBundle));

  EXPECT_TRUE(agent->unregisterService());
  EXPECT_EQ(agent->status(), platform::kAppServiceNotRegistered);
  EXPECT_TRUE(eventually([&] { return !pidOf("in.kelvane.desktop.agent"); }));

  // Other policies: never run, class missing.
  ASSERT_EQ(runTool("macsimctl", {"login-items", "policy", "never-run"}).status, 0);
  // Under this policy registration succeeds without approval and kickstart returns 0, but no
  // process ever appears; an enabled status does not prove that the job runs.
  EXPECT_TRUE(agent->registerService());
  EXPECT_EQ(agent->status(), platform::kAppServiceEnabled);
  EXPECT_EQ(runTool("macsim-launchctl", {"kickstart", domain() + "/in.kelvane.desktop.agent"}).status, 0);
  EXPECT_FALSE(pidOf("in.kelvane.desktop.agent"));
  ASSERT_EQ(runTool("macsimctl", {"login-items", "policy", "class-missing"}).status, 0);
  // The service object made at the start is asked again, so the policy must take effect on
  // existing objects too.
  EXPECT_FALSE(service->classPresent());
  EXPECT_FALSE(service->agentService("in.kelvane.desktop.agent.plist"));
}

}  // namespace
