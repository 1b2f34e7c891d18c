// The Schedules screen in the real window: a block across now is drawn on the grid, the page's loop
// hands its window to the program, which writes Schedules.json, and nothing is logged as an error.
// Signed in on a simulated Mac, a block drawn across now with the pointer is enforced on its own:
// BlockConfig.json carries the schedule's owner and the real helper acknowledges it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "fresh_home.h"
#include "program.h"
#include "signed_in_mac.h"

namespace {

using e2e::Json;
using e2e::Program;
using e2e::read_json;
using namespace std::chrono_literals;

class SchedulesE2E : public e2e::FreshHome {};

TEST_F(SchedulesE2E, TheScreenDrawsABlockAcrossNowAndItsWindowReachesTheProgram) {
  Program app(options());
  e2e::open_page_workspace(app, "a@example.com", {"schedules"});

  // A list and a block of today around the current minute, then the screen.
  const Json id = app.eval(R"JS(
    const stores = window.__KELVANE_TEST__.stores;
    const list = stores.blocklists.getState().add({ name: 'Social', count: '1 site', bg: '#dce8f3', fg: '#5a7db8',
      color: 'blue', label: 'S', apps: [], bundleIds: [], domains: ['news.example.com'] });
    const d = new Date();
    const minute = d.getHours() * 60 + d.getMinutes();
    const start = Math.max(0, Math.floor((minute - 30) / 15) * 15);
    const block = stores.schedules.getState().add({ title: 'Evening focus', bl: list.id, hard: false, day: d.getDay(),
      start, end: Math.min(1440, start + 90), enabled: true });
    location.hash = '#/schedules';
    return block.id;)JS");
  ASSERT_TRUE(id.is_string());
  app.poll_until(
      [&] {
        return app.eval("return document.querySelector('[data-testid=schedule-block]')?.getAttribute('aria-label') ?? null")
            .is_string();
      },
      30s, "the block never showed on the grid");
  EXPECT_EQ(app.eval("return document.querySelector('h1')?.textContent ?? null"), "Schedules");

  const std::string prefix = "sch." + id.get<std::string>() + ".";
  app.poll_until(
      [&] {
        const Json file = read_json(support() / "Schedules.json");
        if (!file.is_object() || !file["windows"].is_array() || file["windows"].empty()) return false;
        return file["windows"][0].value("occId", "").starts_with(prefix);
      },
      30s, "Schedules.json never held the block's window");
  EXPECT_EQ(app.eval("return window.__KELVANE_TEST__.consoleErrors"), Json::array());
}

class DrawnScheduleE2E : public e2e::SignedInMac {};

// Draws, with pointer events on today's column, a block from a quarter-hour at least fifteen
// minutes ago to an hour and a half later (or the end of the day), then saves it; answers the span.
constexpr const char* kDrawAcrossNow = R"JS(
  const d = new Date();
  const minute = d.getHours() * 60 + d.getMinutes();
  const start = Math.max(0, Math.floor((minute - 15) / 15) * 15);
  const end = Math.min(1440, start + 90);
  const scroller = document.querySelector('[data-testid=schedule-calendar]');
  const column = document.querySelector(`[data-testid=schedule-column-${d.getDay()}]`);
  // The span in view, away from the edges where a drag scrolls the grid.
  scroller.scrollTop = Math.max(0, (start / 60) * 72 - 120);
  await new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)));
  const r = column.getBoundingClientRect();
  const at = (type, m, target) => target.dispatchEvent(new PointerEvent(type, { bubbles: true, cancelable: true,
    clientX: r.left + r.width / 2, clientY: r.top + (m / 60) * 72, button: 0, buttons: type === 'pointerup' ? 0 : 1,
    pointerId: 1, isPrimary: true, pointerType: 'mouse' }));
  at('pointerdown', start + 2, column);
  at('pointermove', start + 45, window);
  at('pointermove', end, window);
  at('pointerup', end, window);
  return { start, end };)JS";

TEST_F(DrawnScheduleE2E, ABlockDrawnAcrossNowIsProjectedWithItsOwnerAndTheHelperAcknowledgesIt) {
  const auto program = launch();
  Program& app = *program;
  sign_in(app);
  app.eval(R"JS(window.__KELVANE_TEST__.stores.blocklists.getState().add({ name: 'Chat', count: '1 app blocked', bg: '#dce8f3',
                  fg: '#5a7db8', color: 'blue', label: 'C', apps: [{ label: 'N', fg: '#000', hasIcon: false, chipBg: '#eee' }],
                  bundleIds: ['com.example.natter'], domains: [], appKeys: ['com.example.natter'] });
               location.hash = '#/schedules'; return true;)JS");
  app.poll_until([&] { return app.eval("return document.querySelector('h1')?.textContent ?? null") == "Schedules"; }, 30s,
                 "Schedules never showed");

  const Json span = app.eval(kDrawAcrossNow);
  app.poll_until([&] { return app.eval("return !!document.querySelector('input[aria-label=\"Session title\"]')") == true; }, 30s,
                 "drawing opened no new block");
  ASSERT_EQ(app.eval(e2e::type("Session title", "Evening focus")), true);
  ASSERT_EQ(app.eval(e2e::click("[role=dialog] button", "Save")), true);
  app.poll_until(
      [&] { return app.eval("return window.__KELVANE_TEST__.stores.schedules.getState().events.length") == 1; }, 30s,
      "the drawn block was never saved");
  const Json block = app.eval("return window.__KELVANE_TEST__.stores.schedules.getState().events[0]");
  EXPECT_EQ(block["title"], "Evening focus");
  EXPECT_EQ(block["start"], span["start"]) << block;
  EXPECT_EQ(block["end"], span["end"]) << block;
  const std::string prefix = "sch." + block["id"].get<std::string>() + ".";

  // Within a tick: the window reaches Schedules.json, the owner reaches BlockConfig.json, and the
  // helper's heartbeat acknowledges that projection.
  app.poll_until(
      [&] {
        const Json file = read_json(support() / "Schedules.json");
        return file.is_object() && file["windows"].is_array() && !file["windows"].empty() &&
               file["windows"][0].value("occId", "").starts_with(prefix);
      },
      30s, "Schedules.json never held the block's window");
  Json config;
  app.poll_until(
      [&] {
        config = read_json(support() / "BlockConfig.json");
        if (!config.is_object() || !config["owners"].is_array() || config["owners"].size() != 1) return false;
        const Json& owner = config["owners"][0];
        return owner.value("kind", "") == "schedule" && owner.value("instanceId", "").starts_with(prefix);
      },
      30s, "BlockConfig.json never carried the schedule's owner");
  EXPECT_EQ(config["owners"][0]["apps"], Json::array({"com.example.natter"})) << config;
  EXPECT_EQ(config["owners"][0]["hard"], false) << config;
  app.poll_until(
      [&] {
        const Json health = read_json(support() / "HelperHealth.json");
        const Json now = read_json(support() / "BlockConfig.json");
        return health.is_object() && now.is_object() && health["appliedEpoch"] == now["epoch"] &&
               health["appliedGeneration"] == now["generation"];
      },
      30s, "the helper never acknowledged the schedule's projection");
  EXPECT_EQ(app.eval("return window.__KELVANE_TEST__.consoleErrors"), Json::array());
}

}  // namespace
