// Focus sounds and Insights in the real window: the sounds stream from the local cloud service over
// HTTPS under its own authority, which the web view trusts for that host alone; an application the
// real helper force-quits shows in Insights' blocks card.
#include <gtest/gtest.h>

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

// Base for the three tests below. Each test gets its own fixture object and so its own temporary
// directories: the program's home and the simulated Mac's root live under `tmp`, and `out` is the
// output directory handed to the program. The program is not started here, because each test must
// first put its settings or applications in place and only then construct `Program`.
class SoundsInsightsE2E : public testing::Test {
 protected:
  fs::path home() const { return tmp.path() / "home"; }
  fs::path root() const { return tmp.path() / "mac"; }
  fs::path support() const { return home() / "Library/Application Support/in.kelvane.desktop"; }

  // Creates the directory first, since an ofstream does not create missing parents. The stream is
  // a temporary, closed at the end of its statement, so the file is complete when this returns. An
  // existing file is replaced as a whole, not merged.
  void write_settings(const Json& settings) {
    fs::create_directories(support());
    std::ofstream(support() / "Settings.json") << settings.dump();
  }
  Program::Launch launch() const { return {std::nullopt, {"KELVANE_MAC_ROOT=" + root().string()}}; }
  Program::Options options() const { return Program::Options{home(), true, out.path(), "kelvane"}; }

  // A page without an h1 yields null, which merely compares unequal to a title, so pollers keep
  // waiting through screens that have no heading yet.
  static Json heading(Program& app) { return app.eval("return document.querySelector('h1')?.textContent ?? null"); }
  static Json console_errors(Program& app) { return app.eval("return window.__KELVANE_TEST__.consoleErrors"); }
  // A returning user signed in on the page (the account's own tests cover the native side), with
  // the tutorials seen: their frame is on the product's web site, which tests never reach.
  static void click_text(Program& app, const std::string& text) {
    // Matches on part of the button's text and takes the first hit in document order. The text is
    // pasted unescaped into a single-quoted script string, so it must hold no quote or backslash.
    app.eval("const b = [...document.querySelectorAll('button')].find((e) => e.textContent.includes('" + text +
             "')); if (!b) throw new Error('no button " + text + "'); b.click();");
  }

  // Needs a fresh home, because the first heading it waits for is the onboarding one. Each poll
  // confirms that a screen is up before the next step acts on it.
  static void enter_workspace(Program& app) {
    app.wait_rendered();
    app.poll_until([&] { return heading(app) == "Hey, I’m Quorb."; }, 30s, "onboarding never showed");
    app.eval(R"JS(localStorage.setItem('kelvane.onboarding.v2', JSON.stringify({ state: { submitted: true }, version: 0 }));
                 localStorage.setItem('kelvane.tuto.home.v1', '1');)JS");
    click_text(app, "Login");
    app.poll_until([&] { return heading(app) == "Welcome back"; }, 30s, "the sign-in screen never showed");
    // Sets the user in the page's store only; no native sign-in is called.
    app.eval("window.__KELVANE_TEST__.stores.auth.setState({ user: { id: 'user-a', email: 'a@example.com' } })");
    app.poll_until([&] { return app.eval("return !!document.querySelector('nav[aria-label=Sidebar]')") == true; }, 30s,
                   "the workspace never showed");
  }
  // Changing the hash navigates without reloading the document, so the user placed in the store
  // survives. The title must equal the whole h1 text, not just part of it.
  static void go(Program& app, const std::string& hash, const std::string& title) {
    app.eval("location.hash = '" + hash + "'");
    app.poll_until([&] { return heading(app) == title; }, 30s, "the screen never showed");
  }
  testsupport::TempDir tmp;
  testsupport::TempDir out;
};

TEST_F(SoundsInsightsE2E, TheSoundsScreenStreamsFromTheLocalServiceUnderItsOwnAuthority) {
  kelvane_cloud::Options o;
  o.state_dir = tmp.path() / "cloud";
  o.sounds_dir = fs::path(KELVANE_BINARY_DIR) / "sounds";
  o.test_control = true;  // keeps the request log this test reads
  auto started = kelvane_cloud::Service::start(std::move(o));
  ASSERT_TRUE(started.has_value()) << started.error();
  auto& svc = **started;
  // "https://127.0.0.1:PORT/api" → "127.0.0.1:PORT"
  const std::string base = svc.base_url();
  const std::string authority = base.substr(8, base.find('/', 8) - 8);
  write_settings({{"cloudBaseUrl", base}, {"cloudRootCertificate", svc.ca_certificate().string()}, {"soundHost", authority}});

  // Declared after `started`, so the program is destroyed before the service it talks to.
  Program app(options(), launch());
  enter_workspace(app);
  EXPECT_EQ(app.eval("return window.__KELVANE__.settings.soundHost"), authority);
  go(app, "#/sounds", "Focus sounds");
  click_text(app, "Coffee Shops");
  app.poll_until([&] { return app.eval("return !!document.querySelector('ul[aria-label=\"Coffee Shops\"]')") == true; },
                 30s, "the category never opened");
  click_text(app, "Athens");
  // Accepts the path with its spaces escaped or plain. It scans the whole request log on each
  // poll, so a request that arrived between two polls still counts.
  auto asked = [&] {
    for (const auto& r : svc.requests())
      if (r.path == "/Sounds/1%20-%20Coffee%20Shops/athens.mp3" || r.path == "/Sounds/1 - Coffee Shops/athens.mp3")
        return true;
    return false;
  };
  // The request reaches the service only once the web view accepted its certificate.
  try {
    app.poll_until(asked, 60s, "the sound host was never asked for the track");
  } catch (...) {
    // On a timeout, adds what the service did receive and the program's own output to the failure,
    // then rethrows so that the test still ends here.
    std::string seen;
    for (const auto& r : svc.requests()) seen += r.path + "\n";
    ADD_FAILURE() << "requests:\n" << seen << "\nstderr:\n" << app.err() << "\nstdout:\n" << app.out();
    throw;
  }
  EXPECT_EQ(console_errors(app), Json::array());
}

TEST_F(SoundsInsightsE2E, AnApplicationTheHelperEndedShowsInTheBlocksCard) {
  const fs::path ctl_out = tmp.path() / "ctl.out";
  // No settings are written in this test, so nothing else here has created the home directory.
  fs::create_directories(home());
  // The same id appears in the session's `bundleIds` and in the later start command; all three
  // must match for the block to happen.
  ASSERT_EQ(e2e::macsimctl(root(), {"make-app", "Natter.app", "--id", "com.example.natter"}, ctl_out).second, 0);
  Program app(options(), launch());
  app.wait_rendered();
  // The session below is started only once the helper is at work.
  app.wait_helper_projecting(support());
  // Returns the store's error along with the result, so a refused start explains itself in the
  // assertion's message.
  const Json started = app.eval(R"JS(
    const s = window.__KELVANE_TEST__.stores.focusSession;
    const config = { name: 'Deep work', blockedCount: 1, totalMin: 30, breaksOn: false, blen: 5, bevery: 60,
      hardLock: false, devCount: 1, sound: 'none', blId: 'bl-1', bundleIds: ['com.example.natter'], domains: [],
      apps: [{ label: 'Natter', fg: '#000', hasIcon: false, chipBg: '#fff', bundleId: 'com.example.natter' }] };
    const ok = await s.getState().start(config);
    return { ok, error: s.getState().error };)JS");
  ASSERT_EQ(started["ok"], true) << started;
  enter_workspace(app);
  go(app, "#/insights", "Insights");
  // The zero baseline ties the later "1" to the one start below.
  EXPECT_EQ(app.eval("return document.querySelector('[data-testid=blocks-total]').textContent"), "0");

  const auto [pid_text, status] = e2e::macsimctl(root(), {"start", "com.example.natter"}, ctl_out);
  ASSERT_EQ(status, 0) << pid_text;
  // The card reads the helper's counts at its next refresh (every five seconds).
  app.poll_until(
      [&] { return app.eval("return document.querySelector('[data-testid=blocks-total]').textContent") == "1"; }, 60s,
      "the blocks card never counted the ended application");
  const Json rows = app.eval("return [...document.querySelectorAll('[data-testid=blocked-row]')].map((r) => r.textContent)");
  ASSERT_EQ(rows.size(), 1u) << rows;
  EXPECT_NE(rows[0].get<std::string>().find("Natter"), std::string::npos) << rows;
  EXPECT_EQ(console_errors(app), Json::array());
}

// The sound picker opens from the running session's sound row, and the feedback board from Home's card.
TEST_F(SoundsInsightsE2E, ThePickerAndTheFeedbackBoardRender) {
  fs::create_directories(home());
  Program app(options(), launch());
  app.wait_rendered();
  app.wait_helper_projecting(support());
  // This session blocks a domain only, so no application has to be installed on the simulated Mac.
  const Json started = app.eval(R"JS(
    const s = window.__KELVANE_TEST__.stores.focusSession;
    const config = { name: 'Deep work', blockedCount: 1, totalMin: 30, breaksOn: false, blen: 5, bevery: 60,
      hardLock: false, devCount: 1, sound: 'none', blId: 'bl-1', bundleIds: [], domains: ['news.example.com'],
      apps: [{ label: 'news.example.com', fg: '#000', hasIcon: false, chipBg: '#fff', domain: 'news.example.com' }] };
    const ok = await s.getState().start(config);
    return { ok, error: s.getState().error };)JS");
  ASSERT_EQ(started["ok"], true) << started;
  enter_workspace(app);

  // Inside the workspace's root, where the dark theme's inversion reaches.
  auto dialog = [&](const std::string& name) {
    // Requiring `.app-root` as an ancestor makes a dialog mounted elsewhere in the document count
    // as not open.
    return app.eval("return !!document.querySelector('.app-root [role=dialog][aria-label=\"" + name + "\"]')") == true;
  };
  app.poll_until([&] { return app.eval("return document.body.textContent.includes('Focus Sound')") == true; }, 30s,
                 "the session's sound row never showed");
  // The row is matched by its button role, while `click_text` looks at button elements only.
  app.eval(R"JS(const row = [...document.querySelectorAll('[role=button]')].find((e) => e.textContent.includes('Focus Sound'));
                if (!row) throw new Error('no sound row'); row.click();)JS");
  app.poll_until([&] { return dialog("Focus sounds"); }, 30s, "the sound picker never opened");
  EXPECT_EQ(app.eval("return document.querySelector('[role=dialog][aria-label=\"Focus sounds\"]').textContent.includes('Library')"),
            true);
  app.eval("document.querySelector('[role=dialog][aria-label=\"Focus sounds\"] button[aria-label=Close]').click()");
  app.poll_until([&] { return !dialog("Focus sounds"); }, 30s, "the sound picker never closed");

  // Home with the session running shows its owners; the feedback card is on Home all the same.
  app.eval("location.hash = '#/'");
  // The click that follows does not check that it found the card, so the card's text must be on
  // the page first.
  app.poll_until([&] { return app.eval("return document.body.textContent.includes('Missing something?')") == true; }, 30s,
                 "Home's feedback card never showed");
  app.eval(R"JS([...document.querySelectorAll('[role=button]')].find((e) => e.textContent.includes('Missing something?')).click();)JS");
  app.poll_until([&] { return dialog("Feature requests"); }, 30s, "the feedback board never opened");
  EXPECT_EQ(console_errors(app), Json::array());
}

}  // namespace
