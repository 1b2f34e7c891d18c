// The control tool drives the simulated Mac the way tests and demos do: it makes a bundle the
// workspace recognises, starts, fronts and stops it, edits a browser's tabs and consent, and
// installs the stand-in tools under their macOS names.
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/macsim/browser_state.h"
#include "platform/macsim/consent.h"
#include "platform/macsim/frontmost.h"
#include "platform/macsim/info_plist.h"
#include "platform/macsim/process_table.h"
#include "tests/platform/macsim_fixture.h"

namespace {

namespace fs = std::filesystem;

// Each test runs the built macsimctl as a real process and checks its work mostly through macsim's
// own readers, not just the tool's output. Commands that must succeed go through ok(), which hands
// back their standard output; where the error text or another exit status matters, the test calls
// runTool itself. The tool keeps its state under the fixture's root, so later commands build on
// earlier ones and their order matters. Applications it starts are not children of the test, so a
// pid is read from the output and adopted to be ended at teardown.
class ControlToolTest : public macsimtest::SimulatedMac {
 protected:
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value: after a failed
  // command the test goes on with whatever was printed. The list must not be empty, since args[0]
  // names the command in the message.
  std::string ok(const std::vector<std::string>& args) {
    auto run = runTool("macsimctl", args);
    EXPECT_EQ(run.status, 0) << args[0] << ": " << run.err;
    return run.out;
  }
  // stol stops at the first character that is no digit, so "1234\n" gives 1234. Output without a
  // leading number throws, which fails the test.
  static pid_t pidOf(const std::string& line) { return static_cast<pid_t>(std::stol(line)); }
};

TEST_F(ControlToolTest, MakesStartsFrontsAndStopsAnApplication) {
  const auto made = ok({"make-app", "Google Chrome.app", "--id", "com.google.Chrome", "--scheme", "https"});
  const fs::path bundle = applications() / "Google Chrome.app";
  EXPECT_EQ(made, bundle.string() + "\n");
  // Linux resolves /proc/<pid>/exe through symlinks, so a process started from a link would show a
  // path outside the bundle.
  EXPECT_FALSE(fs::is_symlink(bundle / "Contents" / "MacOS" / "Google Chrome")) << "must be a copy";
  auto info = macsim::readBundleInfo(bundle);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->identifier, "com.google.Chrome");
  EXPECT_EQ(info->urlSchemes, std::vector<std::string>{"https"});

  const pid_t pid = pidOf(ok({"start", "com.google.Chrome"}));
  // Done right after the start, while the pid surely still belongs to this process, so that it is
  // ended even if a later assertion leaves the test.
  adopt(pid);
  macsim::ProcessTable table;
  table.refresh();
  ASSERT_NE(table.find(pid), nullptr);
  EXPECT_EQ(table.find(pid)->bundleIdentifier(), "com.google.Chrome");
  EXPECT_EQ(ok({"apps"}), std::to_string(pid) + "\tcom.google.Chrome\tGoogle Chrome\t" +
                              fs::canonical(bundle).string() + "\n");

  ok({"front", "com.google.Chrome"});
  EXPECT_EQ(*macsim::readFrontmostPid(root()), pid);
  EXPECT_EQ(ok({"front"}), std::to_string(pid) + "\n");
  ok({"front", "none"});
  // The result is nested: the outer level says whether reading worked, the inner one is empty when
  // no application is in front.
  EXPECT_EQ(*macsim::readFrontmostPid(root()), std::nullopt);
  // The test's own pid belongs to a live process, so this fails for not being an application and
  // not for a dead pid.
  EXPECT_EQ(runTool("macsimctl", {"front", std::to_string(::getpid())}).status, 1) << "the test is no application";

  EXPECT_EQ(ok({"stop", "Google Chrome.app"}), std::to_string(pid) + "\n");
  // The table is not refreshed after the stop, so the entry has to report the end by itself.
  EXPECT_TRUE(table.find(pid)->isTerminated());
}

TEST_F(ControlToolTest, AnApplicationThatEndsAsItStartsIsNotCalledAStranger) {
  // Natter quit by the helper the moment it starts: an application of the folder all the same.
  ok({"make-app", "Natter.app", "--id", "com.example.natter"});
  const fs::path exe = applications() / "Natter.app" / "Contents" / "MacOS" / "Natter";
  fs::remove(exe);
  {
    std::ofstream script(exe);
    // $$ is the shell's own pid, so the script kills itself as its first act.
    script << "#!/bin/sh\nkill -9 $$\n";
  }
  // A file written through ofstream has no execute permission, and without it the script could not
  // be started.
  fs::permissions(exe, fs::perms::owner_all);
  // Whether the process is already gone when the tool looks at it is a race, so one run could pass
  // by luck.
  for (int i = 0; i < 5; ++i) {
    auto run = runTool("macsimctl", {"start", "com.example.natter"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.find("not inside an application folder"), std::string::npos) << run.err;
  }
  // One running outside every application folder is still told so.
  ok({"make-app", "Other.app", "--id", "com.example.other"});
  const fs::path elsewhere = root() / "Shared" / "Other.app";
  fs::create_directories(elsewhere.parent_path());
  fs::copy(applications() / "Other.app", elsewhere, fs::copy_options::recursive);
  auto run = runTool("macsimctl", {"start", elsewhere.string()});
  EXPECT_EQ(run.status, 0) << run.err;
  adopt(pidOf(run.out));
  EXPECT_NE(run.err.find("is not inside an application folder"), std::string::npos) << run.err;
}

TEST_F(ControlToolTest, SetsAndReadsTabsAndConsent) {
  ok({"tab", "set", "com.apple.Safari", "https://a.test/"});
  // The quotes in the URL must survive both the state file and the printed line.
  ok({"tab", "set", "com.apple.Safari", "https://b.test/\"x\"", "--new-tab"});
  EXPECT_EQ(ok({"tab", "get", "com.apple.Safari"}), "https://b.test/\"x\"\n");
  ok({"tab", "set", "com.apple.Safari", "https://c.test/", "--new-window"});
  ok({"tab", "set", "com.apple.Safari", "https://d.test/"});
  auto state = macsim::loadBrowserState(root(), "com.apple.Safari");
  ASSERT_TRUE(state);
  ASSERT_EQ(state->windows.size(), 2u);
  // The tab from --new-window is the third one made and has id 3. Setting a URL without a flag
  // changes the front window's active tab in place, so d.test replaces c.test under the same id.
  EXPECT_EQ(state->windows[0].tabs, (std::vector<macsim::BrowserTab>{{3, "https://d.test/"}}));
  // The older window moved behind the new one. Its active tab is position 2 counted from 1, which
  // is tabs[1] below.
  EXPECT_EQ(state->windows[1].activeTab, 2u);
  EXPECT_EQ(state->windows[1].tabs[1].url, "https://b.test/\"x\"");

  ok({"automation", "deny", "com.apple.Safari"});
  ok({"automation", "answer", "com.google.Chrome", "grant"});
  auto consent = macsim::loadConsent(root());
  ASSERT_TRUE(consent);
  EXPECT_EQ(consent->consentFor("com.apple.Safari"), macsim::Consent::Denied);
  // "answer" only stores what a later prompt will reply; consent itself stays undetermined until a
  // script asks.
  EXPECT_EQ(consent->consentFor("com.google.Chrome"), macsim::Consent::Undetermined);
  EXPECT_EQ(consent->promptAnswerFor("com.google.Chrome"), macsim::Consent::Granted);
  ok({"automation", "reset", "com.apple.Safari"});
  EXPECT_EQ(macsim::loadConsent(root())->consentFor("com.apple.Safari"), macsim::Consent::Undetermined);

  // A bundle id with a slash is refused with status 2, while naming a pid that is no application
  // gives 1.
  EXPECT_EQ(runTool("macsimctl", {"tab", "set", "../../etc/passwd", "x"}).status, 2);
  EXPECT_EQ(runTool("macsimctl", {"automation", "grant", "a/b"}).status, 2);
}

TEST_F(ControlToolTest, InstallsTheStandInToolsUnderTheirMacNames) {
  ok({"install-tools"});
  const auto launchctl = root() / "bin" / "launchctl";
  ASSERT_TRUE(fs::is_regular_file(launchctl));
  EXPECT_NE(fs::status(launchctl).permissions() & fs::perms::owner_exec, fs::perms::none);
}

}  // namespace
