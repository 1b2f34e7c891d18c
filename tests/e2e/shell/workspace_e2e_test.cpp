// The workspace in the real window, signed in through the page's test handle: with the helper gone,
// a start shows why in the workspace's error line.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "fresh_home.h"
#include "program.h"
#include "test_support.h"

namespace {

using e2e::Json;
using e2e::Program;
using e2e::read_json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class WorkspaceE2E : public e2e::FreshHome {
 protected:
  // The program with its helper announcing owner projections and the workspace of a user signed in
  // on the page; answers the helper's pid.
  pid_t open_workspace(Program& app) {
    app.wait_rendered();
    const Json health = app.wait_helper_projecting(support());
    e2e::open_page_workspace(app, "a@example.com");
    return health["pid"].get<pid_t>();
  }
  static Json console_errors(Program& app) { return app.eval("return window.__KELVANE_TEST__.consoleErrors"); }
};

TEST_F(WorkspaceE2E, WithTheHelperGoneAStartShowsWhyInTheErrorLine) {
  Program app(options());
  const pid_t helper = open_workspace(app);
  ASSERT_EQ(::kill(helper, SIGKILL), 0);
  app.poll_until([&] { return ::kill(helper, 0) != 0; }, 30s, "the helper did not end");
  app.poll_until(
      [&] { return app.eval("return (await window.__KELVANE__.invoke('blocking_status', {})).supported") == false; }, 30s,
      "the program still counts the helper as alive");
  app.eval(R"JS(
    void window.__KELVANE_TEST__.stores.focusSession.getState().start({ name: 'Deep work', blockedCount: 1, totalMin: 30,
      breaksOn: false, blen: 5, bevery: 60, hardLock: false, devCount: 1, sound: 'none', blId: 'bl-1', bundleIds: [],
      domains: ['news.example.com'],
      apps: [{ label: 'news.example.com', fg: '#000', hasIcon: false, chipBg: '#fff', domain: 'news.example.com' }] });)JS");
  app.poll_until(
      [&] {
        return app.eval("return document.querySelector('[data-testid=session-error]')?.textContent ?? null") ==
               "Update or enable the blocking helper, then retry.";
      },
      30s, "the error line never showed");
  EXPECT_FALSE(fs::exists(support() / "BlockConfig.json"));
  EXPECT_EQ(console_errors(app), Json::array());
}

}  // namespace
