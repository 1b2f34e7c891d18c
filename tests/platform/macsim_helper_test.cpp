// The real helper inside a simulated Mac set up with the control tool: the helper runs from its
// bundle and reads its version from it, and a fake application and a fake browser started beside
// it are seen through the platform interfaces, the helper among them.
#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/json.h"
#include "platform/macsim/stand_ins.h"
#include "platform/run_loop.h"
#include "tests/platform/macsim_fixture.h"

namespace {

namespace fs = std::filesystem;
using macsimtest::eventually;

// The test builds a whole scene with macsimctl, starts the real helper from a bundle, and then
// looks at the same simulated Mac from its own process through the platform interfaces. The helper
// and the test do not talk directly: the test learns that the helper is up from the health file it
// writes below HOME, which the fixture points at a temporary folder. The bundles must exist before
// anything is started by id, and the helper must have reported before the applications are added
// beside it.
class HelperInSimulatedMac : public macsimtest::SimulatedMac {
 protected:
  // Drops one trailing newline, so that a printed path can be used as a path and a printed pid as
  // a number.
  std::string ctl(const std::vector<std::string>& args) {
    auto run = runTool("macsimctl", args);
    EXPECT_EQ(run.status, 0) << args[0] << ": " << run.err;
    if (!run.out.empty() && run.out.back() == '\n') run.out.pop_back();
    return run.out;
  }

  // A file that is missing, empty or only partly written does not parse and gives nullopt, so
  // callers can poll this while the helper starts.
  std::optional<json::Value> health() {
    const char* home = std::getenv("HOME");
    std::ifstream in(fs::path(home) / "Library" / "Application Support" / "in.kelvane.desktop" / "HelperHealth.json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto parsed = json::parse_strict(text);
    return parsed ? std::optional<json::Value>(*parsed) : std::nullopt;
  }
};

TEST_F(HelperInSimulatedMac, AppsAndBrowserStartedBesideTheHelperAreSeenThroughTheInterfaces) {
  ctl({"install-tools"});
  const fs::path app = ctl({"make-app", "Kelvane.app", "--id", "in.kelvane.desktop"});
  // The helper's bundle lies inside Kelvane.app, and --exe puts the real helper in it instead of
  // the test application.
  const fs::path helperBundle =
      ctl({"make-app", "KelvaneHelper.app", "--id", "in.kelvane.desktop.helper", "--version", "9.9.9", "--folder",
           (fs::path(app) / "Contents" / "Resources").string(), "--exe", macsimtest::binary("kelvane-helper").string()});
  ctl({"make-app", "Blocked.app", "--id", "com.example.blocked"});
  ctl({"make-app", "Google Chrome.app", "--id", "com.google.Chrome", "--scheme", "http", "--scheme", "https"});

  const pid_t helper = spawn(executableOf(helperBundle));
  ASSERT_TRUE(eventually([&] {
    auto h = health();
    // Comparing the pid ties the file to the process just spawned.
    return h && h->value("pid", 0) == helper;
  }));
  EXPECT_EQ(health()->at("version"), "9.9.9") << "the helper reads its version from its own bundle";

  const pid_t blocked = static_cast<pid_t>(std::stol(ctl({"start", "com.example.blocked"})));
  adopt(blocked);
  const pid_t chrome = static_cast<pid_t>(std::stol(ctl({"start", "com.google.Chrome"})));
  adopt(chrome);
  ctl({"front", "com.google.Chrome"});
  ctl({"tab", "set", "com.google.Chrome", "https://www.blocked.test/x"});
  ctl({"automation", "grant", "com.google.Chrome"});

  auto loop = platform::makePollRunLoop();
  // Created only after everything was started, so the workspace must find applications that
  // already run and cannot rely on seeing them launch.
  auto workspace = macsim::makeWorkspace(*loop);
  std::map<std::string, pid_t> seen;
  // An application without an identifier would appear under the empty key and break the comparison
  // below. Kelvane.app was made but never started, so it must not appear.
  for (const auto& a : workspace->runningApplications())
    seen[a->bundleIdentifier().value_or("")] = a->processIdentifier();
  EXPECT_EQ(seen, (std::map<std::string, pid_t>{{"in.kelvane.desktop.helper", helper},
                                                {"com.example.blocked", blocked},
                                                {"com.google.Chrome", chrome}}));
  ASSERT_NE(workspace->frontmostApplication(), nullptr);
  EXPECT_EQ(workspace->frontmostApplication()->processIdentifier(), chrome);

  // Consent was granted above, so no prompt answer is needed.
  auto read = macsim::makeAppleScript()->execute(
      "tell application \"Google Chrome\"\n"
      "  if (count windows) is 0 then return missing value\n"
      "  set w to front window\n"
      "  set t to active tab of w\n"
      "  return {(id of w as text), (id of t as text), URL of t}\n"
      "end tell");
  ASSERT_TRUE(read) << read.error().describe();
  // List items count from 1, so item 3 is the URL, after the window id and the tab id.
  EXPECT_EQ(read->item(3)->stringValue(), "https://www.blocked.test/x");
  EXPECT_EQ(macsim::makeAutomationPermission()->determinePermission("com.google.Chrome"), 0);

  // alive() counts a zombie as ended, so a helper that crashed but was not yet reaped fails here.
  EXPECT_TRUE(alive(helper)) << "the helper keeps running beside them";
}

}  // namespace
