// Focus invitations and the focus-event outbox with the real program against the local cloud
// service: two Macs of one account, each a real kelvane run from its Kelvane.app with its own
// HOME, simulated Mac and session bus (whose notification daemon the test plays), invite each
// other; and one Mac's queued sessions survive a killed program and a change of account while the
// service holds a delivery.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "cloud_service.h"
#include "cloud_mac.h"
#include "program.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::Json;
using e2e::Program;

using e2e::kPassword;
using e2e::Mac;
using e2e::settle;
// The program polls every 5 seconds; a few polls on a loaded machine.
constexpr auto kPolls = std::chrono::seconds(60);

class FocusInvitesE2E : public testing::Test {
 protected:
  void SetUp() override {
    svc = e2e::start_cloud(tmp.path() / "cloud");
    ASSERT_TRUE(svc);
    ASSERT_TRUE(svc->seed_user(email, kPassword).has_value());
  }

  // Flushes until the service holds `count` events since its requests were cleared.
  void flush_until(Mac& m, std::size_t count) {
    for (int i = 0; i < 20 && delivered_ids().size() < count; ++i) {
      const Json n = m.call("focus_events_flush_v2");
      ASSERT_TRUE(n.is_number_integer()) << n;
      EXPECT_LE(n.get<int>(), 50);
    }
    m.app->poll_until([&] { return delivered_ids().size() >= count; }, 30s, "the queued events never all arrived");
  }
  std::vector<std::string> delivered_ids() const {
    std::vector<std::string> ids;
    for (const auto& r : svc->requests()) {
      if (r.path == "/api/sync/events/v2") ids.push_back(Json::parse(r.body)["events"][0]["clientEventId"]);
    }
    return ids;
  }

  testsupport::TempDir tmp;
  std::unique_ptr<kelvane_cloud::Service> svc;
  const std::string email = "owner@example.com";
};

TEST_F(FocusInvitesE2E, AnInvitationReachesTheOtherMacOnceAndEndsWithItsSession) {
  Mac a(tmp.path(), "a"), b(tmp.path(), "b");
  ASSERT_TRUE(a.daemon->ok() && b.daemon->ok()) << "no private bus";
  a.prepare(*svc, "Studio A", true);
  b.prepare(*svc, "Desk B", true);
  a.start();
  b.start();
  a.sign_in(email);
  b.sign_in(email);
  // At start each program booted the retired invitation-poll agent out of the simulated launchd.
  const std::string calls = e2e::read_file(a.root() / "launchd" / "calls.log");
  EXPECT_NE(calls.find("\"bootout\""), std::string::npos) << calls;
  EXPECT_NE(calls.find("/in.kelvane.desktop.invitepoll\""), std::string::npos) << calls;
  const std::string b_id = b.call("device_info")["deviceId"];
  ASSERT_NE(b_id, a.call("device_info")["deviceId"]);

  auto send = [&](const std::string& session) {
    const Json input = {{"session_id", session}, {"session_name", "Deep work"}, {"duration_seconds", 1500},
                        {"ends_at", nullptr},      {"hard_lock", false},          {"target_device_ids", {b_id, b_id}}};
    return a.call("focus_invite_send", {{"input", input}});
  };
  auto pending = [&](Mac& m) { return m.call("focus_invites_pending"); };

  const Json sent = send("s1");
  EXPECT_EQ(sent["invited"], 1) << sent;
  EXPECT_EQ(sent["delivery"], Json::array({{{"deviceId", b_id}, {"status", "queued"}}}));

  auto shown = b.daemon->shown(1);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].summary, "Join a focus session");
  EXPECT_EQ(shown[0].body, "Studio A started Deep work. Open Kelvane to join.");
  Json list;
  b.app->poll_until([&] { return (list = pending(b)).size() == 1; }, kPolls, "the invitation was not listed");
  EXPECT_EQ(list[0]["sessionId"], "s1");
  EXPECT_EQ(list[0]["fromDeviceName"], "Studio A");
  EXPECT_TRUE(pending(a).empty()) << "nothing is pending for the sender";

  // Restarted, B lists the invitation again and does not notify it a second time.
  b.start();
  b.app->poll_until([&] { return pending(b).size() == 1; }, kPolls, "the invitation was not listed after a restart");
  const auto polls_before = svc->requests().size();
  b.app->poll_until(
      [&] {
        std::size_t polls = 0;
        const auto all = svc->requests();
        for (std::size_t i = polls_before; i < all.size(); ++i) polls += all[i].path == "/api/focus-invites/pending";
        return polls >= 2;
      },
      kPolls, "B stopped polling");
  EXPECT_EQ(b.daemon->shown_now().size(), 1u);

  // Declined, it is gone from the next poll.
  EXPECT_EQ(b.call("focus_invite_decline", {{"id", list[0]["id"]}}), nullptr);
  b.app->poll_until([&] { return pending(b).empty(); }, kPolls, "the declined invitation stayed");

  // A second session: notified, then A's end of it cancels what remains.
  EXPECT_EQ(send("s2")["invited"], 1);
  shown = b.daemon->shown(2);
  ASSERT_EQ(shown.size(), 2u);
  b.app->poll_until([&] { return pending(b).size() == 1; }, kPolls, "the second invitation was not listed");
  EXPECT_EQ(a.call("focus_session_end", {{"sessionId", "s2"}}), nullptr);
  b.app->poll_until([&] { return pending(b).empty(); }, kPolls, "the ended session's invitation stayed");
  EXPECT_EQ(b.daemon->shown_now().size(), 2u);

  a.shut_down();
  b.shut_down();
}

TEST_F(FocusInvitesE2E, QueuedSessionsSurviveARestartAndAnAccountChange) {
  Mac m(tmp.path(), "a");
  m.prepare(*svc, "Studio A", false);
  m.start();
  m.sign_in(email);
  const std::string owner = m.call("auth_status")["user_id"];
  const std::string device = m.call("device_info")["deviceId"];

  auto event = [&](const std::string& id) {
    return Json{{"clientEventId", id},           {"deviceId", device},      {"platform", "macos"},
                {"name", "Deep work"},           {"startedAt", "2026-05-01T10:00:00Z"},
                {"endedAt", "2026-05-01T10:25:00Z"}, {"plannedSeconds", 1500}, {"actualSeconds", 1500},
                {"completed", true},             {"hardLock", false},       {"emergencyUsed", false}};
  };
  std::vector<std::string> ids;
  for (int i = 0; i < 60; ++i) {
    ids.push_back("ev-" + std::to_string(1000 - i));
    ASSERT_EQ(m.call("focus_event_enqueue_v2", {{"ownerUserId", owner}, {"event", event(ids.back())}}), nullptr);
  }

  // Killed and started again: nothing queued is lost. The signed-in page's own loop flushes too, so
  // this test's flushes share the rows with it: at most 50 a flush, each event once, in order.
  m.start();
  flush_until(m, ids.size());
  EXPECT_EQ(delivered_ids(), ids);

  // The service holds a delivery while the account changes under it.
  struct Change {
    const char* label;
    std::function<void()> act;
  };
  const Change changes[] = {
      {"a sign-out", [&] { m.call("auth_logout"); }},
      {"a sign-out and a sign-in of the same account",
       [&] {
         m.call("auth_logout");
         m.sign_in(email);
       }},
  };
  ASSERT_EQ(m.call("focus_event_enqueue_v2", {{"ownerUserId", owner}, {"event", event("ev-late")}}), nullptr);
  for (const Change& c : changes) {
    SCOPED_TRACE(c.label);
    svc->clear_requests();
    kelvane_cloud::RouteOverride hold;
    hold.path = "/api/sync/events/v2";
    hold.hang = true;
    svc->add_override(hold);
    m.app->eval(
        "window.__flush = window.__KELVANE__.invoke('focus_events_flush_v2', {})"
        ".then((v) => [true, v], (e) => [false, e]); return true;");
    m.app->poll_until([&] { return !delivered_ids().empty(); }, 30s, "the delivery never reached the service");
    c.act();
    svc->clear_overrides();
    EXPECT_EQ(m.app->eval("return await window.__flush;"), Json({false, "account_changed"}));
    if (m.call("auth_status")["authenticated"] != true) m.sign_in(email);
  }
  svc->clear_requests();
  flush_until(m, 1);
  EXPECT_EQ(delivered_ids(), std::vector<std::string>{"ev-late"});
  EXPECT_EQ(m.call("focus_events_flush_v2"), 0);
  m.shut_down();
}

}  // namespace
