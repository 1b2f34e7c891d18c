// The Permissions screen in the real window: the six supported browsers with the Automation states
// the real helper reports for the simulated Mac, and a browser refusing Automation turning red.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "program.h"
#include "test_support.h"

namespace {

using e2e::Json;
using e2e::Program;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class PermissionsE2E : public testing::Test {
 protected:
  // The six supported browsers installed on the simulated Mac, none of them running.
  void SetUp() override {
    fs::create_directories(home());
    ctl({"install-tools"});
    for (const auto& [bundle, id] : kBrowsers) ctl({"make-app", bundle, "--id", id, "--scheme", "https"});
  }
  void TearDown() override {
    if (chrome_started_) ctl({"stop", "com.google.Chrome", "--kill"});
  }

  static constexpr std::pair<const char*, const char*> kBrowsers[] = {
      {"Safari.app", "com.apple.Safari"},          {"Google Chrome.app", "com.google.Chrome"},
      {"Arc.app", "company.thebrowser.Browser"},   {"Microsoft Edge.app", "com.microsoft.edgemac"},
      {"Brave Browser.app", "com.brave.Browser"}, {"Opera.app", "com.operasoftware.Opera"},
  };

  fs::path home() const { return tmp.path() / "home"; }
  fs::path root() const { return tmp.path() / "mac"; }
  fs::path support() const { return home() / "Library/Application Support/in.kelvane.desktop"; }

  // macsimctl on this test's simulated Mac; its standard output without the final newline.
  std::string ctl(std::vector<std::string> args) {
    const std::string what = args.empty() ? std::string() : args[0];
    auto [text, status] = e2e::macsimctl(root(), std::move(args), tmp.path() / "ctl.out");
    EXPECT_EQ(status, 0) << what;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  // The workspace of a returning user signed in through the page's test handle, on Permissions.
  void open_permissions(Program& app) {
    app.wait_rendered();
    app.wait_helper_projecting(support());
    // A returning installation: the next load shows sign-in instead of onboarding. The tutorial
    // counts as seen (its frame is on the product's web site, which tests never reach).
    app.eval(R"JS(localStorage.setItem('kelvane.onboarding.v2', JSON.stringify({ state: { submitted: true }, version: 0 }));
                  localStorage.setItem('kelvane.tuto.home.v1', '1');
                  setTimeout(() => location.reload(), 0);)JS");
    app.poll_until([&] { return heading(app) == "Welcome back"; }, 60s, "the sign-in screen never showed");
    app.eval("window.__KELVANE_TEST__.stores.auth.setState({ user: { id: 'user-a', email: 'a@example.com' } })");
    app.poll_until([&] { return app.eval("return !!document.querySelector('nav[aria-label=Sidebar]')") == true; }, 30s,
                   "the workspace never showed");
    app.eval("location.hash = '#/permissions'");
    app.poll_until([&] { return heading(app) == "Browser permissions"; }, 30s, "Permissions never showed");
  }

  static Json heading(Program& app) { return app.eval("return document.querySelector('h1')?.textContent ?? null"); }
  // Each browser row: [name, status].
  static Json rows(Program& app) {
    return app.eval(R"JS(return [...document.querySelectorAll('ul[aria-label=Browsers] > li')]
                           .map((li) => [li.querySelector('p').textContent, li.dataset.status]);)JS");
  }

  testsupport::TempDir tmp;
  testsupport::TempDir out;
  bool chrome_started_ = false;
};

TEST_F(PermissionsE2E, ListsTheSixBrowsersAndTurnsADeniedOneRed) {
  Program app(Program::Options{home(), true, out.path(), "kelvane"},
              Program::Launch{std::nullopt, {"KELVANE_MAC_ROOT=" + root().string()}});
  open_permissions(app);

  // No browser runs yet: the helper reports each as not running.
  const Json all_waiting = Json::array({Json::array({"Safari", "not-running"}), Json::array({"Google Chrome", "not-running"}),
                                        Json::array({"Arc", "not-running"}), Json::array({"Microsoft Edge", "not-running"}),
                                        Json::array({"Brave", "not-running"}), Json::array({"Opera", "not-running"})});
  Json shown;
  try {
    app.poll_until([&] { return (shown = rows(app)) == all_waiting; }, 30s, "the six browsers never showed as not running");
  } catch (const std::exception&) {
    FAIL() << "rows: " << shown << "\nscreen: " << app.eval("return document.querySelector('main')?.innerText ?? null")
           << "\ncommand: " << app.eval("try { return await window.__KELVANE__.invoke('automation_status', {}); } catch (e) { return 'rejected: ' + String(e); }")
           << "\nAutomationStatus.json: " << e2e::read_file(support() / "AutomationStatus.json");
  }
  EXPECT_EQ(app.eval("return document.body.textContent.includes('Open Google Chrome once so macOS can report its status.')"), true);
  EXPECT_EQ(app.eval("return document.querySelector('[role=alert]')?.textContent ?? null"), nullptr);

  // Chrome starts and the user refuses it Automation: the helper's next report turns its row red.
  ctl({"start", "com.google.Chrome"});
  chrome_started_ = true;
  ctl({"automation", "deny", "com.google.Chrome"});
  app.poll_until([&] { return e2e::read_json(support() / "AutomationStatus.json")["com.google.Chrome"] == "denied"; }, 30s,
                 "the helper never reported Chrome denied");
  app.poll_until([&] { return rows(app)[1] == Json::array({"Google Chrome", "denied"}); }, 30s, "Chrome's row never turned denied");
  EXPECT_EQ(app.eval("return getComputedStyle(document.querySelectorAll('ul[aria-label=Browsers] > li')[1]).borderTopColor"),
            "rgb(200, 64, 47)");
  const Json alert = app.eval("return document.querySelector('[role=alert]')?.textContent ?? ''");
  EXPECT_NE(alert.get<std::string>().find("A browser is blocked entirely"), std::string::npos) << alert;
  EXPECT_EQ(app.eval("return window.__KELVANE_TEST__.consoleErrors"), Json::array());
}

}  // namespace
