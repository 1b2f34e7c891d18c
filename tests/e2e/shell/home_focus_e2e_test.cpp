// Home in the real window, signed in against the local cloud service, on a simulated Mac with one
// application: a block list made in the editor from the installed-application scan, and a focus
// started from the "Lock in" dialog. The real helper acknowledges it, Home shows the running owner,
// and the application launched during the focus is force-quit. Driven through the page's own
// controls, found by their visible text.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "cloud_service.h"
#include "program.h"
#include "test_support.h"

namespace {

using e2e::Json;
using e2e::Program;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kEmail = "ada@example.com";
constexpr const char* kPassword = "pw-12345678";

// The JavaScript that clicks the first enabled element of `selector` whose text is `text` (trimmed),
// or names it by aria-label; fails when there is none.
std::string click(const std::string& selector, const std::string& text) {
  const std::string t = Json(text).dump();
  return "const e = [...document.querySelectorAll(" + Json(selector).dump() +
         ")].find((x) => !x.disabled && (x.textContent.trim() === " + t + " || x.getAttribute('aria-label') === " + t +
         ")); if (!e) throw new Error('nothing to click: ' + " + t + "); e.click(); return true;";
}

// Types into an input found by its aria-label, as React sees typing.
std::string type(const std::string& label, const std::string& value) {
  return "const i = document.querySelector('input[aria-label=" + Json(label).dump() +
         "]'); if (!i) throw new Error('no field " + label +
         "'); const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set; set.call(i, " +
         Json(value).dump() + "); i.dispatchEvent(new Event('input', { bubbles: true })); return true;";
}

class HomeFocusE2E : public testing::Test {
 protected:
  void SetUp() override {
    kelvane_cloud::Options o;
    o.state_dir = tmp.path() / "cloud";
    o.fast_password_hashing = true;
    auto started = kelvane_cloud::Service::start(std::move(o));
    ASSERT_TRUE(started.has_value()) << started.error();
    svc = std::move(*started);
    ASSERT_TRUE(svc->seed_user(kEmail, kPassword).has_value());
    fs::create_directories(support());
    std::ofstream(support() / "Settings.json")
        << Json{{"cloudBaseUrl", svc->base_url()}, {"cloudRootCertificate", svc->ca_certificate().string()}}.dump();
  }
  fs::path home() const { return tmp.path() / "home"; }
  fs::path root() const { return tmp.path() / "mac"; }
  fs::path support() const { return home() / "Library/Application Support/in.kelvane.desktop"; }
  std::pair<std::string, int> ctl(std::vector<std::string> args) {
    return e2e::macsimctl(root(), std::move(args), tmp.path() / "ctl.out");
  }
  static bool shows(Program& app, const std::string& text) {
    return app.eval("return document.body.textContent.includes(" + Json(text).dump() + ")") == true;
  }

  testsupport::TempDir tmp;
  testsupport::TempDir out;
  std::unique_ptr<kelvane_cloud::Service> svc;
};

TEST_F(HomeFocusE2E, AListMadeInTheEditorBlocksItsApplicationOnceTheHelperAcknowledgedTheFocus) {
  // The simulated Mac's tools the application scan and the helper probe use (without launchctl:
  // the program then starts the helper itself).
  const fs::path tools = tmp.path() / "tools";
  fs::create_directories(tools);
  for (const char* name : {"defaults", "sips", "macsim-pgrep"}) {
    const fs::path built = fs::path(KELVANE_BINARY_DIR) / "bin" / name;
    ASSERT_TRUE(fs::exists(built)) << built;
    fs::create_symlink(built, tools / name);
  }
  ASSERT_EQ(ctl({"install-tools", "--from", tools.string()}).second, 0);
  ASSERT_EQ(ctl({"make-app", "Natter.app", "--id", "com.example.natter"}).second, 0);
  Program app(Program::Options{home(), true, out.path(), "kelvane"}, {std::nullopt, {"KELVANE_MAC_ROOT=" + root().string()}});
  app.wait_rendered();
  app.wait_helper_projecting(support());

  // Signed in to the program's account (the account screens have tests of their own), then the
  // page starts afresh on the workspace of a returning installation.
  const Json user = app.eval("return await window.__KELVANE__.invoke('auth_login', " +
                             Json{{"email", kEmail}, {"password", kPassword}}.dump() + ")");
  ASSERT_EQ(user["email"], kEmail) << user;
  app.eval(R"JS(localStorage.setItem('kelvane.onboarding.v2', JSON.stringify({ state: { submitted: true }, version: 0 }));
               localStorage.setItem('kelvane.tuto.home.v1', '1'); setTimeout(() => location.reload(), 0); return true;)JS");
  app.poll_until(
      [&] {
        try {
          return app.eval("return !!document.querySelector('nav[aria-label=Sidebar]') && document.body.textContent.includes('Add blocklist')") == true;
        } catch (const std::exception&) {
          return false;  // the page is reloading
        }
      },
      60s, "Home never showed");

  // The editor: a name, the scanned application, no website.
  ASSERT_EQ(app.eval(click("button", "Add blocklist")), true);
  app.poll_until([&] { return app.eval("return !!document.querySelector('input[aria-label=\"Blocklist name\"]')") == true; },
                 30s, "the editor never opened");
  ASSERT_EQ(app.eval(type("Blocklist name", "Chat")), true);
  ASSERT_EQ(app.eval(click("[role=dialog] button", "Continue")), true);
  app.poll_until([&] { return app.eval("return [...document.querySelectorAll('[role=dialog] button[aria-pressed]')].some((b) => b.textContent.includes('Natter'))") == true; },
                 30s, "the scan never showed Natter");
  ASSERT_EQ(app.eval("const b = [...document.querySelectorAll('[role=dialog] button[aria-pressed]')].find((x) => x.textContent.includes('Natter')); b.click(); return true;"), true);
  ASSERT_EQ(app.eval(click("[role=dialog] button", "Continue")), true);
  app.poll_until([&] { return shows(app, "Create blocklist"); }, 30s, "the websites step never showed");
  ASSERT_EQ(app.eval(click("[role=dialog] button", "Create blocklist")), true);
  app.poll_until([&] { return app.eval("return !document.querySelector('input[aria-label=\"Blocklist name\"]')") == true; }, 30s,
                 "the editor never closed");

  // "Lock in" with the new list, a soft focus of the default length.
  app.poll_until([&] { return shows(app, "Start Focus"); }, 30s, "Home's start button never offered a focus");
  ASSERT_EQ(app.eval(click("button", "Start Focus")), true);
  app.poll_until([&] { return app.eval("return !!document.querySelector('[role=dialog][aria-label=\"Lock in\"]')") == true; }, 30s,
                 "the Lock in dialog never opened");
  app.eval(R"JS(const r = [...document.querySelectorAll('[role=dialog][aria-label="Lock in"] [role=radio]')].find((x) => x.textContent.includes('Chat'));
               if (r && r.getAttribute('aria-checked') !== 'true') r.click();
               const s = document.querySelector('[role=dialog][aria-label="Lock in"] [role=switch][aria-checked=true]');
               if (s) s.click(); return true;)JS");
  ASSERT_EQ(app.eval(click("[role=dialog][aria-label=\"Lock in\"] button", "Start Focus")), true);

  // Active only once the helper acknowledged it: the projection on disk names the application, and
  // Home shows the running session.
  app.poll_until([&] { return shows(app, "End session"); }, 60s, "Home never showed the running focus");
  const Json config = e2e::read_json(support() / "BlockConfig.json");
  ASSERT_TRUE(config.is_object()) << config;
  EXPECT_EQ(config["apps"], Json::array({"com.example.natter"}))
      << config << "\nlists: " << app.eval("return localStorage.getItem('kelvane.blocklists.v1') ?? Object.keys(localStorage)")
      << "\nsession: " << app.eval("return localStorage.getItem('kelvane.session.v2')")
      << "\napps: " << app.eval("return await window.__KELVANE__.invoke('list_installed_apps', {})");
  const Json health = e2e::read_json(support() / "HelperHealth.json");
  EXPECT_EQ(health["appliedEpoch"], config["epoch"]) << health;
  EXPECT_EQ(health["appliedGeneration"], config["generation"]) << health;

  // The application launched now is force-quit by the helper.
  const auto [started, status] = ctl({"start", "com.example.natter"});
  ASSERT_EQ(status, 0) << started;
  const pid_t natter = static_cast<pid_t>(std::stol(started));
  app.poll_until([&] { return ::kill(natter, 0) != 0; }, 30s, "the helper never ended the blocked application");
  EXPECT_EQ(app.eval("return window.__KELVANE_TEST__.consoleErrors"), Json::array());
}

}  // namespace
