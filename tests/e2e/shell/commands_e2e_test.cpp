// The command table in the real program under a virtual display: the page calls synchronous and
// asynchronous commands through the bridge, sees refusals word for word, and reaches every one of
// the program's commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>
#include <filesystem>
#include <string>

#include "program.h"
#include "test_support.h"

namespace {

using e2e::Json;
using e2e::Program;

using e2e::settle;

class CommandsE2E : public testing::Test {
 protected:
  std::filesystem::path home() const { return tmp.path() / "home"; }
  testsupport::TempDir tmp;
  testsupport::TempDir out;
};

TEST_F(CommandsE2E, ThePageCallsSyncAndAsyncCommandsAndSeesRefusalsVerbatim) {
  std::filesystem::create_directories(home() / "Downloads");
  Program app(Program::Options{home(), true, out.path(), "kelvane"});
  app.wait_ready();

  // Synchronous: a value, and a body's refusal exactly as the body words it.
  const Json saved =
      app.eval(settle("save_png", "{dataUrl: 'data:image/png;base64,' + btoa('\\x89PNG\\r\\n\\x1a\\n!'), filename: '../shot'}"));
  ASSERT_EQ(saved[0], true) << saved;
  EXPECT_EQ(saved[1], (home() / "Downloads" / "..shot.png").string());
  EXPECT_EQ(e2e::read_file(home() / "Downloads" / "..shot.png"), "\x89PNG\r\n\x1a\n!");
  EXPECT_EQ(app.eval(settle("save_png", "{dataUrl: 'data:image/png;base64,' + btoa('#!/bin/sh'), filename: 'y.sh'}")),
            Json({false, "bad image data: not a PNG image"}));
  EXPECT_EQ(app.eval(settle("open_url", "{url: 'http://kelvane.app/'}")), Json({false, "only https URLs are allowed"}));

  // Asynchronous: a value from a task (this build runs outside a bundle: no notification identity).
  EXPECT_EQ(app.eval(settle("notification_permission_status", "{}")), Json({true, "undetermined"}));
  // Asynchronous arguments are read in the task, and a missing one is refused before the body.
  const Json login = app.eval(settle("auth_login", "{email: 'a@b.c'}"));
  ASSERT_EQ(login[0], false);
  const std::string why = login[1].get<std::string>();
  EXPECT_NE(why.find("auth_login"), std::string::npos) << why;
  EXPECT_NE(why.find("password"), std::string::npos) << why;
  // Signed out, the study room answers its empty view rather than an error.
  EXPECT_EQ(app.eval(settle("friend_focus_state", "{}")),
            Json::parse(R"([true,{"room":null,"blocklistId":null,"error":null,"pendingLeave":false,)"
                        R"("localSession":null,"completedSession":null,"accountId":null}])"));
  EXPECT_TRUE(app.running());
}

// A page loop of 10,000 update_status calls keeps the window answering: the command runs away
// from the main thread, and calls beyond what its lane holds are refused at once, in words. A
// probe on the main thread (the control socket's state request) answers promptly all along.
TEST_F(CommandsE2E, AFloodOfSlowCommandsKeepsTheWindowResponsive) {
  using namespace std::chrono_literals;
  Program app(Program::Options{home(), true, out.path(), "kelvane"});
  app.wait_ready();
  app.eval(R"(
    const calls = [];
    for (let i = 0; i < 10000; ++i) calls.push(window.__KELVANE__.invoke('update_status'));
    Promise.allSettled(calls).then((r) => {
      window.__flood = {
        answered: r.filter((x) => x.status === 'fulfilled' && x.value.stage !== undefined).length,
        refused: r.filter((x) => x.status === 'rejected' &&
                                 String(x.reason) === 'command update_status refused: too many calls are waiting; try again in a moment').length,
      };
    });
    return null)");
  std::vector<std::chrono::milliseconds> probes;
  Json flood;
  const auto until = e2e::Clock::now() + 180s;
  while (e2e::Clock::now() < until) {
    const auto t0 = e2e::Clock::now();
    app.call({{"op", "state"}});
    probes.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(e2e::Clock::now() - t0));
    if (probes.size() % 10 == 0) {
      flood = app.eval("return window.__flood ?? null");
      if (!flood.is_null()) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(flood.is_object()) << "the calls never all settled";
  EXPECT_EQ(flood["answered"].get<int>() + flood["refused"].get<int>(), 10000) << flood;
  EXPECT_GE(flood["answered"].get<int>(), 1) << flood;
  const auto worst = *std::max_element(probes.begin(), probes.end());
  EXPECT_LT(worst, 100ms) << probes.size() << " probes";
  // The lane takes calls again afterwards.
  const Json after = app.eval(settle("update_status", "{}"));
  EXPECT_EQ(after[0], true) << after;
  EXPECT_TRUE(app.running());
}

TEST_F(CommandsE2E, EveryCommandAnswersThePage) {
  const char* names[] = {
      "notification_permission_status", "request_notification_permission", "notify", "open_notification_settings",
      "open_url", "save_png", "set_close_guard", "show_window", "apply_block", "stop_blocking", "blocking_status",
      "block_stats", "automation_status", "request_automation", "open_automation_settings", "set_hard_locks",
      "release_hard_lock", "release_all_hard_locks", "hard_lock_state", "request_unlock", "cancel_unlock",
      "set_schedule_windows", "list_installed_apps", "auth_status", "auth_logout", "device_info",
      "focus_event_enqueue_v2", "auth_register", "auth_login", "auth_adopt_token", "auth_verify_email_request",
      "auth_verify_email", "auth_password_reset_request", "account_delete", "register_device_cmd", "device_list",
      "device_remove", "unpair_device", "feedback_list", "feedback_submit", "feedback_vote", "feedback_unvote",
      "feedback_report", "focus_invite_send", "focus_invites_pending", "focus_invite_accept", "focus_invite_decline",
      "focus_session_end", "focus_events_flush_v2", "funnel_track", "onboarding_submit", "friend_focus_state",
      "friend_focus_refresh", "friend_focus_create", "friend_focus_preview", "friend_focus_join",
      "friend_focus_ready", "friend_focus_start", "friend_focus_leave", "friend_focus_notification_preference",
      "helper_status", "install_helper", "login_item_status", "set_login_item", "app_login_item_status",
      "set_app_login_item", "open_login_items_settings", "update_status", "check_for_updates",
  };
  Program app(Program::Options{home(), true, out.path(), "kelvane"});
  app.wait_ready();
  // The same unknown name shows what "not found" looks like.
  const Json unknown = app.eval(settle("no_such_command", "{}"));
  ASSERT_EQ(unknown[0], false);
  const std::string not_found = unknown[1].get<std::string>();
  const std::size_t at = not_found.find("no_such_command");
  ASSERT_NE(at, std::string::npos) << not_found;
  for (const char* name : names) {
    const Json answer = app.eval(settle(name, "{}"));
    ASSERT_TRUE(answer.is_array()) << name << ": " << answer;
    if (answer[0] == false) {
      ASSERT_TRUE(answer[1].is_string()) << name << ": " << answer;
      const std::string text = answer[1].get<std::string>();
      EXPECT_NE(text, std::string(not_found).replace(at, std::strlen("no_such_command"), name)) << name;
    }
  }
  EXPECT_TRUE(app.running());
}

}  // namespace
