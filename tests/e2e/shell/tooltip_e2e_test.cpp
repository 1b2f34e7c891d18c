// The page's tooltips in the real window: WebKit shows a control's `title` as a GTK tooltip, which
// must go away with the control. Here the pointer rests on the Settings dialog's close button until
// its tooltip shows, and the page then closes the dialog without the pointer moving (as a dialog
// that closes by itself does): the tooltip goes too.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fresh_home.h"
#include "program.h"
#include "x11_display.h"

namespace {

using e2e::Json;
using e2e::Program;
using namespace std::chrono_literals;

class Tooltip : public e2e::FreshHome {};

TEST_F(Tooltip, LeavesWithTheControlUnderAStillPointer) {
  Program app(options());
  e2e::open_page_workspace(app, "ana@example.com");
  ASSERT_EQ(app.eval("const b = [...document.querySelectorAll('nav[aria-label=Sidebar] button')].find((e) => e.textContent.trim() === 'Settings'); b?.click(); return !!b;"),
            true);
  const std::string close_button = "document.querySelector('[role=dialog][aria-modal=true] button[title=\"Close\"]')";
  app.poll_until([&] { return app.eval("return !!" + close_button) == true; }, 20s, "the settings never opened");
  const Json box = app.eval("const r = " + close_button + ".getBoundingClientRect(); return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];");

  const auto window = x11::wait_window("Kelvane", 20s);
  ASSERT_TRUE(window) << "no window titled Kelvane";
  const auto at = x11::origin(*window);
  ASSERT_TRUE(at);
  ASSERT_EQ(x11::popups_shown(), 0);
  const int x = at->first + box[0].get<int>(), y = at->second + box[1].get<int>();
  ASSERT_TRUE(x11::move_pointer(x - 6, y - 6));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(x11::move_pointer(x, y));
  app.poll_until([] { return x11::popups_shown() == 1; }, 20s, "the close button's tooltip never showed");

  ASSERT_EQ(app.eval(close_button + ".click(); return true;"), true);
  app.poll_until([&] { return app.eval("return !document.querySelector('[role=dialog]')") == true; }, 20s, "the settings never closed");
  app.poll_until([] { return x11::popups_shown() == 0; }, 10s, "the tooltip stayed after its dialog closed");
}

}  // namespace
