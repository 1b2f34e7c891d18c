// The page's focus session in the real window, against the real command table and the helper the
// program starts on the simulated Mac: a session becomes active only once the helper acknowledged
// exactly the projection holding it, a hard one is sealed from its start and keeps the program from
// quitting, and with the helper gone nothing is projected. The test handle drives the stores and
// calls the blocking sweep as the workspace's tick would.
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

// Starts a manual session of thirty minutes blocking one site, and answers what the store holds.
std::string start_session(bool hard) {
  return std::string(R"JS(
    const s = window.__KELVANE_TEST__.stores.focusSession;
    const config = { name: 'Deep work', blockedCount: 1, totalMin: 30, breaksOn: false, blen: 5, bevery: 60,
      hardLock: )JS") +
         (hard ? "true" : "false") + R"JS(, devCount: 1, sound: 'none', blId: 'bl-1', bundleIds: [],
      domains: ['news.example.com'],
      apps: [{ label: 'news.example.com', fg: '#000', hasIcon: false, chipBg: '#fff', domain: 'news.example.com' }] };
    const ok = await s.getState().start(config);
    const { active, prepared, error } = s.getState();
    return { ok, active, prepared, error, stored: JSON.parse(localStorage.getItem('kelvane.session.v2')) };)JS";
}

class FocusSessionE2E : public e2e::FreshHome {
 protected:
  // The program with its helper running and announcing owner projections; answers the helper's pid.
  pid_t start(Program& app) {
    app.wait_rendered();
    const Json health = app.wait_helper_projecting(support());
    return health["pid"].get<pid_t>();
  }
  static Json console_errors(Program& app) { return app.eval("return window.__KELVANE_TEST__.consoleErrors"); }
};

TEST_F(FocusSessionE2E, ASoftSessionIsActiveOnlyAfterTheHelperAcknowledgedItAndStoppingLiftsTheBlock) {
  Program app(options());
  start(app);

  const Json started = app.eval(start_session(false));
  ASSERT_EQ(started["ok"], true) << started;
  const Json& active = started["active"];
  ASSERT_TRUE(active.is_object()) << started;
  EXPECT_TRUE(active["enforcedAt"].is_number()) << active;
  EXPECT_GE(active["enforcedAt"].get<double>(), active["startedAt"].get<double>());
  EXPECT_TRUE(started["prepared"].is_null());
  EXPECT_EQ(started["stored"]["state"]["active"]["id"], active["id"]);

  const Json config = read_json(support() / "BlockConfig.json");
  ASSERT_EQ(config["owners"].size(), 1u) << config;
  EXPECT_EQ(config["owners"][0]["instanceId"], active["id"]);
  EXPECT_EQ(config["owners"][0]["kind"], "manual");
  EXPECT_EQ(config["owners"][0]["hard"], false);
  EXPECT_EQ(config["sessionId"], "manual");
  EXPECT_EQ(config["domains"], Json::array({"news.example.com"}));

  // What the helper acknowledged is the pair on disk.
  const Json status = app.eval("return await window.__KELVANE__.invoke('blocking_status', {})");
  EXPECT_EQ(status["appliedEpoch"], config["epoch"]);
  EXPECT_EQ(status["appliedGeneration"], config["generation"]);

  const Json stopped = app.eval(R"JS(
    const t = window.__KELVANE_TEST__.stores;
    t.focusSession.getState().stop();
    t.blocking.reconcileBlocking();
    await t.blocking.projectCurrentSession();
    return { active: t.focusSession.getState().active, records: t.insights.getState().records.map((r) => r.id) };)JS");
  EXPECT_TRUE(stopped["active"].is_null());
  EXPECT_EQ(stopped["records"], Json::array({active["id"]}));
  EXPECT_FALSE(fs::exists(support() / "BlockConfig.json"));
  EXPECT_EQ(app.call({{"op", "state"}})["closeGuard"], false);
  EXPECT_EQ(console_errors(app), Json::array());
}

TEST_F(FocusSessionE2E, AHardSessionIsSealedFromItsStartAndTheProgramRefusesToQuit) {
  Program app(options());
  start(app);

  const Json started = app.eval(start_session(true));
  ASSERT_EQ(started["ok"], true) << started;
  const Json& active = started["active"];

  const Json locks = read_json(support() / "HardLocks.json");
  ASSERT_TRUE(locks.is_object()) << "no HardLocks.json";
  Json seal;
  for (const Json& lock : locks["locks"]) {
    if (lock["instanceId"] == active["id"]) seal = lock;
  }
  ASSERT_TRUE(seal.is_object()) << locks;
  EXPECT_EQ(seal["kind"], "manual");
  EXPECT_EQ(seal["sealedAtMs"].get<double>(), active["startedAt"].get<double>());
  EXPECT_EQ(seal["endsAtMs"].get<double>(), active["endsAtMs"].get<double>());
  EXPECT_EQ(read_json(support() / "BlockConfig.json")["hardLock"], true);

  app.eval("window.__KELVANE_TEST__.stores.blocking.reconcileBlocking()");
  app.poll_until([&] { return app.call({{"op", "state"}})["closeGuard"] == true; }, 30s, "the close guard was never set");
  app.call({{"op", "request_exit"}});
  app.poll_until([&] { return app.call({{"op", "dialogs"}}).size() == 1; }, 30s, "no refusal dialog");
  EXPECT_EQ(app.call({{"op", "dialogs"}})[0]["title"], "You can't quit Kelvane while a blocking session is active");
  EXPECT_TRUE(app.running());
  EXPECT_EQ(console_errors(app), Json::array());
}

TEST_F(FocusSessionE2E, WithTheHelperGoneAStartIsRefusedAndNothingIsProjected) {
  Program app(options());
  const pid_t helper = start(app);
  ASSERT_EQ(::kill(helper, SIGKILL), 0);
  app.poll_until([&] { return ::kill(helper, 0) != 0; }, 30s, "the helper did not end");
  app.poll_until(
      [&] { return app.eval("return (await window.__KELVANE__.invoke('blocking_status', {})).supported") == false; }, 30s,
      "the program still counts the helper as alive");

  const Json started = app.eval(start_session(false));
  EXPECT_EQ(started["ok"], false) << started;
  EXPECT_EQ(started["error"], "Update or enable the blocking helper, then retry.");
  EXPECT_TRUE(started["active"].is_null());
  EXPECT_TRUE(started["prepared"].is_null());
  EXPECT_EQ(started["stored"]["state"]["active"], nullptr);
  EXPECT_EQ(started["stored"]["state"]["prepared"], nullptr);
  EXPECT_FALSE(fs::exists(support() / "BlockConfig.json"));
  const Json locks = read_json(support() / "HardLocks.json");
  if (locks.is_object()) {
    EXPECT_EQ(locks["locks"], Json::array());
  }
  EXPECT_EQ(console_errors(app), Json::array());
}

}  // namespace
