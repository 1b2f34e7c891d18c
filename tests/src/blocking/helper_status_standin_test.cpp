// The browser read-back against the simulated Mac's own `mdfind` and `open`, run by the real tool
// runner: which supported browsers are installed comes from bundles on disk, and the settings pane
// lands in the simulated Mac's record of opened panes.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "apps_fixture.h"
#include "blocking/helper_status.h"

namespace fs = std::filesystem;

namespace {

class BrowserStandinTest : public appsfixture::SimulatedMac {
 protected:
  void SetUp() override {
    SimulatedMac::SetUp();
    for (const char* tool : {"mdfind", "open"}) {
      fs::path to = platform::macPath("/usr/bin") / tool;
      fs::copy_file(fs::path(KELVANE_BINARY_DIR) / "bin" / tool, to, fs::copy_options::overwrite_existing);
    }
  }
};

TEST_F(BrowserStandinTest, InstalledBrowsersComeFromTheBundlesOnDisk) {
  bundle(applications(), "Safari.app", "com.apple.Safari");
  bundle(homeApplications(), "Google Chrome.app", "com.google.Chrome", /*binary_plist=*/true);
  bundle(applications() / "Browsers", "Brave Browser.app", "com.brave.Browser");
  // Not found: a bundle inside another bundle, a bundle without Info.plist, an identifier that
  // differs in case, and a folder that is no bundle.
  bundle(applications() / "Tools.app" / "Contents" / "Helpers", "Opera.app", "com.operasoftware.Opera");
  bundle(applications(), "Microsoft Edge.app", std::nullopt);
  bundle(systemApplications(), "Arc.app", "Company.TheBrowser.Browser");
  fs::create_directories(applications() / "Opera");
  appsfixture::spit(home_.path() / "Library/Application Support/in.kelvane.desktop/AutomationStatus.json",
                    R"({"com.apple.Safari":"granted","com.brave.Browser":"denied","com.google.Chrome":"undetermined"})");

  std::vector<std::string> got;
  for (const auto& p : blocking::automation_status()) got.push_back(p.name + "=" + p.status);
  EXPECT_EQ(got, (std::vector<std::string>{"Safari=granted", "Google Chrome=undetermined", "Brave=denied"}));

  auto out = platform::systemTool().run("mdfind", {"kMDItemCFBundleIdentifier == 'com.apple.Safari'"});
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->out, "/Applications/Safari.app\n");
  EXPECT_TRUE(out->succeeded());

  auto other = platform::systemTool().run("mdfind", {"kMDItemDisplayName == 'Safari'"});
  ASSERT_TRUE(other.has_value()) << other.error();
  EXPECT_EQ(other->exitCode, 1);
  EXPECT_EQ(other->out, "");
}

TEST_F(BrowserStandinTest, SettingsPaneIsRecorded) {
  const fs::path record = platform::macPath("/var/log/opened-settings.log");
  ASSERT_TRUE(blocking::open_automation_settings().has_value());
  // The tool runs on its own; give it a bounded while to write its line.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (appsfixture::slurp(record).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(appsfixture::slurp(record),
            "x-apple.systempreferences:com.apple.preference.security?Privacy_Automation\n");

  auto link = platform::systemTool().run("/usr/bin/open", {"https://example.com/"});
  ASSERT_TRUE(link.has_value()) << link.error();
  EXPECT_EQ(link->exitCode, 1) << "links are not this stand-in's business";
}

}  // namespace
