// The study-room screen in the real window: it renders and binds to the page's user; the program
// itself has nobody signed in, so its room view belongs to no account and the screen asks to sign
// in again, without a console error. Then two desktops in one room against the local cloud
// service: each a real kelvane from its Kelvane.app with its own HOME, simulated Mac, helper and
// session bus; a blocked attempt on one Mac is reported and told on the other, the room runs to
// its (short) shared end, a member signs out in the middle, a Hard Lock room holds sign-out and
// quitting, and a focus starts while the room service does not answer.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "cloud_mac.h"
#include "fresh_home.h"
#include "program.h"
#include "test_support.h"

namespace {

using e2e::Json;
using e2e::Program;
using namespace std::chrono_literals;

class StudyRoomE2E : public e2e::FreshHome {
 protected:
  static Json heading(Program& app) { return app.eval("return document.querySelector('h1')?.textContent ?? null"); }
  static Json text_of(Program& app, const std::string& selector) {
    return app.eval("return document.querySelector('" + selector + "')?.textContent ?? null");
  }
};

TEST_F(StudyRoomE2E, TheScreenRendersAndAsksToSignInAgainWithoutANativeAccount) {
  Program app(options());
  app.wait_rendered();
  app.poll_until([&] { return heading(app) == "Hey, I’m Quorb."; }, 30s, "onboarding never showed");
  // The tutorial counts as seen: its frame is on the product's web site, which tests never reach.
  app.eval(R"JS(localStorage.setItem('kelvane.tuto.home.v1', '1');
               [...document.querySelectorAll('button')].find((b) => b.textContent === 'Login').click();)JS");
  app.poll_until([&] { return heading(app) == "Welcome back"; }, 30s, "the sign-in screen never showed");
  app.eval("window.__KELVANE_TEST__.stores.auth.setState({ user: { id: 'user-a', email: 'a@example.com' } })");
  app.poll_until([&] { return app.eval("return !!document.querySelector('nav[aria-label=Sidebar]')") == true; }, 30s,
                 "the workspace never showed");
  app.eval("location.hash = '#/study-room'");
  app.poll_until([&] { return heading(app) == "Focus with friends"; }, 30s, "the study room never showed");
  EXPECT_EQ(app.eval("return window.__KELVANE_TEST__.stores.studyRoom.getState().identity"), "user-a");
  // The program's empty view names no account: the error box, above the entry card.
  app.poll_until([&] { return !text_of(app, ".sr-error").is_null(); }, 30s, "the room error never showed");
  EXPECT_NE(text_of(app, ".sr-error").get<std::string>().find("Sign in again to load the study room for this account."),
            std::string::npos)
      << text_of(app, ".sr-error");
  EXPECT_EQ(app.eval("return [...document.querySelectorAll('.sr-error button')].map((b) => b.textContent)"),
            Json::array({"Retry sync"}));
  EXPECT_EQ(app.eval("return !!document.querySelector('section[aria-label=\"Enter a study room\"]')"), true);
  EXPECT_EQ(text_of(app, ".sr-eyebrow"), "STUDY TOGETHER");
  EXPECT_EQ(app.eval("return !!document.querySelector('.sr-page svg')"), true);
  EXPECT_EQ(app.eval("return !!document.querySelector('.sr-page').closest('.app-root')"), true);
  EXPECT_EQ(app.eval("return window.__KELVANE_TEST__.consoleErrors"), Json::array());
}

}  // namespace

// ---- two desktops in one room ----

namespace {

using e2e::Mac;

constexpr auto kWait = std::chrono::seconds(90);  // a few passes and heartbeats on a loaded machine
const char* const kBlocked = "com.example.blocked";

class StudyRoomTwoMacsE2E : public testing::Test {
 protected:
  void SetUp() override {
    svc = e2e::start_cloud(tmp.path() / "cloud");
    ASSERT_TRUE(svc);
    ASSERT_TRUE(svc->seed_user("ann@example.com", e2e::kPassword).has_value());
    ASSERT_TRUE(svc->seed_user("bob@example.com", e2e::kPassword).has_value());
    ASSERT_TRUE(a.daemon->ok() && b.daemon->ok()) << "no private bus";
  }

  // Both Macs signed in, each with its helper running and the blocked application installed.
  void start_both() {
    for (Mac* m : {&a, &b}) {
      m->prepare(*svc, m->name == "a" ? "Ann's Mac" : "Bob's Mac", true);
      m->ctl({"make-app", "Blocked.app", "--id", kBlocked});
      m->start();
      m->app->wait_helper_projecting(m->support());
    }
    a.sign_in("ann@example.com");
    b.sign_in("bob@example.com");
  }

  static Json view(Mac& m) { return m.call("friend_focus_state"); }
  static Json targets() { return Json{{"apps", {kBlocked}}, {"domains", Json::array()}}; }

  // A creates, B previews and joins, both ready with private lists, A starts.
  std::string running_room(bool hard_lock) {
    const Json created = a.call("friend_focus_create", {{"input", {{"durationMinutes", 15}, {"hardLock", hard_lock},
                                                                   {"name", "Exam prep"}, {"displayName", "Ann"}}}});
    EXPECT_EQ(created["room"]["status"], "waiting") << created;
    const std::string code = created["room"]["inviteCode"];
    const Json invitation = b.call("friend_focus_preview", {{"code", code}});
    EXPECT_EQ(invitation["memberCount"], 1) << invitation;
    EXPECT_EQ(invitation["hardLock"], hard_lock);
    const Json joined = b.call("friend_focus_join",
                               {{"input", {{"code", code}, {"acceptedHardLock", hard_lock}, {"displayName", "Bob"}}}});
    EXPECT_EQ(joined["room"]["members"].size(), 2u) << joined;
    for (Mac* m : {&a, &b}) {
      const Json ready = m->call("friend_focus_ready", {{"ready", true}, {"blocklistId", "list-" + m->name},
                                                         {"targets", targets()}});
      EXPECT_EQ(ready["room"]["me"]["ready"], true) << ready;
    }
    const Json started = a.call("friend_focus_start");
    EXPECT_EQ(started["room"]["status"], "active") << started;
    // Each Mac's session exists once its own helper confirms the room's policy.
    for (Mac* m : {&a, &b})
      m->app->poll_until([&] { return view(*m)["localSession"].is_object(); }, kWait, "the room was never confirmed");
    return started["room"]["id"];
  }

  static Json policy(Mac& m) { return e2e::read_json(m.support() / "StudyRoom.json")["policy"]; }
  static Json health(Mac& m) { return e2e::read_json(m.support() / "HelperHealth.json"); }

  testsupport::TempDir tmp;
  std::unique_ptr<kelvane_cloud::Service> svc;
  Mac a{tmp.path(), "a"};
  Mac b{tmp.path(), "b"};
};

TEST_F(StudyRoomTwoMacsE2E, FriendsFocusTogetherUntilTheSharedEnd) {
  svc->set_room_session_ms(45'000);
  start_both();
  const std::string room = running_room(false);
  const Json local = view(b)["localSession"];
  EXPECT_EQ(local["roomId"], room);
  EXPECT_EQ(health(b)["studyRoomPolicyId"], local["id"]);

  // B opens the room's application after the helper's grace period: killed and recorded.
  b.app->poll_until(
      [&] {
        b.ctl({"start", kBlocked});
        std::this_thread::sleep_for(1500ms);
        const Json o = e2e::read_json(b.support() / "StudyRoomObservations.json");
        return o.is_object() && !o["events"].empty();
      },
      kWait, "the helper never recorded the attempt");
  EXPECT_EQ(e2e::read_json(b.support() / "StudyRoomObservations.json")["events"][0]["kind"], "app");

  // B's Mac reports it to the room (one attempt a minute, however often the helper killed the
  // application), and A's Mac tells Ann.
  const std::string attempts = "/api/friend-focus/rooms/" + room + "/attempts";
  std::vector<kelvane_cloud::LoggedRequest> reports;
  b.app->poll_until(
      [&] {
        reports.clear();
        for (auto& r : svc->requests())
          if (r.method == "POST" && r.path == attempts) reports.push_back(r);
        return !reports.empty();
      },
      kWait, "the attempt was never reported");
  const Json report = Json::parse(reports[0].body);
  EXPECT_EQ(report["kind"], "app");
  EXPECT_TRUE(report["eventId"].get<std::string>().starts_with("mac.")) << report;
  for (const auto& r : reports) EXPECT_EQ(r.body, reports[0].body) << "only the one attempt, at most sent again";
  a.app->poll_until(
      [&] {
        for (const auto& n : a.daemon->shown_now())
          if (n.summary == "Study room") return true;
        return false;
      },
      kWait, "Ann was never told");
  for (const auto& n : a.daemon->shown_now())
    if (n.summary == "Study room") {
      EXPECT_EQ(n.body, "Bob was blocked from opening an app.");
    }

  // The shared end: both Macs record their session and hand the helper no policy.
  for (Mac* m : {&a, &b}) {
    m->app->poll_until([&] { return view(*m)["completedSession"].is_object(); }, kWait, "the session was never recorded");
    const Json done = view(*m)["completedSession"];
    EXPECT_EQ(done["roomId"], room);
    EXPECT_LE(done["startedAtMs"].get<double>(), done["endedAtMs"].get<double>());
    EXPECT_EQ(view(*m)["localSession"], nullptr);
    EXPECT_EQ(policy(*m), nullptr);
  }
  a.shut_down();
  b.shut_down();
}

TEST_F(StudyRoomTwoMacsE2E, SigningOutMidRoomLeavesItAndTheDepartureGoesOutAtTheNextSignIn) {
  start_both();
  const std::string room = running_room(false);
  const std::string leave = "/api/friend-focus/rooms/" + room + "/leave/v2";
  auto departures = [&] {
    std::size_t n = 0;
    for (const auto& r : svc->requests()) n += r.method == "POST" && r.path == leave;
    return n;
  };

  EXPECT_EQ(b.call("auth_logout"), nullptr);
  EXPECT_EQ(policy(b), nullptr);  // at once, before any pass
  b.app->poll_until([&] { return health(b)["studyRoomPolicyId"].is_null(); }, kWait, "B's helper kept the policy");
  EXPECT_EQ(view(b)["accountId"], nullptr);
  std::this_thread::sleep_for(3s);  // signed out, nothing is sent for the room
  EXPECT_EQ(departures(), 0u);

  b.sign_in("bob@example.com");
  b.app->poll_until([&] { return departures() >= 1 && view(b)["room"].is_null(); }, kWait,
                    "the departure was never delivered");
  EXPECT_EQ(view(b)["pendingLeave"], false);
  // A's room goes on without B.
  a.app->poll_until([&] { return view(a)["room"]["members"].size() == 1; }, kWait, "A still lists B");
  a.shut_down();
  b.shut_down();
}

TEST_F(StudyRoomTwoMacsE2E, AnOrdinaryFocusStartsWhileTheRoomServiceHangs) {
  a.prepare(*svc, "Ann's Mac", true);
  a.ctl({"make-app", "Blocked.app", "--id", kBlocked});
  a.start();
  a.app->wait_helper_projecting(a.support());
  a.sign_in("ann@example.com");
  const Json created = a.call("friend_focus_create", {{"input", {{"durationMinutes", 15}, {"hardLock", false},
                                                                 {"name", "Exam prep"}, {"displayName", "Ann"}}}});
  const std::string room = created["room"]["id"];
  const Json ready =
      a.call("friend_focus_ready", {{"ready", true}, {"blocklistId", "list-a"}, {"targets", targets()}});
  ASSERT_EQ(ready["room"]["me"]["ready"], true) << ready;

  // The service stops answering the room's reads; wait for a pass to be held on one.
  kelvane_cloud::RouteOverride stuck;
  stuck.method = "GET";
  stuck.path = "/api/friend-focus/rooms/" + room;
  stuck.hang = true;
  svc->add_override(stuck);
  const auto reads = [&] {
    std::size_t n = 0;
    for (const auto& r : svc->requests()) n += r.method == "GET" && r.path == stuck.path;
    return n;
  };
  const std::size_t before = reads();
  a.app->poll_until([&] { return reads() > before; }, kWait, "no pass read the room");

  // The page hands over a focus of its own: written and acknowledged by the helper.
  const Json applied = a.app->eval(e2e::settle(
      "apply_block",
      "{config: {protocolVersion: 2, owners: [{instanceId: 'manual-1', kind: 'manual', apps: [], domains: "
      "['news.example.com'], mode: 'blocklist', hard: false, endsAtMs: Date.now() + 600000}], epoch: null, "
      "generation: null, sessionId: 'manual-1', apps: [], domains: ['news.example.com'], mode: 'blocklist', "
      "hardLock: false, adult: false, endsAtMs: Date.now() + 600000}}"));
  ASSERT_EQ(applied[0], true) << applied;
  EXPECT_EQ(applied[1]["active"], true);
  a.app->poll_until([&] { return health(a)["appliedGeneration"] == applied[1]["requestedGeneration"]; }, kWait,
                    "the helper never applied the focus");

  // Once the service answers again, the room's pass finds Ann ready beside a focus and withdraws it.
  svc->clear_overrides();
  a.app->poll_until([&] { return view(a)["room"]["me"]["ready"] == false; }, kWait, "Ann stayed ready");
  bool withdrawn = false;
  for (const auto& r : svc->requests())
    withdrawn |= r.method == "POST" && r.path == stuck.path + "/ready" && r.body == R"({"ready":false})";
  EXPECT_TRUE(withdrawn);
  const Json hand_off = e2e::read_json(a.support() / "StudyRoom.json");
  EXPECT_TRUE(!hand_off.is_object() || hand_off["policy"].is_null()) << "no room took the blocker: " << hand_off;
  a.shut_down();
}

TEST_F(StudyRoomTwoMacsE2E, AHardLockRoomHoldsSignOutAndQuit) {
  start_both();
  running_room(true);
  const Json refused = b.app->eval(e2e::settle("auth_logout", Json::object()));
  EXPECT_EQ(refused, Json({false, "hard_lock_active"}));
  EXPECT_TRUE(policy(b).is_object());
  b.app->call({{"op", "request_exit"}});
  b.app->poll_until([&] { return b.app->call({{"op", "dialogs"}}).size() == 1; }, 30s, "no refusal dialog");
  EXPECT_EQ(b.app->call({{"op", "dialogs"}})[0]["title"], "You can't quit Kelvane while a blocking session is active");
  EXPECT_TRUE(b.app->running());
  a.shut_down();
  b.shut_down();
}

}  // namespace
