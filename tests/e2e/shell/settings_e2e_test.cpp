// The settings dialog (its three tabs, in English and in French), the Devices screen and the Profile
// in the real window, signed in through the page's test handle: each renders, with no console error.
#include <gtest/gtest.h>

#include <chrono>
#include <array>
#include <string>

#include "fresh_home.h"
#include "program.h"

namespace {

using e2e::Json;
using e2e::Program;
using namespace std::chrono_literals;

// Clicks the first element of `selector` whose text is `text`; answers whether there was one.
std::string click(const std::string& selector, const std::string& text) {
  // Only builds the script, and nothing runs until it is passed to `eval`. `dump()` turns both
  // arguments into quoted JavaScript literals, so the quotes inside a selector such as
  // `[role=dialog]` or a label with accents need no escaping by the caller. The text must match
  // whole once trimmed.
  return "const el = [...document.querySelectorAll(" + Json(selector).dump() + ")].find((e) => e.textContent.trim() === " +
         Json(text).dump() + "); if (el) el.click(); return !!el;";
}

// Unlike `click`, this matches any part of the page's rendered text, so hidden elements do not
// count.
std::string text_shown(const std::string& text) {
  return "return document.body.innerText.includes(" + Json(text).dump() + ");";
}

class SettingsE2E : public e2e::FreshHome {
 protected:
  void open_workspace(Program& app) { e2e::open_page_workspace(app, "ana@example.com"); }

  // Polls because the page may render after the click that led here has returned; the text sought
  // doubles as the failure message.
  void expect_shown(Program& app, const std::string& text) {
    app.poll_until([&] { return app.eval(text_shown(text)) == true; }, 20s, text.c_str());
  }

  // Opens the settings and walks its tabs, checking each header and one row.
  void walk_settings(Program& app, const std::string& settings, const std::array<std::string, 6>& tabs_and_rows) {
    ASSERT_EQ(app.eval(click("nav[aria-label=Sidebar] button", settings)), true);
    app.poll_until([&] { return app.eval("return !!document.querySelector('[role=dialog][aria-modal=true]')") == true; },
                   20s, "the settings never opened");
    // Entries come in pairs, a tab's label and then a text its panel must show: six entries give i
    // = 0, 2, 4, hence three tabs.
    for (std::size_t i = 0; i < tabs_and_rows.size(); i += 2) {
      ASSERT_EQ(app.eval(click("[role=tab]", tabs_and_rows[i])), true) << tabs_and_rows[i];
      expect_shown(app, tabs_and_rows[i + 1]);
    }
  }

  static Json console_errors(Program& app) { return app.eval("return window.__KELVANE_TEST__.consoleErrors"); }
};

TEST_F(SettingsE2E, SettingsDevicesAndProfileRenderInBothLanguages) {
  Program app(options());
  open_workspace(app);

  walk_settings(app, "Settings",
                {"General", "Open at login", "Notifications", "Allow notifications", "Account", "Log out & unpair"});
  // The walk ended on the Account tab, so go back to General for the language menu.
  ASSERT_EQ(app.eval(click("[role=tab]", "General")), true);
  expect_shown(app, "Check for updates");
  // The expected text includes the arrow because `textContent` takes in the button's whole
  // content.
  ASSERT_EQ(app.eval("const b = document.querySelector('[role=dialog] button[aria-haspopup=menu]'); b.click(); return b.textContent;"),
            "English▾");
  ASSERT_EQ(app.eval(click("[role=menuitemradio]", "Français")), true);
  // Waiting for a French text first matters: the close button below is looked up by its French
  // label.
  expect_shown(app, "Apparence");
  ASSERT_EQ(app.eval("document.querySelector('[aria-label=\"Fermer les réglages\"]').click(); return true;"), true);

  // "Notifications" reads the same in both languages, so for that tab only the row's text shows
  // the translation.
  walk_settings(app, "Réglages",
                {"Général", "Ouvrir à la connexion", "Notifications", "Autoriser les notifications", "Compte",
                 "Se déconnecter et dissocier"});
  ASSERT_EQ(app.eval("document.querySelector('[aria-label=\"Fermer les réglages\"]').click(); return true;"), true);

  ASSERT_EQ(app.eval(click("nav[aria-label=Sidebar] a", "Appareils")), true);
  // With French chosen, this heading is still expected in English, though the sidebar link is
  // "Appareils".
  app.poll_until([&] { return app.eval("return document.querySelector('h1')?.textContent ?? null") == "Devices"; }, 20s,
                 "the devices screen never showed");
  expect_shown(app, "Everywhere you focus, locked in sync.");

  ASSERT_EQ(app.eval(click("nav[aria-label=Sidebar] a", "Profil")), true);
  app.poll_until([&] { return app.eval("return document.querySelector('h1')?.textContent ?? null") == "Profil"; }, 20s,
                 "the profile never showed");
  // Longer than the settings row's label, so that row alone could not satisfy it.
  expect_shown(app, "Se déconnecter et dissocier cet appareil");

  // Read last, to take in errors from the steps above.
  EXPECT_EQ(console_errors(app), Json::array());
}

}  // namespace
