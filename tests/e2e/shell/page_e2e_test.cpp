// The page itself in the real window: it boots and renders without a console error, reaches native
// commands, shows the fallbacks of commands not built yet, keeps its language across a restart and
// inverts only the workspace in the dark theme. Driven through the test control socket, with the
// page's test handle (`window.__KELVANE_TEST__`), which exists only because of that socket. The
// workspace is reached by signing a user in through that handle.
#include <gtest/gtest.h>

#include "program.h"
#include "test_support.h"

namespace {

using e2e::Json;
using e2e::Program;
using namespace std::chrono_literals;

class PageE2E : public testing::Test {
 protected:
  Program::Options options(const std::string& name = "kelvane") {
    return Program::Options{tmp.path() / "home", true, out.path(), name};
  }

  // Waits for the page's first render.
  static Json console_errors(Program& app) { return app.eval("return window.__KELVANE_TEST__.consoleErrors"); }
  static Json heading(Program& app) { return app.eval("return document.querySelector('h1')?.textContent ?? null"); }
  // A returning installation: onboarding done on this Mac (so the next start shows the sign-in
  // screen), and the way to sign-in taken now. The tutorials count as seen: their frame is on the
  // product's web site, which tests never reach.
  static void as_returning_installation(Program& app) {
    app.poll_until([&] { return heading(app) == "Hey, I’m Quorb."; }, 30s, "onboarding never showed");
    app.eval(R"JS(localStorage.setItem('kelvane.onboarding.v2', JSON.stringify({ state: { submitted: true }, version: 0 }));
                 localStorage.setItem('kelvane.tuto.home.v1', '1');)JS");
    click(app, "Login");
    app.poll_until([&] { return heading(app) == "Welcome back"; }, 30s, "the sign-in screen never showed");
  }
  // Signs a user in on the page alone (the gate follows the auth store), as the account commands'
  // own tests cover the native side.
  static void sign_in_on_the_page(Program& app) {
    as_returning_installation(app);
    app.eval("window.__KELVANE_TEST__.stores.auth.setState({ user: { id: 'user-a', email: 'a@example.com' } })");
    app.poll_until([&] { return app.eval("return !!document.querySelector('nav[aria-label=Sidebar]')") == true; }, 30s,
                   "the workspace never showed");
  }
  static void click(Program& app, const std::string& label) {
    app.eval("const b = [...document.querySelectorAll('button')].find((e) => e.textContent === '" + label +
             "'); if (!b) throw new Error('no button " + label + "'); b.click();");
  }

  testsupport::TempDir tmp;
  testsupport::TempDir out;
};

TEST_F(PageE2E, BootsRendersAndReachesNativeCommandsWithoutConsoleErrors) {
  Program app(options());
  app.wait_rendered();
  // A new installation, signed out: the gate asked the program and chose onboarding.
  app.poll_until([&] { return heading(app) == "Hey, I’m Quorb."; }, 30s, "the gate never chose a screen");
  const Json status = app.eval("return await window.__KELVANE_TEST__.stores.commands.readBlockingStatus()");
  EXPECT_EQ(status["platform"], "macos") << status;
  // The helper status: this test's simulated Mac has no launchctl, so start-up records the legacy
  // road's failure and starts the helper itself.
  Json helper;
  app.poll_until(
      [&] {
        helper = app.eval("return await window.__KELVANE_TEST__.stores.commands.readHelperStatus()");
        return helper["binaryFound"] == true && helper["running"] == true;
      },
      30s, "the helper status never showed the helper running");
  EXPECT_EQ(helper["approval"], "legacy") << helper;
  EXPECT_EQ(helper["lastError"], "launchctl bootstrap failed to run: tool not found: launchctl") << helper;
  EXPECT_EQ(app.eval("return await window.__KELVANE_TEST__.stores.commands.readAppLoginItem()"), false);
  const Json identity = app.eval("return JSON.parse(localStorage.getItem('kelvane.deviceIdentity.v2'))");
  EXPECT_TRUE(identity["deviceId"].get<std::string>().starts_with("mac-")) << identity;
  EXPECT_EQ(console_errors(app), Json::array());
}

TEST_F(PageE2E, OnboardingRendersInBothLanguagesAndMovesOn) {
  Program app(options());
  app.wait_rendered();
  app.poll_until([&] { return heading(app) == "Hey, I’m Quorb."; }, 30s, "onboarding never showed");
  click(app, "FR");
  app.poll_until([&] { return heading(app) == "Salut, moi c’est Quorb."; }, 30s, "onboarding did not switch to French");
  click(app, "Clique pour continuer");
  app.poll_until(
      [&] { return app.eval("return document.querySelector('[data-screen=onboarding]')?.dataset.step ?? null") == "name"; }, 30s,
      "the first step did not move on");
  app.poll_until([&] { return app.eval("return document.querySelector('h1')?.getAttribute('aria-label') ?? null") ==
                              "D’abord, comment dois-je t’appeler ?"; },
                 30s, "the name step did not show");
  EXPECT_EQ(console_errors(app), Json::array());
}

TEST_F(PageE2E, TheSignInScreenAndTheWorkspaceRender) {
  Program app(options());
  app.wait_rendered();
  // Onboarding, then the sign-in screen, then the workspace.
  sign_in_on_the_page(app);
  EXPECT_EQ(heading(app), "Lock in");
  // The rail's links lead to their screens through the hash router.
  app.eval("[...document.querySelectorAll('nav a')].find((a) => a.textContent === 'Insights').click()");
  app.poll_until([&] { return heading(app) == "Insights"; }, 30s, "the Insights link did not open its screen");
  EXPECT_EQ(app.eval("return location.hash"), "#/insights");
  // The health watcher read the program's blocking status: no banner with the helper running.
  EXPECT_EQ(app.eval("return document.querySelectorAll('[role=alert]').length"), 0);
  EXPECT_EQ(console_errors(app), Json::array());
}

TEST_F(PageE2E, HomeAndTheStartDialogRender) {
  Program app(options());
  app.wait_rendered();
  sign_in_on_the_page(app);
  app.eval("window.__KELVANE_TEST__.stores.onboarding.getState().patch({ displayName: 'Ada Lovelace' })");
  app.poll_until([&] { return heading(app) == "Hey Ada, lock in"; }, 30s, "Home never greeted the user");
  const Json text = app.eval("return document.querySelector('main').textContent");
  for (const char* part : {"My Blocklists", "Famous Sessions", "Focus with Friends", "Focus Sound", "focused this week",
                           "Add a blocklist and start focus"}) {
    EXPECT_NE(text.get<std::string>().find(part), std::string::npos) << part;
  }
  // A list with a target makes the main button open the dialog; the device list is not served by
  // this program yet, so the dialog offers this Mac alone.
  app.eval(R"JS(window.__KELVANE_TEST__.stores.blocklists.getState().add({ name: 'Social', count: '1 site blocked',
      bg: '#fff', fg: '#000', color: 'sand', label: 'S', apps: [], bundleIds: [], domains: ['example.com'], appKeys: [] });)JS");
  app.poll_until([&] { return app.eval("return [...document.querySelectorAll('button')].some((b) => b.textContent === 'Start Focus')") == true; },
                 30s, "the start button never offered a focus");
  click(app, "Start Focus");
  app.poll_until([&] { return app.eval("return !!document.querySelector('[role=dialog][aria-label=\"Lock in\"]')") == true; }, 30s,
                 "the start dialog never opened");
  app.poll_until(
      [&] {
        return app.eval("return document.querySelector('[role=dialog]').textContent.includes('Just this Mac for now.')") == true;
      },
      30s, "the dialog never showed the single-device line");
  EXPECT_EQ(console_errors(app), Json::array());
}

TEST_F(PageE2E, FrenchSurvivesARestart) {
  {
    Program first(options("first"));
    first.wait_rendered();
    as_returning_installation(first);
    click(first, "FR");
    first.poll_until([&] { return heading(first) == "Bon retour"; }, 30s, "the page did not switch to French");
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait_exit(30s), std::optional<int>(0));
    EXPECT_TRUE(first.wait_web_engine_gone(30s));
  }
  Program second(options("second"));
  second.wait_rendered();
  second.poll_until([&] { return heading(second) == "Bon retour"; }, 30s, "the page did not start in French");
  EXPECT_EQ(second.eval("return document.documentElement.lang"), "fr");
  EXPECT_EQ(console_errors(second), Json::array());
}

TEST_F(PageE2E, TheDarkThemeInvertsTheWorkspaceOnly) {
  Program app(options());
  app.wait_rendered();
  sign_in_on_the_page(app);
  app.eval("window.__KELVANE_TEST__.stores.theme.setTheme('dark')");
  // A picture inside the workspace keeps its colours.
  app.eval("document.querySelector('.app-root').append(document.createElement('img'))");
  const Json seen = app.eval(R"JS(
    const style = (e) => getComputedStyle(e).filter;
    return {
      theme: document.documentElement.dataset.theme,
      root: style(document.querySelector('.app-root')),
      body: style(document.body),
      html: style(document.documentElement),
      picture: style(document.querySelector('.app-root img')),
    };)JS");
  EXPECT_EQ(seen["theme"], "dark");
  EXPECT_NE(seen["root"].get<std::string>().find("invert(1)"), std::string::npos) << seen;
  EXPECT_NE(seen["picture"].get<std::string>().find("brightness(0.909)"), std::string::npos) << seen;
  EXPECT_EQ(seen["body"], "none");
  EXPECT_EQ(seen["html"], "none");
  EXPECT_EQ(console_errors(app), Json::array());
}

}  // namespace
