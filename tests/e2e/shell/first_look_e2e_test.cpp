// What a new user sees first, in the real window: notifications allowed with a real notification
// daemon on the session bus (as `make run` provides one) and the test notification crossing the
// bus; the onboarding's headings clear of the mascot at the smallest, the default and a full-HD
// window; the tutorial frame saying in words that its site cannot be reached; the page's emoji
// icons drawn in colour, not as empty boxes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "cloud_program.h"
#include "fresh_home.h"
#include "program.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using e2e::Json;
using e2e::Program;
using namespace std::chrono_literals;

constexpr const char* kDaemon = "/usr/lib/notification-daemon/notification-daemon";

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Clicks the first element of `selector` whose trimmed text is `text`; whether there was one.
std::string click(const std::string& selector, const std::string& text) {
  return "const el = [...document.querySelectorAll(" + Json(selector).dump() + ")].find((e) => e.textContent.trim() === " +
         Json(text).dump() + "); if (el) el.click(); return !!el;";
}

std::string shown(const std::string& text) { return "return document.body.innerText.includes(" + Json(text).dump() + ");"; }

class FirstLook : public e2e::FreshHome {
 protected:
  fs::path mac_root() { return tmp.path() / "mac"; }
  // Every request for another host goes to a closed local port, so nothing leaves the machine and
  // the product's web site counts as unreachable.
  Program::Launch launch() {
    return Program::Launch{std::nullopt,
                           {"KELVANE_MAC_ROOT=" + mac_root().string(), "http_proxy=http://127.0.0.1:9", "https_proxy=http://127.0.0.1:9",
                            "HTTP_PROXY=http://127.0.0.1:9", "HTTPS_PROXY=http://127.0.0.1:9", "no_proxy=127.0.0.1,localhost",
                            "NO_PROXY=127.0.0.1,localhost"}};
  }

  void expect_shown(Program& app, const std::string& text) {
    app.poll_until([&] { return app.eval(shown(text)) == true; }, 30s, text.c_str());
  }
};

TEST_F(FirstLook, NotificationsAreAllowedWithADaemonAndTheTestCrossesTheBus) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "runs on a session bus of its own (with-display.sh)";
  ASSERT_TRUE(fs::exists(kDaemon)) << "tools/setup-deps.sh installs notification-daemon";
  e2e::Child daemon({kDaemon}, out.path() / "daemon.out");
  // Every Notify call on the bus, as the daemon receives it.
  e2e::Child monitor({"/usr/bin/dbus-monitor", "--session", "type='method_call',interface='org.freedesktop.Notifications',member='Notify'"},
                     out.path() / "monitor.out");

  // The program as built into its bundle: the notification permission is kept per bundle
  // identifier.
  auto bundled = launch();
  bundled.program = fs::path(KELVANE_BINARY_DIR) / "Kelvane.app/Contents/MacOS/kelvane";
  Program app(options(), bundled);
  e2e::open_page_workspace(app, "ada@example.com");
  ASSERT_EQ(app.eval(click("nav[aria-label=Sidebar] button", "Settings")), true);
  app.poll_until([&] { return app.eval(click("[role=tab]", "Notifications")) == true; }, 20s, "the settings never opened");
  expect_shown(app, "Not asked yet");

  // The user's yes: the daemon answers, so the request is granted and recorded as the simulated
  // Mac keeps it.
  // The daemon owns its name on the bus before the user answers.
  const auto owned = [] {
    return std::system("dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                       "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications 2>/dev/null | grep -q 'boolean true'") == 0;
  };
  app.poll_until(owned, 30s, "the notification daemon never owned its name");
  ASSERT_EQ(app.eval(click("[role=dialog] button", "Allow")), true);
  app.poll_until([&] { return app.eval(shown("Allowed")) == true || app.eval(shown("Turned off")) == true; }, 30s, "no answer");
  ASSERT_EQ(app.eval(shown("Allowed")), true) << slurp(out.path() / "kelvane.err") << slurp(out.path() / "daemon.out.err");
  const fs::path answer = mac_root() / "Library/Preferences/Notifications/in.kelvane.desktop";
  EXPECT_EQ(slurp(answer), "granted\n");

  ASSERT_EQ(app.eval(click("[role=dialog] button", "Send a test")), true);
  expect_shown(app, "Test sent — check the top-right of your screen.");
  app.poll_until([&] { return slurp(out.path() / "monitor.out").find("Notifications are working.") != std::string::npos; }, 20s,
                 "the test notification never reached the daemon");

  // The README's way to take the answer back, as System Settings would.
  ASSERT_EQ(e2e::macsimctl(mac_root(), {"notifications", "deny"}, out.path() / "ctl.out").second, 0);
  EXPECT_EQ(slurp(answer), "denied\n");
  app.eval("window.dispatchEvent(new Event('focus'))");
  expect_shown(app, "Turned off");
}

TEST_F(FirstLook, OnboardingHeadingsStayClearOfTheMascotFromTheSmallestWindowToFullHd) {
  Program app(options(), launch());
  app.wait_rendered();
  app.poll_until([&] { return app.eval("return document.querySelector('h1')?.textContent ?? null") == "Hey, I’m Quorb."; }, 60s,
                 "onboarding never showed");
  app.eval(click("button", "Click to continue"));
  app.poll_until([&] { return app.eval("return document.querySelector('[data-screen=onboarding]')?.dataset.step ?? null") == "name"; }, 30s,
                 "the name step never showed");
  // The heading's box against the mascot's, once the step and the mascot have come to rest.
  const std::string overlap = R"JS(
    const h = document.querySelector('[data-screen=onboarding] h1, [data-screen=onboarding] h2');
    const m = document.querySelector('[data-mascot]');
    if (!h || !m) return null;
    const a = h.getBoundingClientRect(), b = m.getBoundingClientRect();
    return { overlap: a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom,
             heading: [a.top, a.bottom], mascot: [b.top, b.bottom], size: [innerWidth, innerHeight] };)JS";
  for (const auto& [w, h] : {std::pair{1080, 700}, std::pair{1440, 900}, std::pair{1920, 1080}}) {
    app.call({{"op", "resize"}, {"width", w}, {"height", h}});
    app.poll_until([&, w = w, h = h] { return app.eval("return [innerWidth, innerHeight]") == Json::array({w, h}); }, 30s,
                   "the window never took the size");
    // The mascot moves to its place over 600 ms.
    std::this_thread::sleep_for(800ms);
    const Json boxes = app.eval(overlap);
    ASSERT_TRUE(boxes.is_object()) << w << "x" << h;
    EXPECT_EQ(boxes["overlap"], false) << w << "x" << h << ": " << boxes.dump();
  }
}

TEST_F(FirstLook, TheTutorialFrameSaysSoWhenItsSiteCannotBeReached) {
  Program app(options(), launch());
  e2e::open_page_workspace(app, "ada@example.com");
  ASSERT_EQ(app.eval("const b = document.querySelector('button[title=\"Watch the tutorial\"]'); b?.click(); return !!b;"), true);
  app.poll_until([&] { return app.eval("return !!document.querySelector('[role=dialog][aria-label=\"Quick tutorial\"]')") == true; }, 20s,
                 "the tutorial never opened");
  // Never a blank frame: words behind it while it loads, and in its place once the site proved
  // unreachable, with the screen's short walkthrough.
  EXPECT_EQ(app.eval("return document.querySelector('[data-testid=tutorial-fallback]').innerText.trim().length > 0"), true);
  expect_shown(app, "The video tutorial can't load: Kelvane's website can't be reached from this Mac right now.");
  EXPECT_EQ(app.eval("return document.querySelector('[role=dialog] iframe')"), nullptr);
  EXPECT_EQ(app.eval("return document.querySelectorAll('[data-testid=tutorial-fallback] li').length"), 3);
}

TEST_F(FirstLook, EmojiIconsAreDrawnInColourNotAsBoxes) {
  Program app(options(), launch());
  app.wait_rendered();
  // Every emoji the page's scripts hold, drawn in each font stack the page uses (the workspace's,
  // on the body, and the entry screens', shown now): a colour emoji font gives coloured pixels, a
  // missing glyph a box and a text font's own emoji (DejaVu Sans draws the faces) one colour.
  const Json drawn = app.eval(R"JS(
    const sources = new Set([...document.scripts].map((s) => s.src).filter(Boolean));
    for (const r of performance.getEntriesByType('resource')) if (r.name.endsWith('.js')) sources.add(r.name);
    const emoji = new Set();
    // The screens' chunks are named in the scripts that import them; a set's loop reaches what it adds.
    for (const src of sources) {
      const text = await (await fetch(src)).text();
      for (const m of text.matchAll(/["'`](?:\.\/|assets\/)([\w-]+\.js)["'`]/g)) sources.add(new URL('/assets/' + m[1], location.href).href);
      for (const m of text.matchAll(/[\u{1F000}-\u{1FAFF}]|\p{Emoji_Presentation}/gu)) emoji.add(m[0]);
    }
    const stacks = new Set([getComputedStyle(document.body).fontFamily]);
    for (const e of document.querySelectorAll('[style*="font-family"]')) stacks.add(getComputedStyle(e).fontFamily);
    const out = {};
    for (const font of stacks) {
      for (const icon of emoji) {
        await document.fonts.load('48px ' + font, icon);
        const c = document.createElement('canvas');
        c.width = c.height = 64;
        const g = c.getContext('2d');
        g.font = '48px ' + font;
        g.fillStyle = '#000';
        g.fillText(icon, 4, 52);
        const d = g.getImageData(0, 0, 64, 64).data;
        let n = 0;
        for (let i = 0; i < d.length; i += 4) {
          if (d[i + 3] > 0 && Math.max(d[i], d[i + 1], d[i + 2]) - Math.min(d[i], d[i + 1], d[i + 2]) > 40) n++;
        }
        out[icon + ' in ' + font] = n;
      }
    }
    return { emoji: [...emoji], stacks: stacks.size, out };)JS");
  ASSERT_TRUE(drawn.is_object()) << drawn.dump();
  // The icons of "Lock in", the block list and the onboarding's shock scene are among them, so the
  // search of the scripts did find the page's emoji.
  for (const char* icon : {"🔒", "💻", "🗑", "😱"}) {
    EXPECT_NE(std::find(drawn["emoji"].begin(), drawn["emoji"].end(), Json(icon)), drawn["emoji"].end()) << icon;
  }
  EXPECT_GE(drawn["stacks"].get<int>(), 2) << "the entry screen's own font stack was not found";
  for (const auto& [icon, pixels] : drawn["out"].items()) EXPECT_GT(pixels.get<int>(), 50) << icon << " drew no colour";
}

}  // namespace
