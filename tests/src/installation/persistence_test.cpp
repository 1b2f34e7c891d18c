// Keeping the helper running: the agent files and their launchctl calls, the background item's
// confirmation and quarantine, every road of ensure_login_item with the record it stores, and the
// direct start. launchctl, id, pgrep and kill are scripted (a small launchd: jobs kickstarted or
// bootstrapped bring a helper up as the test decides); the application service is the fake; every
// wait is recorded instead of slept.
#include "installation/persistence.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>

#include "installation/bundle.h"
#include "platform/fake/fake_app_service.h"
#include "platform/fake/fake_system_tool.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using platform::fake::FakeAppService;
using platform::fake::FakeSystemTool;
using namespace std::chrono_literals;

// Checks which launchd job ends up running the helper, what is written to disk on the way and
// which status record is stored. The Persistence fixture builds a Machine whose callbacks read the
// fixture's own members, so a test flips switches, calls into persistence, then compares the
// recorded tool calls, service calls, waits, files and stored status. Scripted launchctl calls
// change the same switches, so a bootstrap in the middle of a run is seen by the next probe. The
// stored status outlives a test and is reset in SetUp, while queued background work runs only when
// a test or TearDown runs it. Approved starts from a finished first run that still awaits
// approval.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Creates the parent folders first, so a test can plant a file under Library before the code under
// test has made that folder. Binary mode keeps the bytes exact for comparison with read_file.
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The execute permission matters only where a test really starts the file. The default script ends
// at once with success.
fs::path make_executable(const fs::path& p, const std::string& script = "#!/bin/sh\nexit 0\n") {
  write_file(p, script);
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

// A scripted machine: launchctl answers from a few switches, the helper is alive when the test or
// a kickstart says so.
class Persistence : public ::testing::Test {
 protected:
  // Must stay the first member: `home`, `bundle`, `exe` and `helper` are initialised from its
  // path, and members are initialised in declaration order.
  testsupport::TempDir dir;
  // Sends the agent files and the quarantine file into the temporary folder instead of the real
  // user's Library.
  testsupport::ScopedEnv home{"HOME", dir.path().string()};
  FakeSystemTool tools;
  FakeAppService service;
  std::vector<std::chrono::milliseconds> sleeps;
  // Read afresh at each probe, so a launchctl call that sets it in the middle of a run ends the
  // waiting at the next check.
  bool helper_alive = false;
  // Empty means there is no fresh heartbeat, and then a live probe and a job pid are enough to
  // confirm the job. When set, it must equal the job's pid.
  std::optional<std::uint32_t> heartbeat_pid;  // of a fresh heartbeat
  bool legacy_starts_helper = true;  // a kickstart or bootstrap of the legacy agent brings one up
  bool agent_running = false;        // launchctl print of the background item shows a pid
  // A kickstart of the background item then sets both `agent_running` and `helper_alive`, as a job
  // that really starts would.
  bool agent_starts_on_kick = false;
  bool bootout_stops_helper = false;  // booting the legacy agent out ends its helper (the only one before the item runs)
  // Any other value makes each bootstrap fail with `bootstrap_err` and leaves `helper_alive` as it
  // was.
  int bootstrap_exit = 0;
  std::string bootstrap_err = "Bootstrap failed: 5: Input/output error\n";
  fs::path bundle = dir.path() / "Applications" / "Kelvane.app";
  fs::path exe = bundle / "Contents" / "MacOS" / "kelvane";
  // A test can reset it to stand for a program without a helper, or point it at another file.
  std::optional<fs::path> helper = bundle / "Contents" / "Resources" / "KelvaneHelper.app" / "Contents" / "MacOS" / "kelvane-helper";

  persistence::Machine machine() { return machine_on(tools, service); }
  // The Machine holds references to the tools and the service given here and its callbacks capture
  // `this`, so all of them must outlive it. Because `exe` and `helper` are read at call time, a
  // test may change them after building the machine. The version and `self_pid` are fixed values
  // that other tests rely on: the quarantine tests compare with 0.2.16, and 777 stands in a pgrep
  // answer as the program's own pid.
  persistence::Machine machine_on(platform::SystemTool& on_tools, platform::AppService& on_service) {
    return persistence::Machine{
        .tools = on_tools,
        .app_service = on_service,
        .probe = [this] { return blocking::HelperProbe{.alive = helper_alive, .version = std::nullopt}; },
        .heartbeat_pid = [this] { return heartbeat_pid; },
        .sleep = [this](std::chrono::milliseconds d) { sleeps.push_back(d); },
        .executable = [this]() -> std::expected<fs::path, std::string> { return exe; },
        .locate_helper = [this] { return helper; },
        .version = "0.2.16",
        .self_pid = 777,
        .timings = {},
        .in_background = [this](std::function<void()> work) { background.push_back(std::move(work)); },
    };
  }
  // Work handed to the background, run when the test says so.
  std::vector<std::function<void()>> background;
  void run_background() {
    // Taking the list out first leaves `background` empty, so work that queues more work adds to a
    // new list and not to the one being walked.
    for (auto& work : std::exchange(background, {})) work();
  }
  // A hand-over left pending would keep the next test's from starting.
  void TearDown() override { run_background(); }

  void SetUp() override {
    // The program and its helper must exist on disk, since the tests and helper_path resolve the
    // helper with fs::canonical, which fails for a missing file.
    make_executable(exe);
    make_executable(*helper);
    write_file(bundle / "Contents" / "Library" / "LaunchAgents" / "in.kelvane.desktop.agent.plist", "<plist/>");
    // This user number is where the gui/501 in the expected launchctl targets comes from.
    tools.on("id", [](const auto&) { return FakeSystemTool::exited(0, "501\n"); });
    tools.on("launchctl", [this](const std::vector<std::string>& a) -> std::expected<platform::ToolOutput, std::string> {
      if (a[0] == "print") {
        if (agent_running) return FakeSystemTool::exited(0, "gui/501/in.kelvane.desktop.agent = {\n\tpid = 4242\n}\n");
        // A print that exits with an error counts as no pid, so by default the background item is
        // not running.
        return FakeSystemTool::exited(113, "", "Could not find service\n");
      }
      if (a[0] == "bootstrap") {
        // Returns before the helper is brought up, so a failed bootstrap can never make the probe
        // succeed.
        if (bootstrap_exit != 0) return FakeSystemTool::exited(bootstrap_exit, "", bootstrap_err);
        // Whichever agent file is bootstrapped, this brings a helper up unless the test has
        // switched it off.
        if (legacy_starts_helper) helper_alive = true;
        return FakeSystemTool::exited(0);
      }
      // Once the background item runs, the live helper belongs to it, so booting the legacy agent
      // out must leave it alive.
      if (a[0] == "bootout" && a[1].ends_with("in.kelvane.desktop.helper") && bootout_stops_helper && !agent_running)
        helper_alive = false;
      if (a[0] == "kickstart" && a[1].ends_with("in.kelvane.desktop.agent") && agent_starts_on_kick) {
        agent_running = true;
        helper_alive = true;
      }
      return FakeSystemTool::exited(0);
    });
    // pgrep exits with 1 when it finds no process, so there are no stray helpers unless a test
    // scripts some.
    tools.on("/usr/bin/pgrep", [](const auto&) { return FakeSystemTool::exited(1); });
    tools.on("/bin/kill", [](const auto&) { return FakeSystemTool::exited(0); });
    // The stored record belongs to the process and not to the fixture, so without this reset a
    // test could see the record of the one before.
    persistence::store_status({});
  }

  fs::path agents() const { return dir.path() / "Library" / "LaunchAgents"; }
  // The legacy agent is a file in the user's Library under the label ending in `.helper`. The
  // background item has the label ending in `.agent` and is described by a file inside the bundle.
  fs::path legacy_file() const { return agents() / "in.kelvane.desktop.helper.plist"; }
  fs::path support() const { return dir.path() / "Library" / "Application Support" / "in.kelvane.desktop"; }
  fs::path quarantine() const { return support() / "SMAppServiceQuarantine.json"; }

  // The launchctl calls, each as one line ("bootout gui/501/in.kelvane.desktop.helper").
  std::vector<std::string> launchctl_calls() const {
    std::vector<std::string> out;
    for (const auto& c : tools.calls()) {
      // Calls to id, pgrep and kill are left out, so tests can index the result by launchctl step
      // alone.
      if (c.tool != "launchctl") continue;
      std::string line;
      for (const auto& a : c.args) line += (line.empty() ? "" : " ") + a;
      out.push_back(line);
    }
    return out;
  }
};

// ---- agent files ------------------------------------------------------------------------------

TEST_F(Persistence, AgentFilesHoldTheTwelveLinesWithTheProgramEscapedAndTheLabelNot) {
  const std::string doctype =
      R"(<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">)";
  // Inserts its arguments as they are, so the caller has to pass the program already escaped.
  auto expected = [&](const std::string& label, const std::string& program, const char* keep) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + doctype +
           "\n<plist version=\"1.0\">\n<dict>\n"
           "  <key>Label</key><string>" + label + "</string>\n"
           "  <key>ProgramArguments</key>\n"
           "  <array><string>" + program + "</string></array>\n"
           "  <key>RunAtLoad</key><true/>\n"
           "  <key>KeepAlive</key>" + keep + "\n"
           "  <key>ProcessType</key><string>Background</string>\n"
           "</dict>\n</plist>\n";
  };
  // The path holds characters that mean something in XML. The expected text below escapes the
  // ampersand and the angle brackets, while both kinds of quote stay as they are.
  helper = make_executable(dir.path() / "A&B <x> \"q\" 'a'" / "kelvane-helper");
  const auto m = machine();
  ASSERT_EQ(persistence::set_login_item(true, m), true);
  EXPECT_EQ(read_file(legacy_file()),
            expected("in.kelvane.desktop.helper",
                     (dir.path() / "A&amp;B &lt;x&gt; \"q\" 'a'" / "kelvane-helper").string(), "<true/>"));
  // Asked with the plain path although the file holds the escaped one, so the comparison has to
  // allow for the escaping.
  EXPECT_TRUE(persistence::agent_points_at(fs::canonical(*helper), m));

  ASSERT_EQ(persistence::set_app_login_item(true, m), true);
  // The program's own agent starts it at login but does not keep it alive, unlike the helper's
  // agent above.
  EXPECT_EQ(read_file(agents() / "in.kelvane.desktop.app.plist"),
            expected("in.kelvane.desktop.app", exe.string(), "<false/>"));
  EXPECT_EQ(persistence::render_agent("a&b", "p", true).find("<string>a&b</string>") != std::string::npos, true);
  EXPECT_TRUE(persistence::login_item_status());
  EXPECT_TRUE(persistence::app_login_item_status());
}

TEST_F(Persistence, WriteAgentBootsOutEnablesThenBootstrapsInTheUsersGuiDomain) {
  ASSERT_TRUE(persistence::write_agent("in.kelvane.desktop.app", "/x/kelvane", false, machine()));
  const std::string path = (agents() / "in.kelvane.desktop.app.plist").string();
  // The order matters: bootout removes a job already loaded under the label, enable lifts a
  // disabled mark, and only then can bootstrap load the new file.
  EXPECT_EQ(launchctl_calls(), (std::vector<std::string>{"bootout gui/501/in.kelvane.desktop.app",
                                                         "enable gui/501/in.kelvane.desktop.app",
                                                         "bootstrap gui/501 " + path}));
  // The first bootstrap succeeded, and only a failed attempt is followed by a wait.
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(Persistence, FiveFailedBootstrapsGiveTheLastErrorAfterGrowingSleepsAndKeepTheFile) {
  bootstrap_exit = 5;
  int n = 0;
  // Takes the place of the launchctl script from SetUp. The number in each message shows which
  // attempt's error is returned, and the spaces and newline around it check that the text is
  // trimmed.
  tools.on("launchctl", [&](const std::vector<std::string>& a) {
    if (a[0] != "bootstrap") return FakeSystemTool::exited(0);
    return FakeSystemTool::exited(5, "", "  attempt " + std::to_string(++n) + "\n");
  });
  auto written = persistence::write_agent("in.kelvane.desktop.helper", "/h", true, machine());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "launchctl bootstrap failed: attempt 5");
  // Attempt n is followed by a wait of n times 150 ms, the fifth included, so giving up takes 2250
  // ms in all.
  EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{150ms, 300ms, 450ms, 600ms, 750ms}));
  EXPECT_TRUE(fs::exists(legacy_file()));
}

TEST_F(Persistence, AMissingLaunchctlFailsTheWriteAtOnceAfterTheFileIsWritten) {
  // Knows only id, so launchctl cannot be run at all. That differs from a bootstrap that runs and
  // fails: trying again could not help, so there are no retries and no waits.
  FakeSystemTool bare;
  bare.on("id", [](const auto&) { return FakeSystemTool::exited(0, "501\n"); });
  auto without = machine_on(bare, service);
  auto written = persistence::write_agent("in.kelvane.desktop.helper", "/h", true, without);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "launchctl bootstrap failed to run: tool not found: launchctl");
  EXPECT_TRUE(fs::exists(legacy_file()));
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(Persistence, RemovingWithoutAFileStillBootsOutAndSucceeds) {
  EXPECT_TRUE(persistence::remove_agent("in.kelvane.desktop.app", machine()));
  // A job can still be loaded after its file is gone, so the bootout is sent without looking for
  // the file first.
  EXPECT_EQ(launchctl_calls(), (std::vector<std::string>{"bootout gui/501/in.kelvane.desktop.app"}));
  // The setters return the state they reached, so false here is a successful switch-off and not an
  // error.
  EXPECT_EQ(persistence::set_login_item(false, machine()), false);
  EXPECT_EQ(persistence::set_app_login_item(false, machine()), false);

  ASSERT_EQ(persistence::set_app_login_item(true, machine()), true);
  EXPECT_EQ(persistence::set_app_login_item(false, machine()), false);
  EXPECT_FALSE(persistence::app_login_item_status());
}

TEST_F(Persistence, WithoutHomeStatusesAreFalseAndSettersFail) {
  // Covers the fixture's HOME for this test only. Without it there is no Library to look in: the
  // status readers answer false, while the setters have to report why they did nothing.
  testsupport::ScopedEnv unset("HOME", std::nullopt);
  EXPECT_FALSE(persistence::login_item_status());
  EXPECT_FALSE(persistence::app_login_item_status());
  for (bool on : {true, false}) {
    EXPECT_EQ(persistence::set_login_item(on, machine()), std::unexpected(std::string("HOME is not set")));
    EXPECT_EQ(persistence::set_app_login_item(on, machine()), std::unexpected(std::string("HOME is not set")));
  }
  EXPECT_FALSE(persistence::quarantine_in_force(machine()));
}

TEST_F(Persistence, WithoutIdTheTargetsHaveAnEmptyUser) {
  FakeSystemTool no_id;
  no_id.on("launchctl", [](const auto&) { return FakeSystemTool::exited(0); });
  auto without = machine_on(no_id, service);
  persistence::kickstart("in.kelvane.desktop.helper", without);
  // The user part stays empty between the slashes and the call is still made, so a missing id does
  // not stop the kickstart.
  ASSERT_EQ(no_id.calls().back().args, (std::vector<std::string>{"kickstart", "gui//in.kelvane.desktop.helper"}));
}

TEST_F(Persistence, HelperPathIsCanonicalOrAnError) {
  const auto link = dir.path() / "link-helper";
  fs::create_symlink(*helper, link);
  helper = link;
  // The link is resolved to its target, so the agent file and the status record name the real
  // executable.
  EXPECT_EQ(persistence::helper_path(machine()), fs::canonical(link));
  helper = dir.path() / "gone";
  auto missing = persistence::helper_path(machine());
  ASSERT_FALSE(missing);
  // Only the start is compared, because the rest is the system's own wording for the failure.
  EXPECT_TRUE(missing.error().starts_with("helper binary not readable (" + helper->string() + "): ")) << missing.error();
  helper.reset();
  EXPECT_EQ(persistence::helper_path(machine()), std::unexpected(std::string("helper binary not found beside the app")));
}

TEST_F(Persistence, ArmLegacyTrustsACurrentFileAndALiveHelper) {
  ASSERT_TRUE(persistence::set_login_item(true, machine()));
  // Counted after arming once, so any later tool call shows up as a difference.
  const auto before = tools.calls().size();
  const auto bytes = read_file(legacy_file());
  // Both conditions are needed for the shortcut: the file already names this helper, and a helper
  // answers the probe.
  helper_alive = true;
  EXPECT_EQ(persistence::arm_legacy(fs::canonical(*helper), machine()), true);
  EXPECT_EQ(tools.calls().size(), before) << "no launchctl run";
  EXPECT_EQ(read_file(legacy_file()), bytes);
}

TEST_F(Persistence, ArmLegacyGivesUpAfterTwentyFiveChecks) {
  legacy_starts_helper = false;
  // False is an answer and not an error: the agent was loaded, but no helper appeared.
  EXPECT_EQ(persistence::arm_legacy(fs::canonical(*helper), machine()), false);
  // Twenty-five checks 200 ms apart give launchd five seconds to bring a helper up.
  EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(25, 200ms));
  EXPECT_EQ(launchctl_calls().back(), "kickstart gui/501/in.kelvane.desktop.helper");
}

// ---- background item ----------------------------------------------------------------------------

TEST(LaunchdJobPid, ReadsTheFirstUsablePidLine) {
  // The cases mark the limits of the parser. 4294967295 is the largest value that fits in 32 bits
  // and is accepted, while 4294967296 is not. A plus sign and a carriage return are tolerated, so
  // "+7" gives 7. A line with an unusable value is passed over, so "x" followed by 12 gives 12,
  // and "ppid" must not be taken for "pid".
  struct Case {
    std::string output;
    std::optional<std::uint32_t> pid;
  } cases[] = {
      {"service = {\n\tpid = 4242\n}\n", 4242},
      {"\tpid = +7\r\n", 7},
      {"\tpid = -1\n", std::nullopt},
      {"\tpid = \n", std::nullopt},
      {"\tpid = 4294967296\n", std::nullopt},
      {"\tpid = 4294967295\n", 4294967295u},
      {"\tpid = x\n\tpid = 12\n", 12},
      {"\tppid = 3\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(persistence::pid_from_print(c.output), c.pid) << c.output;
}

TEST_F(Persistence, AJobPidNeedsASuccessfulPrint) {
  agent_running = true;
  EXPECT_EQ(persistence::launchd_job_pid(machine()), 4242u);
  // The output holds a readable pid, but the failed exit makes it worthless.
  tools.on("launchctl", [](const auto&) { return FakeSystemTool::exited(1, "\tpid = 5\n"); });
  EXPECT_EQ(persistence::launchd_job_pid(machine()), std::nullopt);
}

TEST_F(Persistence, AConfirmedJobIsLeftAlone) {
  agent_running = helper_alive = true;
  EXPECT_TRUE(persistence::sm_job_confirmed_running(machine()));
  // A single print is enough. No bootout, kickstart or search for strays may disturb a job that
  // already works.
  EXPECT_EQ(launchctl_calls(), (std::vector<std::string>{"print gui/501/in.kelvane.desktop.agent"}));
  EXPECT_EQ(tools.callsTo("/usr/bin/pgrep"), 0u);
}

TEST_F(Persistence, AHeartbeatOfAnotherProcessIsNoConfirmation) {
  agent_running = helper_alive = true;
  // The job's pid is 4242, so a live probe alone would wrongly credit the job with a helper that
  // another process runs.
  heartbeat_pid = 99;  // a stray holds the lock while the job's helper keeps exiting
  tools.on("/usr/bin/pgrep", [](const auto&) { return FakeSystemTool::exited(0, "99\n"); });
  EXPECT_FALSE(persistence::sm_job_confirmed_running(machine()));
  EXPECT_EQ(tools.callsTo("/bin/kill"), 1u);
  // Now the heartbeat comes from the job's own pid, and the same machine is confirmed.
  heartbeat_pid = 4242;
  EXPECT_TRUE(persistence::sm_job_confirmed_running(machine()));
}

TEST_F(Persistence, StrayHelpersAreStoppedOnlyByTheirPidsThenTheJobIsKickstarted) {
  helper_alive = true;  // a helper runs, but not as the job
  // Pids may be separated by newlines or spaces. Of these only 123 and 456 may be signalled: -1
  // and 0 would make kill address groups of processes, 1 is launchd, 777 is the program itself and
  // abc is no number.
  tools.on("/usr/bin/pgrep", [](const auto&) { return FakeSystemTool::exited(0, "123\n456 -1 1 0 777 abc\n"); });
  EXPECT_FALSE(persistence::sm_job_confirmed_running(machine()));
  std::vector<std::vector<std::string>> kills;
  for (const auto& c : tools.calls())
    if (c.tool == "/bin/kill") kills.push_back(c.args);
  // Each stray gets a call of its own with no signal named, so kill sends its default request to
  // terminate.
  EXPECT_EQ(kills, (std::vector<std::vector<std::string>>{{"123"}, {"456"}}));
  auto calls = launchctl_calls();
  // Call 0 is the print that found no job. The legacy agent has to go before the kickstart, since
  // its KeepAlive setting would bring its helper back.
  EXPECT_EQ(calls[1], "bootout gui/501/in.kelvane.desktop.helper");
  EXPECT_EQ(calls[2], "kickstart gui/501/in.kelvane.desktop.agent");
  EXPECT_EQ(sleeps.size(), 25u);

  sleeps.clear();
  agent_starts_on_kick = true;
  EXPECT_TRUE(persistence::sm_job_confirmed_running(machine()));
  // The check right after the kickstart already succeeds, so there is nothing to wait for.
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(Persistence, QuarantineIsInForceOnlyForThisVersionAsAString) {
  const auto m = machine();
  EXPECT_FALSE(persistence::quarantine_in_force(m));
  persistence::write_sm_quarantine(m);
  // Compared byte for byte: the file is compact JSON with its keys in alphabetical order.
  EXPECT_EQ(read_file(quarantine()), R"({"reason":"enabled but launchd never ran the job","version":"0.2.16"})");
  EXPECT_TRUE(persistence::quarantine_in_force(m));
  // Reading does not depend on that exact form, so other spacing and another key order still
  // count.
  write_file(quarantine(), "{ \"version\" : \"0.2.16\",\n \"reason\": \"x\" }");
  EXPECT_TRUE(persistence::quarantine_in_force(m));
  // A version given as a number, another version, broken JSON and JSON that is no object all mean
  // no quarantine, and none of them may throw.
  for (const char* text : {R"({"version":216})", R"({"version":"0.2.15"})", "not json", "[]"}) {
    write_file(quarantine(), text);
    EXPECT_FALSE(persistence::quarantine_in_force(m)) << text;
  }
  fs::remove(quarantine());
  fs::create_directory(quarantine());
  EXPECT_FALSE(persistence::quarantine_in_force(m)) << "a folder";
  fs::remove(quarantine());
  persistence::clear_sm_quarantine();
  EXPECT_FALSE(fs::exists(quarantine()));
  persistence::clear_sm_quarantine();  // absence is fine
}

TEST_F(Persistence, TheServiceNeedsTheClassAndTheJobDescription) {
  const auto m = machine();
  EXPECT_TRUE(persistence::smappservice::available(m));
  // The class is still present here, so this shows that the job description in the bundle is
  // needed as well.
  fs::remove(bundle / "Contents" / "Library" / "LaunchAgents" / "in.kelvane.desktop.agent.plist");
  EXPECT_FALSE(persistence::smappservice::available(m));
  service.classIsPresent = false;
  EXPECT_FALSE(persistence::smappservice::service(m));
  EXPECT_EQ(persistence::smappservice::register_service(m), std::unexpected(std::string("SMAppService unavailable")));
  EXPECT_EQ(persistence::smappservice::unregister_service(m), std::unexpected(std::string("SMAppService unavailable")));
}

TEST_F(Persistence, LoginItemsSettingsOpenThroughTheServiceElseThroughOpen) {
  auto opened = persistence::open_login_items_settings(machine());
  ASSERT_TRUE(opened);
  // The outer value says that the settings opened. The empty inner one says that the user has
  // nothing further to do.
  EXPECT_EQ(*opened, std::nullopt);
  EXPECT_EQ(service.count("openSettings"), 1u);
  // Where the settings are no window of their own, what the user does instead comes back.
  service.settingsAnswer = "approve it with a command";
  auto answered = persistence::open_login_items_settings(machine());
  ASSERT_TRUE(answered);
  EXPECT_EQ(*answered, std::optional<std::string>("approve it with a command"));
  service.settingsAnswer.reset();
  service.classIsPresent = false;
  // Without the class the fallback is /usr/bin/open, which is not scripted yet, so the error names
  // that tool.
  EXPECT_EQ(persistence::open_login_items_settings(machine()),
            std::unexpected(std::string("could not open Login Items settings: tool not found: /usr/bin/open")));
  tools.on("/usr/bin/open", [](const auto&) { return FakeSystemTool::exited(0); });
  ASSERT_TRUE(persistence::open_login_items_settings(machine()));
  EXPECT_EQ(tools.calls().back().args,
            (std::vector<std::string>{"x-apple.systempreferences:com.apple.LoginItems-Settings.extension"}));
}

// ---- ensure_login_item: every road and the record it stores -------------------------------------

persistence::HelperStatus record(bool found, bool installed, bool current, bool running, std::string approval,
                                 std::optional<std::string> error, std::optional<std::string> path) {
  // `translocated` is not a parameter and keeps its default, so the one test that needs it sets it
  // on the result.
  persistence::HelperStatus s;
  s.binaryFound = found;
  s.agentInstalled = installed;
  s.agentCurrent = current;
  s.running = running;
  s.approval = std::move(approval);
  s.lastError = std::move(error);
  s.helperPath = std::move(path);
  return s;
}

// This text and the two below are compared word for word with the stored `lastError`, so a change
// of wording in the program has to be made here too.
const std::string kApproval =
    "macOS is waiting for your approval — System Settings → General → Login Items & Extensions.";
const std::string kNeverRan =
    "SMAppService accepted the agent but launchd never ran it — using the legacy agent instead.";
const std::string kNoHelper =
    "launchd accepted the agent but no helper appeared — it may be switched off under Login Items.";

TEST_F(Persistence, ATranslocatedStartTouchesNothing) {
  // The AppTranslocation folder in the path is what marks the start as translocated. The helper
  // beside the bundle still exists, yet the record says none was found, because the road ends
  // before looking for it.
  exe = "/private/var/folders/x/T/AppTranslocation/1234/d/Kelvane.app/Contents/MacOS/kelvane";
  helper_alive = true;
  EXPECT_FALSE(persistence::ensure_login_item(machine()));
  auto expected = record(false, false, false, true, "unknown",
                         "Kelvane is running from the downloaded image. Move it to Applications, then relaunch.",
                         std::nullopt);
  expected.translocated = true;
  EXPECT_EQ(persistence::stored_status(), expected);
  // Not even id is run, so nothing can be registered or written for a path that will not last.
  EXPECT_TRUE(tools.calls().empty());
  EXPECT_TRUE(service.calls().empty());
  // The name has to match a whole folder, so one that merely ends in AppTranslocation is no sign
  // of translocation.
  EXPECT_FALSE(installation::is_translocated("/Applications/MyAppTranslocation/Kelvane.app/Contents/MacOS/kelvane"));
}

TEST_F(Persistence, NoHelperNoRoad) {
  helper.reset();
  // A live helper does not change the record here: `running` stays false, unlike in the
  // translocated case.
  helper_alive = true;
  EXPECT_FALSE(persistence::ensure_login_item(machine()));
  EXPECT_EQ(persistence::stored_status(),
            record(false, false, false, false, "unknown", "helper binary not found beside the app", std::nullopt));
}

TEST_F(Persistence, WithoutTheServiceOrWithAQuarantineTheLegacyAgentCarriesTheJob) {
  // Variant 0 lacks the service class, variant 1 the job description, and variant 2 has both but
  // is under quarantine for this version.
  for (int variant = 0; variant < 3; ++variant) {
    SCOPED_TRACE(variant);
    // The variant before left a current agent file and a live helper, which would let arming stop
    // early without proving anything.
    fs::remove(legacy_file());
    helper_alive = false;
    const auto description = bundle / "Contents" / "Library" / "LaunchAgents" / "in.kelvane.desktop.agent.plist";
    service.classIsPresent = variant != 0;
    if (variant == 1) fs::remove(description);
    if (variant == 2) {
      // Variant 1 deleted the description, so it is put back to leave the quarantine as the only
      // obstacle.
      write_file(description, "<plist/>");
      persistence::write_sm_quarantine(machine());
    }
    EXPECT_TRUE(persistence::ensure_login_item(machine()));
    const std::string path = fs::canonical(*helper).string();
    EXPECT_EQ(persistence::stored_status(), record(true, true, true, true, "legacy", std::nullopt, path));
    EXPECT_TRUE(persistence::agent_points_at(path, machine()));
    EXPECT_EQ(service.count("register"), 0u);
  }
}

TEST_F(Persistence, ABackgroundItemRunningAtStartRetiresTheLegacyAgentWithoutRegistering) {
  // Status 1 is read as enabled. With a running job and a live helper, the item is confirmed
  // before any registration is tried.
  service.statuses = {1};
  agent_running = helper_alive = true;
  // The content is no valid agent file, which shows that the legacy file is removed whatever it
  // holds.
  write_file(legacy_file(), "old");
  // A quarantine from another version is not in force, but it is still deleted once the item is
  // known to run.
  write_file(quarantine(), R"({"version":"0.1.0"})");
  EXPECT_TRUE(persistence::ensure_login_item(machine()));
  EXPECT_EQ(service.count("register"), 0u);
  EXPECT_FALSE(fs::exists(legacy_file()));
  EXPECT_FALSE(fs::exists(quarantine()));
  EXPECT_EQ(persistence::stored_status(),
            record(true, true, true, true, "enabled", std::nullopt, fs::canonical(*helper).string()));
}

TEST_F(Persistence, AnEnabledItemThatNeverRunsIsQuarantinedAndTheNextStartGoesStraightToLegacy) {
  // The status reads as not registered at first and as enabled after registration.
  // `agent_starts_on_kick` stays false, so no job ever shows a pid and the item is given up for
  // the legacy agent.
  service.statuses = {0, 1};
  EXPECT_TRUE(persistence::ensure_login_item(machine()));
  EXPECT_EQ(service.count("unregister"), 1u);
  EXPECT_EQ(read_file(quarantine()), R"({"reason":"enabled but launchd never ran the job","version":"0.2.16"})");
  // The start succeeded through the legacy agent, yet the record keeps the reason why the
  // background item was dropped.
  EXPECT_EQ(persistence::stored_status(),
            record(true, true, true, true, "legacy", kNeverRan, fs::canonical(*helper).string()));

  EXPECT_TRUE(persistence::ensure_login_item(machine()));
  EXPECT_EQ(service.count("register"), 1u) << "the second start does not register again";
  // The quarantine skips the item this time, so the earlier message is not carried over.
  EXPECT_EQ(persistence::stored_status().lastError, std::nullopt);
}

TEST_F(Persistence, ARegistrationErrorIsDroppedWhenTheItemTurnsEnabled) {
  service.statuses = {0, 1};
  // Registration reports an error, but the status read afterwards says enabled, and the status
  // decides.
  service.registerError = "boom";
  agent_starts_on_kick = true;
  EXPECT_TRUE(persistence::ensure_login_item(machine()));
  EXPECT_EQ(persistence::stored_status(),
            record(true, true, true, true, "enabled", std::nullopt, fs::canonical(*helper).string()));
}

TEST_F(Persistence, AStatusThatIsNeitherEnabledNorPendingLeavesNothingArmed) {
  // Each case gives the status before and after registration. With {0, 3} and an error from the
  // registration, that error is stored; without one, a general text names the status, as in
  // "(status 9)". Where `vanish` is set, the class disappears during registration and the status
  // counts as -1.
  struct Case {
    std::vector<int> statuses;
    std::optional<std::string> register_error;
    bool vanish;
    std::string approval, error;
  } cases[] = {
      {{0, 0}, std::nullopt, false, "not-registered", "SMAppService registration did not take (status 0)"},
      {{0, 3}, "not found", false, "not-found", "not found"},
      {{0, 9}, std::nullopt, false, "unknown", "SMAppService registration did not take (status 9)"},
      {{0, 0}, std::nullopt, true, "unknown", "SMAppService registration did not take (status -1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // A new service for each case starts with its own list of statuses, and the fixture's service
    // is left alone.
    FakeAppService fresh;
    fresh.statuses = c.statuses;
    fresh.registerError = c.register_error;
    if (c.vanish) fresh.afterRegister = [](FakeAppService& s) { s.classIsPresent = false; };
    auto with = machine_on(tools, fresh);
    EXPECT_FALSE(persistence::ensure_login_item(with));
    EXPECT_EQ(persistence::stored_status(),
              record(true, false, false, false, c.approval, c.error, fs::canonical(*helper).string()));
  }
}

TEST_F(Persistence, AwaitingApprovalTheLegacyCoverAnswers) {
  service.statuses = {0, 2};
  // The pending status outranks this error too: the record below holds the approval text instead.
  service.registerError = "Operation not permitted";
  EXPECT_TRUE(persistence::ensure_login_item(machine()));
  const std::string path = fs::canonical(*helper).string();
  EXPECT_EQ(persistence::stored_status(), record(true, true, true, true, "requires-approval", kApproval, path));
  EXPECT_TRUE(fs::exists(legacy_file()));

  // The cover cannot be armed: the answer is false, the record the same but for `running`.
  fs::remove(legacy_file());
  // With no file and no live helper the cover must be armed anew, and the failing bootstrap then
  // prevents it.
  helper_alive = false;
  bootstrap_exit = 5;
  service.statuses = {0, 2};
  FakeAppService again;
  again.statuses = {0, 2};
  auto with = machine_on(tools, again);
  EXPECT_FALSE(persistence::ensure_login_item(with));
  // Installed and current are still true, because the agent file is written before the bootstrap
  // that fails.
  EXPECT_EQ(persistence::stored_status(), record(true, true, true, false, "requires-approval", kApproval, path));
}

TEST_F(Persistence, TheLegacyRoadRecordsAMissingHelperAndAFailedArming) {
  service.classIsPresent = false;
  const std::string path = fs::canonical(*helper).string();
  legacy_starts_helper = false;
  EXPECT_FALSE(persistence::ensure_login_item(machine()));
  // The bootstrap worked but no helper answered, so the text hints at Login Items. The failure
  // below stores launchctl's own message instead.
  EXPECT_EQ(persistence::stored_status(), record(true, true, true, false, "legacy", kNoHelper, path));

  bootstrap_exit = 5;
  EXPECT_FALSE(persistence::ensure_login_item(machine()));
  EXPECT_EQ(persistence::stored_status(),
            record(true, true, true, false, "legacy", "launchctl bootstrap failed: Bootstrap failed: 5: Input/output error",
                   path));
}

// ---- helper_status and install_helper -------------------------------------------------------------

TEST_F(Persistence, CurrentStatusProbesAndReadsApprovalUnlessLegacy) {
  persistence::store_status(record(true, false, false, false, "legacy", "x", "/h"));
  // The service would answer enabled, but a record on the legacy road keeps its approval and its
  // error. Only `running` is refreshed from the probe.
  service.statuses = {1};
  helper_alive = true;
  EXPECT_EQ(persistence::current_status(machine()), record(true, false, false, true, "legacy", "x", "/h"));

  persistence::store_status(record(true, true, true, false, "requires-approval", kApproval, "/h"));
  // The first read finds approval still pending. The second finds the item enabled, which also
  // clears the approval text from the answer.
  service.statuses = {2, 1};
  EXPECT_EQ(persistence::current_status(machine()).approval, "requires-approval");
  EXPECT_EQ(persistence::current_status(machine()), record(true, true, true, true, "enabled", std::nullopt, "/h"));
  EXPECT_EQ(persistence::stored_status().lastError, kApproval) << "the stored record is not changed";
  // The whole text is compared, so the order of the keys counts, and a missing error has to appear
  // as null and not be left out.
  EXPECT_EQ(persistence::current_status(machine()).to_json().dump(),
            R"({"binaryFound":true,"translocated":false,"agentInstalled":true,"agentCurrent":true,"running":true,)"
            R"("approval":"enabled","lastError":null,"helperPath":"/h"})");
}

// ---- approval while the program runs -------------------------------------------------------------

// The start-up run left the legacy cover running while the item awaits approval; then the user
// approves it. The legacy cover's helper holds the lock, and booting its agent out ends it.
class Approved : public Persistence {
 protected:
  void SetUp() override {
    // The base set-up has to run first, since ensure_login_item needs its files and scripted
    // tools.
    Persistence::SetUp();
    service.statuses = {0, 2};
    // Lets a test tell the cover's helper from the item's: after the bootout no helper lives until
    // one of the two jobs starts another.
    bootout_stops_helper = true;
    ASSERT_TRUE(persistence::ensure_login_item(machine()));
    ASSERT_EQ(persistence::stored_status().approval, "requires-approval");
    ASSERT_TRUE(fs::exists(legacy_file()));
    // From here the service reports the item as enabled, which stands for the user's approval.
    service.statuses = {1};
    // Drops the calls and waits of the start-up run, so the tests count only what the hand-over
    // causes.
    tools.clearCalls();
    sleeps.clear();
  }
  std::string path() const { return fs::canonical(*helper).string(); }
};

TEST_F(Approved, TheFirstStatusReadHandsTheJobToTheItemOnceAndTheCoverGoesOnlyAfterItsHelperRuns) {
  EXPECT_EQ(persistence::current_status(machine()).approval, "enabled");
  EXPECT_EQ(persistence::current_status(machine()).approval, "enabled");
  ASSERT_EQ(background.size(), 1u) << "one hand-over however often the page reads";
  EXPECT_TRUE(tools.calls().empty()) << "the read itself waits for nothing";

  // Set before the queued work runs, because the kickstart happens inside it and not in the status
  // reads above.
  agent_starts_on_kick = true;
  run_background();
  const auto calls = launchctl_calls();
  const auto at = [&](const std::string& call) {
    // A call that was not made gives the size of the list, so the second comparison below proves
    // that the kickstart really happened.
    return std::find(calls.begin(), calls.end(), call) - calls.begin();
  };
  // The cover's helper holds the lock, so it has to end before the item's helper is started.
  EXPECT_LT(at("bootout gui/501/in.kelvane.desktop.helper"), at("kickstart gui/501/in.kelvane.desktop.agent"));
  EXPECT_LT(at("kickstart gui/501/in.kelvane.desktop.agent"), static_cast<std::ptrdiff_t>(calls.size()));
  EXPECT_TRUE(helper_alive);
  EXPECT_FALSE(fs::exists(legacy_file()));
  EXPECT_EQ(persistence::stored_status(), record(true, true, true, true, "enabled", std::nullopt, path()));

  // The record now says enabled and no longer awaits approval, so a further read queues nothing.
  EXPECT_EQ(persistence::current_status(machine()).approval, "enabled");
  EXPECT_TRUE(background.empty()) << "nothing left to hand over";
}

TEST_F(Approved, AnItemLaunchdNeverRunsIsQuarantinedAndTheCoverComesBack) {
  persistence::current_status(machine());
  ASSERT_EQ(background.size(), 1u);
  // The kickstart starts nothing here, so the bootout leaves no helper at all until the cover is
  // armed again.
  run_background();
  // All 25 waits belong to the item. The cover's bootstrap brings a helper up at once and adds
  // none.
  EXPECT_EQ(sleeps.size(), 25u) << "the item's helper was waited for";
  EXPECT_TRUE(helper_alive) << "the cover runs a helper again";
  EXPECT_TRUE(persistence::agent_points_at(path(), machine()));
  EXPECT_EQ(service.count("unregister"), 1u);
  EXPECT_TRUE(persistence::quarantine_in_force(machine()));
  EXPECT_EQ(persistence::stored_status(), record(true, true, true, true, "legacy", kNeverRan, path()));
}

TEST_F(Approved, WhenNoLaunchdJobRunsAHelperItIsStartedDirectly) {
  const auto marker = dir.path() / "started";
  // The direct start makes a real process and does not go through the scripted tools, so the
  // helper leaves a file as proof that it ran.
  make_executable(*helper, "#!/bin/sh\necho started > '" + marker.string() + "'\n");
  // Neither job can bring a helper up now: the item does not start on a kickstart, and a bootstrap
  // of the cover has no effect on the probe.
  legacy_starts_helper = false;
  persistence::current_status(machine());
  ASSERT_EQ(background.size(), 1u);
  run_background();
  EXPECT_EQ(persistence::stored_status().lastError, kNoHelper);
  // The wait uses the real clock, as the started shell runs on its own. It ends as soon as the
  // marker exists, so 20 seconds is only a limit.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!fs::exists(marker) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(fs::exists(marker));
}

TEST_F(Approved, ASettledRoadIsNotHandedOverAgain) {
  persistence::current_status(machine());
  ASSERT_EQ(background.size(), 1u);
  // A repair settled the road before the hand-over ran.
  persistence::store_status(record(true, true, true, true, "enabled", std::nullopt, path()));
  run_background();
  // The queued work looks at the stored record again before acting, so it leaves both launchd and
  // the legacy file alone.
  EXPECT_TRUE(tools.calls().empty());
  EXPECT_TRUE(fs::exists(legacy_file()));
}

TEST_F(Persistence, InstallHelperStartsTheHelperDirectlyWhenNoRoadArms) {
  const auto marker = dir.path() / "started";
  // The script writes its argument count, which shows both that it ran and how it was called.
  helper = make_executable(dir.path() / "bin" / "kelvane-helper", "#!/bin/sh\necho $# > '" + marker.string() + "'\n");
  // A translocated path makes ensure_login_item refuse every road, which leaves the direct start.
  // The helper lies elsewhere and can still be found.
  exe = "/x/AppTranslocation/y/Kelvane.app/Contents/MacOS/kelvane";
  auto status = persistence::install_helper(machine());
  // The probe never sees a helper, since `helper_alive` stays false, so all ten checks of 200 ms
  // are used before the status comes back.
  EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(10, 200ms));
  EXPECT_TRUE(status.translocated);
  // The shell makes the file before it writes the line: wait for the line itself.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (read_file(marker).empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(read_file(marker), "0\n") << "started without arguments";
}

TEST_F(Persistence, StartupRefreshesAfterAnUpdateThenEnsuresThenStartsDirectlyOnFalse) {
  std::vector<std::string> order;
  // With no helper, ensure_login_item answers false and the direct start has no file to run, so
  // the test leaves no process behind.
  helper.reset();
  persistence::startup(true, [&] { order.push_back("refresh"); }, machine());
  EXPECT_EQ(order, std::vector<std::string>{"refresh"});
  EXPECT_EQ(persistence::stored_status().lastError, "helper binary not found beside the app");
  order.clear();
  // Without an update the refresh must not run at all.
  persistence::startup(false, [&] { order.push_back("refresh"); }, machine());
  EXPECT_TRUE(order.empty());
}

// ---- direct start ---------------------------------------------------------------------------------

// The state letter of /proc/<pid>/stat, or nothing once the process is gone entirely.
std::optional<char> process_state(pid_t pid) {
  // The file disappears when the process is gone and its parent has collected it, so a failed read
  // gives the empty answer.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The program name stands in parentheses and may itself hold spaces or a closing one, so the
  // last one is sought. In "7 (x) y) Z 1" it is at index 7, and the state letter Z follows at
  // index 9.
  const auto close = line.rfind(')');
  // A line too short to hold a state letter gives no answer instead of a read past its end.
  if (close == std::string::npos || close + 2 >= line.size()) return std::nullopt;
  return line[close + 2];
}

TEST(SpawnHelper, AnEndedHelperIsReapedNotLeftAsAZombie) {
  testsupport::TempDir dir;
  const auto exe = make_executable(dir.path() / "kelvane-helper");
  const auto pid = persistence::spawn_helper_at(exe);
  ASSERT_TRUE(pid);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::optional<char> state = process_state(*pid);
  // An ended process stays listed with state Z until its parent collects it, so waiting for an
  // empty answer proves the reaping and not merely the exit.
  while (state && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    state = process_state(*pid);
  }
  // The message is built only when the check fails, and then `state` holds a value, so reading it
  // here is valid.
  EXPECT_FALSE(state) << "the helper's process is still listed, state " << *state;
}

TEST(SpawnHelper, AMissingExecutableIsReportedNotStarted) {
  testsupport::TempDir dir;
  // The failed start has to reach the caller as an error, and not as the pid of a process that
  // never became the helper.
  EXPECT_FALSE(persistence::spawn_helper_at(dir.path() / "absent"));
}

}  // namespace
