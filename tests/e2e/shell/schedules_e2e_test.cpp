// The Schedules screen in the real window: a block across now is drawn on the grid, the page's loop
// hands its window to the program, which writes Schedules.json, and nothing is logged as an error.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "program.h"
#include "test_support.h"

namespace {

using e2e::Json;
using e2e::Program;
using e2e::read_json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SchedulesE2E : public testing::Test {
 protected:
  fs::path support() const { return tmp.path() / "home/Library/Application Support/in.kelvane.desktop"; }
  Program::Options options() {
    fs::create_directories(tmp.path() / "home");
    return Program::Options{tmp.path() / "home", true, out.path(), "kelvane"};
  }

  testsupport::TempDir tmp;
  testsupport::TempDir out;
};

TEST_F(SchedulesE2E, TheScreenDrawsABlockAcrossNowAndItsWindowReachesTheProgram) {
  Program app(options());
  app.wait_rendered();
  app.poll_until(
      [&] { return app.eval("return document.querySelector('h1')?.textContent ?? null") == "Hey, I’m Quorb."; }, 60s,
      "onboarding never showed");
  // The tutorials count as seen: their frame is on the product's web site, which tests never reach.
  app.eval(R"JS(localStorage.setItem('kelvane.tuto.home.v1', '1');
                localStorage.setItem('kelvane.tuto.schedules.v1', '1');
                [...document.querySelectorAll('button')].find((b) => b.textContent === 'Login').click();)JS");
  app.poll_until([&] { return app.eval("return document.querySelector('h1')?.textContent ?? null") == "Welcome back"; }, 60s,
                 "the sign-in screen never showed");
  app.eval("window.__KELVANE_TEST__.stores.auth.setState({ user: { id: 'user-a', email: 'a@example.com' } })");
  app.poll_until([&] { return app.eval("return !!document.querySelector('nav[aria-label=Sidebar]')") == true; }, 30s,
                 "the workspace never showed");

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

}  // namespace
