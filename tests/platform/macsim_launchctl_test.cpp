// The launchctl stand-in: calls are recorded, bootout removes the job and ends its process as
// launchd does, and a recorded pid that now names another process is never signalled.
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/json.h"
#include "platform/macsim/launchd.h"
#include "platform/macsim/layout.h"
#include "tests/platform/macsim_fixture.h"

namespace {

using macsimtest::eventually;

// Runs the macsim-launchctl binary as a separate process and checks what it leaves behind. A test
// saves a job record straight into the store under the fixture's root, in domain gui/0, usually
// with the identity that observeProcess reads from a spawned program. The tool then works on that
// same root, and the test looks at the store, the call log and the fate of the process. The
// process has to be spawned before its job is saved, since the record holds its pid, start ticks
// and executable.
class LaunchctlTest : public macsimtest::SimulatedMac {
 protected:
  void addJob(const std::string& label, std::optional<macsim::JobProcess> process, std::uint32_t exitTimeout = 20) {
    macsim::LaunchdJob job;
    job.label = label;
    job.process = process;
    job.exitTimeoutSeconds = exitTimeout;
    ASSERT_TRUE(jobs.save("gui/0", job));
  }

  bool hasJob(const std::string& label) {
    // The outer result tells whether the load worked, the inner one whether a job was found; false
    // covers both an absent job and a failed load.
    auto job = jobs.load(macsim::ServiceTarget{"gui/0", label});
    return job && job->has_value();
  }

  std::vector<json::Value> calls() {
    std::ifstream in(macsim::launchctlCallLog(root()));
    std::vector<json::Value> out;
    // The log holds one JSON object per line, in call order; only its arguments are kept. A log
    // that does not exist gives an empty list.
    for (std::string line; std::getline(in, line);) out.push_back(json::parse_strict(line)->at("arguments"));
    return out;
  }

  macsim::LaunchdJobs jobs{root()};
};

TEST_F(LaunchctlTest, BootoutRemovesTheJobAndEndsItsProcessWithSigterm) {
  const pid_t pid = spawn(macsimtest::binary("macsim-testapp"));
  addJob("in.kelvane.desktop.helper", macsim::observeProcess(pid));

  auto run = runTool("macsim-launchctl", {"bootout", "gui/0/in.kelvane.desktop.helper"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(hasJob("in.kelvane.desktop.helper"));
  const int status = reap(pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_EQ(calls(), (std::vector<json::Value>{json::Value{"bootout", "gui/0/in.kelvane.desktop.helper"}}));
}

TEST_F(LaunchctlTest, AProcessThatIgnoresSigtermIsKilledAfterTheExitTimeout) {
  const pid_t pid = spawn(macsimtest::binary("macsim-testapp"), {"--ignore-sigterm"});
  ASSERT_TRUE(eventually([&] {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    // SigIgn is a hexadecimal mask in which signal n has bit n - 1, so SIGTERM (15) is bit 14,
    // 0x4000. Without this wait the SIGTERM could arrive before the program ignores it, and the
    // test would see the wrong signal.
    for (std::string line; std::getline(status, line);)
      if (line.rfind("SigIgn:", 0) == 0) return ((std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1u) != 0;
    return false;
  }));
  // A timeout of zero lets SIGKILL follow without the 20 seconds that addJob sets by default.
  addJob("in.kelvane.desktop.agent", macsim::observeProcess(pid), /*exitTimeout=*/0);

  auto run = runTool("macsim-launchctl", {"bootout", "gui/0/in.kelvane.desktop.agent"});
  EXPECT_EQ(run.status, 0) << run.err;
  const int status = reap(pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST_F(LaunchctlTest, ARecordedPidNowNamingAnotherProcessIsLeftAlone) {
  const pid_t pid = spawn(macsimtest::binary("macsim-testapp"));
  auto recorded = macsim::observeProcess(pid);
  ASSERT_TRUE(recorded);
  // Pid and executable are right and only the start ticks are off by one, so the start time alone
  // must tell the two processes apart.
  addJob("in.kelvane.desktop.helper", macsim::JobProcess{pid, recorded->startTicks + 1, recorded->executable});
  auto run = runTool("macsim-launchctl", {"bootout", "gui/0/in.kelvane.desktop.helper"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(hasJob("in.kelvane.desktop.helper"));
  EXPECT_TRUE(alive(pid));
}

TEST_F(LaunchctlTest, AJobWhoseExecutableWasMovedIsStillItsJob) {
  // An update exchanges the bundle under a running job: /proc then names the moved file.
  const pid_t pid = spawn(macsimtest::binary("macsim-testapp"));
  auto recorded = macsim::observeProcess(pid);
  ASSERT_TRUE(recorded);
  // The reverse of the test above: the start ticks match and only the path differs, which must not
  // protect the process.
  addJob("in.kelvane.desktop.helper", macsim::JobProcess{pid, recorded->startTicks, "/Applications/Old.app/Contents/MacOS/x"});
  auto run = runTool("macsim-launchctl", {"bootout", "gui/0/in.kelvane.desktop.helper"});
  EXPECT_EQ(run.status, 0) << run.err;
  // Polls for at most 2 seconds, 100 rounds of 20 ms.
  for (int i = 0; i < 100 && alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(alive(pid));
}

TEST_F(LaunchctlTest, RefusalsAreReportedAndStillRecorded) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string error;
  };
  // Status 3 is for a well-formed target without a job; 64 is for arguments that cannot be
  // understood, such as a domain that is not a number or a label with slashes in it.
  const std::vector<Case> cases = {
      {{"bootout", "gui/0/in.kelvane.desktop.helper"}, 3, "Boot-out failed: 3: No such process\n"},
      {{"bootout", "gui/x/in.kelvane.desktop.helper"}, 64, "Unrecognized target specifier: gui/x/in.kelvane.desktop.helper\n"},
      {{"bootout", "gui/0/../../etc"}, 64, "Unrecognized target specifier: gui/0/../../etc\n"},
      {{"frobnicate"}, 64, "Unrecognized subcommand: frobnicate\n"},
  };
  for (const auto& c : cases) {
    auto run = runTool("macsim-launchctl", c.args);
    EXPECT_EQ(run.status, c.status) << c.args[0];
    EXPECT_EQ(run.err, c.error);
  }
  EXPECT_EQ(calls().size(), cases.size());
}

}  // namespace
