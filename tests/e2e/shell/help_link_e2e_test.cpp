// A help page that cannot open, in the real window: with no browser to hand the link to, the page
// says so in a notice, and the next click, by the mouse through the X server, still reaches the
// control it was aimed at, under the notice or beside it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "fresh_home.h"
#include "program.h"
#include "x11_display.h"

namespace {

using e2e::Json;
using e2e::Program;
using namespace std::chrono_literals;

class HelpLink : public e2e::FreshHome {
 protected:
  // The program on a desktop that knows no application for web links (no .desktop files).
  Program::Launch without_browser() {
    std::filesystem::create_directories(tmp.path() / "no-apps");
    const std::string empty = (tmp.path() / "no-apps").string();
    return Program::Launch{{}, {"XDG_DATA_DIRS=" + empty, "XDG_DATA_HOME=" + empty, "XDG_CONFIG_DIRS=" + empty}};
  }
  // The centre and edges of the element `element` (a JavaScript expression), in the window's pixels.
  static Json box(Program& app, const std::string& element) {
    return app.eval("const r = (" + element +
                    ")?.getBoundingClientRect(); return r ? {x: Math.round(r.x + r.width / 2), y: Math.round(r.y + r.height / 2), "
                    "top: Math.round(r.top), bottom: Math.round(r.bottom)} : null;");
  }
  // Clicks the screen at the window's pixel (x, y).
  static void click_at(int x, int y) {
    const auto window = x11::wait_window("Kelvane", 20s);
    ASSERT_TRUE(window) << "no window titled Kelvane";
    const auto at = x11::origin(*window);
    ASSERT_TRUE(at);
    ASSERT_TRUE(x11::click(at->first + x, at->second + y));
  }
  static std::string step(Program& app) {
    return app.eval("return document.querySelector('[data-screen=onboarding]')?.getAttribute('data-step') ?? ''").get<std::string>();
  }
};

TEST_F(HelpLink, AFailedOpenLeavesTheNextClickToTheControlItWasAimedAt) {
  Program app(options(), without_browser());
  app.wait_rendered();
  app.poll_until([&] { return app.eval("return document.querySelector('h1')?.textContent ?? null") == "Hey, I’m Quorb."; }, 60s,
                 "onboarding never showed");
  const Json help = box(app, "document.querySelector('button[aria-label=\"Help & FAQ\"]')");
  ASSERT_FALSE(help.is_null());
  click_at(help["x"].get<int>(), help["y"].get<int>());
  app.poll_until([&] { return app.eval("return document.querySelector('[role=alert]')?.textContent.includes('/faq') ?? false") == true; },
                 30s, "no notice that the help page could not open");

  // A control the notice lies over, if any, still takes a click aimed at it through the notice.
  const Json under = app.eval(
      "const n = document.querySelector('[role=alert]').getBoundingClientRect();"
      "const c = [...document.querySelectorAll('button, a, [role=button], input')].filter((e) => !e.closest('[role=alert]'))"
      "  .find((e) => { const r = e.getBoundingClientRect(); return r.width > 0 && Math.max(r.top, n.top) + 2 < Math.min(r.bottom, n.bottom)"
      "    && Math.max(r.left, n.left) + 2 < Math.min(r.right, n.right); });"
      "if (!c) return null;"
      "c.addEventListener('click', (ev) => { window.__underNotice = true; ev.preventDefault(); ev.stopPropagation(); }, {capture: true, once: true});"
      "const r = c.getBoundingClientRect();"
      "return {x: Math.round((Math.max(r.left, n.left) + Math.min(r.right, n.right)) / 2),"
      "        y: Math.round((Math.max(r.top, n.top) + Math.min(r.bottom, n.bottom)) / 2)};");
  if (!under.is_null()) {
    click_at(under["x"].get<int>(), under["y"].get<int>());
    app.poll_until([&] { return app.eval("return window.__underNotice === true") == true; }, 30s,
                   "a click on the control under the notice was lost");
  }

  // The next click aimed at "Click to continue", beside the notice, reaches it.
  const Json button = box(app, "[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Click to continue')");
  ASSERT_FALSE(button.is_null());
  click_at(button["x"].get<int>(), button["y"].get<int>());
  app.poll_until([&] { return step(app) == "name"; }, 30s, "the click on Click to continue was lost");
}

}  // namespace
