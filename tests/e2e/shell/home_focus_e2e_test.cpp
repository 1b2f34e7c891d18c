// Home in the real window, signed in against the local cloud service, on a simulated Mac with one
// application: a block list made in the editor from the installed-application scan, and a focus
// started from the "Lock in" dialog. The real helper acknowledges it, Home shows the running owner,
// and the application launched during the focus is force-quit. A hard focus that runs to its end:
// leaving the page while it runs asks first, its result stays on Home, and its share card is saved
// into the home's Downloads once there is one. Driven through the page's own controls, found by their visible text.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "signed_in_mac.h"

namespace {

using e2e::click;
using e2e::Json;
using e2e::Program;
using e2e::type;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class HomeFocusE2E : public e2e::SignedInMac {};

TEST_F(HomeFocusE2E, AListMadeInTheEditorBlocksItsApplicationOnceTheHelperAcknowledgedTheFocus) {
  ASSERT_EQ(ctl({"make-app", "Natter.app", "--id", "com.example.natter"}).second, 0);
  // Two more, one with a long name, for "Add to this session" to list.
  ASSERT_EQ(ctl({"make-app", "Starfall.app", "--id", "com.example.starfall"}).second, 0);
  ASSERT_EQ(ctl({"make-app", "A Rather Long Application Name For Its Tile.app", "--id", "com.example.long"}).second, 0);
  const auto program = launch();
  Program& app = *program;
  sign_in(app);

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

  // "Add to this session" in this web view, with its scroll bars: no part of it scrolls sideways.
  ASSERT_EQ(app.eval(click("button", "Add apps & sites")), true);
  app.poll_until([&] { return app.eval("return !!document.querySelector('[role=dialog][aria-label=\"Add to this session\"]')") == true; },
                 30s, "Add to this session never opened");
  app.poll_until([&] { return shows(app, "Starfall"); }, 30s, "Add to this session never listed the Mac's applications");
  EXPECT_EQ(app.eval(R"JS(const root = document.querySelector('[role=dialog][aria-label="Add to this session"]');
               return [root, ...root.querySelectorAll('*')]
                 .filter((el) => /auto|scroll/.test(getComputedStyle(el).overflowX) && el.scrollWidth > el.clientWidth + 1)
                 .map((el) => `${el.getAttribute('aria-label') ?? el.className}: ${el.scrollWidth - el.clientWidth} px`);)JS"),
            Json::array());
  ASSERT_EQ(app.eval(click("[role=dialog] button", "Cancel")), true);

  // The application launched now is force-quit by the helper.
  const auto [started, status] = ctl({"start", "com.example.natter"});
  ASSERT_EQ(status, 0) << started;
  const pid_t natter = static_cast<pid_t>(std::stol(started));
  app.poll_until([&] { return ::kill(natter, 0) != 0; }, 30s, "the helper never ended the blocked application");
  EXPECT_EQ(app.eval("return window.__KELVANE_TEST__.consoleErrors"), Json::array());
}

// Width and height from a PNG's header chunk, or nothing when the bytes are not a PNG.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(const std::string& bytes) {
  if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || bytes.compare(12, 4, "IHDR") != 0) return std::nullopt;
  const auto be32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  return std::pair{be32(16), be32(20)};
}

TEST_F(HomeFocusE2E, AHardFocusThatRunsOutAsksBeforeLeavingThenSavesItsShareCardIntoDownloads) {
  // A Mac's home has its Downloads folder and the program does not make one: a home without it
  // (a fresh Linux account) gets the card's failure message, and nothing is created.
  ASSERT_FALSE(fs::exists(home() / "Downloads"));
  const auto program = launch();
  Program& app = *program;
  sign_in(app);

  // The dialog's shortest focus is a minute; the session store starts one of 24 seconds, so the
  // test does not wait for a whole one.
  ASSERT_EQ(app.eval(R"JS(return await window.__KELVANE_TEST__.stores.focusSession.getState().start({
      name: 'Essay', apps: [{ label: 'N', fg: '#000', hasIcon: false, chipBg: '#eee' }], blockedCount: 1, totalMin: 0.4,
      breaksOn: false, blen: 5, bevery: 60, hardLock: true, devCount: 1, sound: 'none', blId: 'bl-1',
      bundleIds: ['com.example.natter'], domains: [] });)JS"),
            true);
  app.poll_until([&] { return shows(app, "Locked in. No way out until"); }, 30s, "the hard focus never showed");

  // Reloading while it runs: the shell asks, and staying keeps this page.
  app.eval("window.__thisLoad = 'marked'; setTimeout(() => location.reload(), 0); return null;");
  app.poll_until([&] { return app.call({{"op", "dialogs"}}).size() == 1; }, 30s, "leaving asked nothing");
  EXPECT_EQ(app.call({{"op", "dialogs"}})[0]["title"], "Leave this page?");
  EXPECT_EQ(app.call({{"op", "answer_dialogs"}, {"response", "cancel"}}), 1);
  EXPECT_EQ(app.eval("return window.__thisLoad ?? null"), "marked");

  // It runs out; the store finishes it, and its result stays on Home.
  app.poll_until([&] { return shows(app, "Session complete"); }, 60s, "the session never completed");
  app.poll_until(
      [&] { return app.eval("return window.__KELVANE_TEST__.stores.focusSession.getState().active === null") == true; }, 30s,
      "the store never finished the session");
  EXPECT_TRUE(shows(app, "focused on Essay"));

  ASSERT_EQ(app.eval(click("button", "Share your focus")), true);
  app.poll_until([&] { return shows(app, "Save image"); }, 30s, "the share card never opened");
  ASSERT_EQ(app.eval(click("[role=dialog] button", "Save image")), true);
  app.poll_until([&] { return shows(app, "Couldn't save the image"); }, 30s, "saving without Downloads said nothing");
  EXPECT_FALSE(shows(app, "Saved to Downloads"));
  EXPECT_FALSE(fs::exists(home() / "Downloads"));

  // With the folder there, the same button saves the card.
  fs::create_directories(home() / "Downloads");
  ASSERT_EQ(app.eval(click("[role=dialog] button", "Save image")), true);
  app.poll_until([&] { return shows(app, "Saved to Downloads"); }, 30s, "saving never said it was done");
  const auto size = png_size(e2e::read_file(home() / "Downloads" / "kelvane-focus.png"));
  ASSERT_TRUE(size.has_value()) << "Downloads holds no PNG named kelvane-focus.png";
  EXPECT_EQ(size->first, 906u);
  EXPECT_EQ(size->second, 990u);

  ASSERT_EQ(app.eval(click("[role=dialog] button", "Close")), true);
  ASSERT_EQ(app.eval(click("button", "Back to home")), true);
  app.poll_until([&] { return shows(app, "Add blocklist"); }, 30s, "Back to home never showed Home");
  EXPECT_EQ(app.eval("return window.__KELVANE_TEST__.consoleErrors"), Json::array());
}

}  // namespace
