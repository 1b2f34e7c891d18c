// Blocked-attempt reports: the queue's minute and retry rules, the report body, the current check,
// and both loops driven pass by pass on a manual clock against the local cloud service (in process,
// its clock the same manual clock) holding a real active room of two members.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <future>
#include <thread>

#include "cloud/client.h"
#include "cloud_service.h"
#include "friend_focus/attempts.h"
#include "friend_focus/protection.h"
#include "friend_focus/transport.h"
#include "friend_focus_fixture.h"
#include "room_service_fixture.h"

namespace {

using namespace std::chrono_literals;
using friend_focus::AttemptKind;
using friend_focus::AttemptQueue;
using friend_focus::MonoInstant;
using friend_focus::PendingAttempt;
using friend_focus::RoomAttempt;
using friend_focus::RoomState;
using friend_focus::SendOutcome;
using testsupport::kRoomNow;

// The start is not zero, so a time left at its default value cannot pass for it.
constexpr MonoInstant kT0 = 1'000s;

// Session and observation time are fixed, so attempts made here differ only by room and kind.
RoomAttempt attempt_in(std::string room, AttemptKind kind = AttemptKind::app) {
  return {std::move(room), "mac.room.1", kRoomNow, kind};
}

TEST(FriendFocusAttemptQueue, OneAttemptPerRoomAndMinuteWhateverTheKind) {
  AttemptQueue q;
  ASSERT_TRUE(q.enqueue("ann", 1, attempt_in("r1"), kT0, "mac.o1"));
  EXPECT_EQ(q.pending->created, kT0);
  // A new attempt is due at once; only a retry moves the due time away from the creation time.
  EXPECT_EQ(q.pending->due, kT0);
  EXPECT_EQ(q.pending->sends, 0);
  struct Case {
    const char* label;
    std::string account;
    std::uint64_t generation;
    std::string room;
    MonoInstant at;
    bool accepted;
  };
  // Each case is judged against the first accepted attempt alone.
  const std::vector<Case> cases = {
      {"same room, website, 59.999 s later", "ann", 1, "r1", kT0 + 59'999ms, false},
      {"same room, 60 s later", "ann", 1, "r1", kT0 + 60s, true},
      {"another room", "ann", 1, "r2", kT0 + 1s, true},
      {"another generation", "ann", 2, "r1", kT0 + 1s, true},
      {"another account", "bob", 1, "r1", kT0 + 1s, true},
  };
  // A fresh queue per case keeps an accepted attempt from becoming the one the next case is judged
  // against.
  for (const auto& c : cases) {
    AttemptQueue fresh;
    ASSERT_TRUE(fresh.enqueue("ann", 1, attempt_in("r1"), kT0, "mac.o1"));
    const auto before = fresh;
    // The second attempt is a website where the first was an app, so a refusal shows that the kind
    // is no part of the key.
    EXPECT_EQ(fresh.enqueue(c.account, c.generation, attempt_in(c.room, AttemptKind::website), c.at, "mac.o2"),
              c.accepted)
        << c.label;
    if (c.accepted) {
      EXPECT_EQ(fresh.pending->event_id, "mac.o2") << c.label << ": the newer attempt replaces the waiting one";
      // Acceptance restarts the minute from the newer attempt.
      EXPECT_EQ(fresh.last_key->at, c.at) << c.label;
    } else {
      EXPECT_EQ(fresh.pending, before.pending) << c.label << ": a duplicate changes nothing";
      // The key keeps its old time, so repeated duplicates cannot stretch the minute: after a
      // refusal at 59.999 s an attempt at 60 s is still accepted.
      EXPECT_EQ(fresh.last_key, before.last_key) << c.label;
    }
  }
}

TEST(FriendFocusAttemptQueue, RetryRules) {
  struct Case {
    const char* label;
    // The change receives both the queue and the attempt taken from it, because some rules look at
    // the attempt's sends and others at what the queue holds by now.
    std::function<void(AttemptQueue&, PendingAttempt&)> change;
    MonoInstant at;
    bool back;
  };
  // Limits are exclusive: an attempt goes back after two sends but not after three, and at 29.999
  // s of age but not at 30 s. It also has to match the last key and must not displace a newer
  // attempt.
  const std::vector<Case> cases = {
      {"first failure", [](auto&, auto&) {}, kT0 + 1s, true},
      {"sent twice", [](auto&, auto& a) { a.sends = 2; }, kT0 + 1s, true},
      {"sent three times", [](auto&, auto& a) { a.sends = 3; }, kT0 + 1s, false},
      {"29.999 s old", [](auto&, auto&) {}, kT0 + 29'999ms, true},
      {"30 s old", [](auto&, auto&) {}, kT0 + 30s, false},
      {"a newer attempt waits", [](auto& q, auto&) { q.enqueue("ann", 1, attempt_in("r2"), kT0 + 1s, "mac.n"); },
       kT0 + 1s, false},
      {"key gone (account change)", [](auto& q, auto&) { q.clear(); }, kT0 + 1s, false},
      {"key of another generation", [](auto& q, auto&) { q.last_key->generation = 2; }, kT0 + 1s, false},
      {"key of another room", [](auto& q, auto&) { q.last_key->room_id = "r2"; }, kT0 + 1s, false},
  };
  for (const auto& c : cases) {
    AttemptQueue q;
    ASSERT_TRUE(q.enqueue("ann", 1, attempt_in("r1"), kT0, "mac.o1"));
    // Taking the attempt empties the waiting place but leaves the last key, which the cases below
    // alter and retry() compares with.
    PendingAttempt a = *q.take_due(kT0);
    // Stands for the one send that has just failed.
    a.sends = 1;
    c.change(q, a);
    // Taken after the change, because one case queues a newer attempt and the refused retry must
    // leave that one waiting.
    const auto pending_before = q.pending;
    EXPECT_EQ(q.retry(a, c.at), c.back) << c.label;
    if (c.back) {
      // The delay counts from the failure, not from the creation: failing 1 s after kT0 makes the
      // attempt due at kT0 + 6 s.
      EXPECT_EQ(q.pending->due, c.at + 5s) << c.label;
      EXPECT_EQ(q.pending->created, kT0) << c.label << ": created never moves";
      EXPECT_FALSE(q.take_due(c.at + 4'999ms)) << c.label;
      EXPECT_TRUE(q.take_due(c.at + 5s)) << c.label;
    } else {
      EXPECT_EQ(q.pending, pending_before) << c.label;
    }
  }
}

// The body carries the event id and the kind and nothing else; room, account and observation time
// do not appear in it. Comparing text also pins the order of the keys.
TEST(FriendFocusAttemptQueue, ReportBody) {
  PendingAttempt a;
  a.event_id = "mac.obs-1";
  a.kind = AttemptKind::website;
  EXPECT_EQ(json::dump_compact(friend_focus::attempt_body(a)), R"({"eventId":"mac.obs-1","kind":"website"})");
  a.kind = AttemptKind::app;
  EXPECT_EQ(json::dump_compact(friend_focus::attempt_body(a)), R"({"eventId":"mac.obs-1","kind":"app"})");
}

// A Mac signed in as Ann in a running room with Bob, its room state and helper files on disk, the
// service's clock the test's.
class FriendFocusAttempts : public testsupport::RoomFixture {
 protected:
  void SetUp() override {
    RoomFixture::SetUp();
    // Nanoseconds divided by 1,000,000 give the milliseconds the service works in. Because it
    // shares the manual clock, the times it logs differ by exactly what a test advanced.
    svc = testsupport::start_room_service(dir.path() / "cloud", [this] { return clock.wallNs() / 1'000'000; });
    ASSERT_TRUE(svc);
    // The app and the test share this runtime, so a test can inspect or lock the very queue the
    // passes work on.
    fake.app.manage(runtime);
    ann = svc->seed_user("ann@example.com", "pw-12345678").value();
    bob = svc->seed_user("bob@example.com", "pw-12345678").value();
    sign_in(ann.id, ann.token);
    room = start_room();
  }
  void TearDown() override {
    svc->clear_overrides();
    // A cancelled report may still be running after its pass has returned. This waits up to 2000 ×
    // 5 ms, about 10 s of real time, for such reports to end before the client and the service go
    // away.
    for (int i = 0; i < 2000 && friend_focus::reports_in_flight() > 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(friend_focus::reports_in_flight(), 0u);
    // The request limit is global and one test changes it, so it is put back for the tests that
    // follow.
    cloud::set_room_request_limit(cloud::kRoomRequestLimit);
    cloud::configure(nullptr);
    RoomFixture::TearDown();
  }

  // The token is passed explicitly, so Bob can act on the service while Ann stays the account
  // signed in on this Mac. A failed call fails the test and gives a null value.
  json::Value call(const std::string& token, const std::string& path, const json::Value& body) {
    auto reply = cloud::post_auth_json(path, token, body);
    EXPECT_TRUE(reply.has_value()) << path << ": " << (reply ? "" : reply.error().message);
    return reply.value_or(json::Value());
  }
  // Ann hosts, Bob joins, both ready, Ann starts: the room as Ann's Mac reads it.
  friend_focus::Room start_room() {
    auto created = call(ann.token, "/friend-focus/rooms", json::Value{{"durationMinutes", 30}, {"hardLock", false}});
    const std::string id = created["room"]["id"];
    call(bob.token, "/friend-focus/join",
         json::Value{{"code", created["room"]["inviteCode"]}, {"acceptedHardLock", false}});
    for (const auto* token : {&ann.token, &bob.token})
      call(*token, "/friend-focus/rooms/" + id + "/ready", json::Value{{"ready", true}});
    // Starting comes last, after both members have joined and reported ready.
    auto started = call(ann.token, "/friend-focus/rooms/" + id + "/start", json::Value::object());
    auto r = friend_focus::room_from(started);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    EXPECT_EQ(r->status, "active");
    return r.value_or(friend_focus::Room{});
  }

  RoomState loaded() {
    // Always reads under Ann's id, so the result does not depend on which account is signed in at
    // the moment.
    auto s = friend_focus::load(fake.app, ann.id);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error());
    return s.value_or(RoomState{});
  }
  void save(const RoomState& s) { ASSERT_TRUE(friend_focus::save(fake.app, ann.id, s).has_value()); }

  // The helper's heartbeat, written half a second ago, enforcing `policy` (or nothing).
  void heartbeat(const std::optional<study_room_policy::Policy>& policy) {
    // Without a policy the heartbeat says that the helper runs but enforces no room. The time in
    // either form is replaced just below.
    auto h = policy ? confirming(*policy) : json::Value{{"updatedAtMs", 0}, {"pid", 4242}, {"studyRoomProtocol", 1},
                                                        {"studyRoomActive", false}};
    h["updatedAtMs"] = static_cast<double>(clock.wallNs() / 1'000'000) - 500;
    put_health(h);
    // Remembered so that advance() can repeat the same confirmation later.
    confirmed = policy;
  }
  // Time passes while the helper keeps writing its heartbeat.
  void advance(std::chrono::milliseconds d) {
    // The clock moves first and the heartbeat is written after it, so it is again 500 ms old.
    // Otherwise an advance of 47 s would leave a heartbeat of that age on disk.
    clock.advanceMs(d.count());
    heartbeat(confirmed);
  }
  std::uint64_t now() const { return static_cast<std::uint64_t>(clock.wallNs() / 1'000'000); }

  // Ann's Mac arms the room and the helper confirms it, through the observation loop.
  study_room_policy::Policy arm(friend_focus::ObservationLoop& loop) {
    // Arming takes two passes. The first derives a policy from the room and the targets and waits
    // for confirmation; the heartbeat then confirms that policy, and the second pass records the
    // acknowledgement and clears the waiting message.
    auto s = loaded();
    s.room = room;
    s.prepared = friend_focus::Targets{{"com.example.Chat"}, {"example.com"}};
    save(s);
    loop.pass();
    s = loaded();
    EXPECT_EQ(s.error, std::string(friend_focus::kAwaitingConfirmation));
    EXPECT_TRUE(s.policy.has_value());
    // The policy has to come from the stored state, since the first pass created it there and the
    // helper must confirm that same one.
    heartbeat(s.policy);
    loop.pass();
    s = loaded();
    EXPECT_EQ(s.error, std::nullopt) << "the wait for the helper is over";
    EXPECT_TRUE(s.first_ack_ms.has_value());
    return s.policy.value_or(study_room_policy::Policy{});
  }

  struct Seen {
    std::string id;
    AttemptKind kind;
    std::uint64_t at;
  };
  // Writes the complete file on every call, so a test that wants older observations to remain
  // lists them again.
  void observe(const study_room_policy::Policy& p, const std::vector<Seen>& seen) {
    json::Value events = json::Value::array();
    for (const auto& o : seen)
      events.push_back({{"id", o.id},
                        {"policyId", p.policy_id},
                        {"sessionId", p.session_id},
                        {"kind", o.kind == AttemptKind::app ? "app" : "website"},
                        {"observedAtMs", o.at}});
    put("StudyRoomObservations.json", json::dump_compact(json::Value{{"version", 1}, {"events", events}}));
  }

  // The service logs the full path with its "/api" prefix, while the client calls in this fixture
  // leave the prefix out.
  std::string attempts_path() const { return "/api/friend-focus/rooms/" + room.id + "/attempts"; }
  std::vector<kelvane_cloud::LoggedRequest> reports() const {
    std::vector<kelvane_cloud::LoggedRequest> out;
    for (auto& r : svc->requests())
      if (r.method == "POST" && r.path == attempts_path()) out.push_back(r);
    return out;
  }
  // With `times` left at 0 the answer stays in force until the overrides are cleared; the 503 test
  // receives it three times.
  void answer_reports(int status, std::string body, int times = 0) {
    kelvane_cloud::RouteOverride o;
    o.method = "POST";
    o.path = attempts_path();
    o.status = status;
    o.body = std::move(body);
    o.times = times;
    svc->add_override(std::move(o));
  }
  void hang_reports() {
    kelvane_cloud::RouteOverride o;
    o.method = "POST";
    o.path = attempts_path();
    o.hang = true;
    svc->add_override(std::move(o));
  }
  bool report_received() {
    // The report comes from another thread, so this waits in real time, about 10 s at most; the
    // manual clock has no say in it.
    for (int i = 0; i < 2000; ++i) {
      if (!reports().empty()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // Returns a copy made under the lock, so a caller can look at it without holding the lock. A
  // caller that already holds it must not call this.
  std::optional<PendingAttempt> pending() {
    std::lock_guard lock(runtime->attempts);
    return runtime->queue.pending;
  }
  // Queues an attempt for the armed policy as the observation loop would.
  void queue_attempt(const study_room_policy::Policy& p, const std::string& id, std::uint64_t observed_at) {
    // Goes straight to the queue without the observation loop's checks, so what is then refused is
    // refused by the sending pass. The current generation is used, as an older one would mark the
    // attempt as stale.
    std::lock_guard lock(runtime->attempts);
    runtime->queue.enqueue(ann.id, friend_focus::ACCOUNT_GENERATION.load(),
                           RoomAttempt{p.room_id, p.session_id, observed_at, AttemptKind::app},
                           friend_focus::mono_now(), "mac." + id);
  }
  // The events Ann's Mac sent to the page so far.
  std::size_t views() const {
    std::size_t n = 0;
    for (const auto& [name, payload] : fake.backend->events) n += name == friend_focus::kChangedEvent;
    return n;
  }

  std::shared_ptr<friend_focus::RoomRuntime> runtime = std::make_shared<friend_focus::RoomRuntime>();
  std::unique_ptr<kelvane_cloud::Service> svc;
  kelvane_cloud::SeededUser ann, bob;
  friend_focus::Room room;
  std::optional<study_room_policy::Policy> confirmed;
};

TEST_F(FriendFocusAttempts, AnAppThenAWebsiteWithinAMinuteMakeOneReportAndAThirdLaterAnother) {
  friend_focus::ObservationLoop loop(fake.app);
  const auto p = arm(loop);
  advance(5s);
  observe(p, {{"obs-1", AttemptKind::app, now() - 1000}});
  loop.pass();
  EXPECT_EQ(friend_focus::attempt_pass(fake.app), SendOutcome::sent);
  advance(10s);
  observe(p, {{"obs-1", AttemptKind::app, now() - 11'000}, {"obs-2", AttemptKind::website, now() - 500}});
  // The website came within the minute of the app, and both observations stay in the file, so
  // repeated passes must neither queue the second nor repeat the first.
  for (int i = 0; i < 3; ++i) {
    loop.pass();  // the helper keeps both in its file
    EXPECT_EQ(friend_focus::attempt_pass(fake.app), SendOutcome::none) << "pass " << i;
    advance(1s);
  }
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_EQ(reports()[0].body, R"({"eventId":"mac.obs-1","kind":"app"})");

  // The 10 s, the three passes of 1 s and these 47 s add up to 60 s, the first moment at which the
  // same room is accepted again.
  advance(47s);  // 60 s after the first was accepted
  observe(p, {{"obs-1", AttemptKind::app, now() - 61'000},
              {"obs-2", AttemptKind::website, now() - 51'000},
              {"obs-3", AttemptKind::website, now() - 200}});
  loop.pass();
  // What goes out is obs-3: the website refused within the minute is not brought back once the
  // minute is over.
  EXPECT_EQ(friend_focus::attempt_pass(fake.app), SendOutcome::sent);
  ASSERT_EQ(reports().size(), 2u);
  EXPECT_EQ(reports()[1].body, R"({"eventId":"mac.obs-3","kind":"website"})");

  // Bob's feed shows both reports as Ann's.
  auto feed = cloud::get_auth("/friend-focus/rooms/" + room.id + "/events", bob.token);
  ASSERT_TRUE(feed.has_value());
  ASSERT_EQ((*feed)["events"].size(), 2u);
  EXPECT_EQ((*feed)["events"][1]["kind"], "website");
}

TEST_F(FriendFocusAttempts, AnObservationThatDoesNotMatchYetIsExaminedAgain) {
  friend_focus::ObservationLoop loop(fake.app);
  const auto p = arm(loop);
  advance(5s);
  // Stamped by the helper 400 ms ahead of this Mac's clock.
  observe(p, {{"obs-ahead", AttemptKind::app, now() + 400}});
  // The observation is not taken yet, but it must not be marked as seen either, or the next pass
  // would skip it for good.
  loop.pass();
  EXPECT_FALSE(pending());
  // One second later the stamp that lay 400 ms ahead lies 600 ms in the past and is acceptable.
  advance(1s);
  loop.pass();
  ASSERT_TRUE(pending());
  EXPECT_EQ(pending()->event_id, "mac.obs-ahead");
}

TEST_F(FriendFocusAttempts, SeenObservationsAreForgottenWhenTheAccountGenerationMoves) {
  friend_focus::ObservationLoop loop(fake.app);
  const auto p = arm(loop);
  advance(5s);
  observe(p, {{"obs-1", AttemptKind::app, now() - 100}});
  loop.pass();
  ASSERT_TRUE(pending());
  // The token is renewed for the same account: the queue is emptied, and the observation, still
  // credible, is queued again under the new generation.
  friend_focus::invalidate_transport(fake.app);
  EXPECT_FALSE(pending());
  {
    std::lock_guard lock(runtime->attempts);
    // The key goes together with the waiting attempt, so the minute of the old generation does not
    // hold back the new one.
    EXPECT_FALSE(runtime->queue.last_key);
  }
  advance(1s);
  // The file still holds only obs-1, so the attempt found next proves that the loop forgot having
  // seen it.
  loop.pass();
  ASSERT_TRUE(pending());
  EXPECT_EQ(pending()->generation, friend_focus::ACCOUNT_GENERATION.load());
}

TEST_F(FriendFocusAttempts, A503IsSentAgainTwiceFiveSecondsApart) {
  friend_focus::ObservationLoop loop(fake.app);
  const auto p = arm(loop);
  advance(5s);
  answer_reports(503, R"({"error":"busy"})");
  observe(p, {{"obs-1", AttemptKind::app, now() - 100}});
  loop.pass();
  std::vector<SendOutcome> outcomes;
  // One pass a second for 17 passes. The report is due at 0, 5 and 10 s; the passes after that
  // show that no fourth request follows.
  for (int s = 0; s <= 16; ++s) {
    outcomes.push_back(friend_focus::attempt_pass(fake.app));
    advance(1s);
  }
  const auto sent = reports();
  ASSERT_EQ(sent.size(), 3u);
  // The gap is exact because the service stamps requests with the same manual clock.
  EXPECT_EQ(sent[1].at_ms - sent[0].at_ms, 5000);
  EXPECT_EQ(sent[2].at_ms - sent[1].at_ms, 5000);
  EXPECT_EQ(outcomes[0], SendOutcome::retried);
  EXPECT_EQ(outcomes[5], SendOutcome::retried);
  EXPECT_EQ(outcomes[10], SendOutcome::dropped) << "the third failure ends it";
  EXPECT_FALSE(pending());
}

TEST_F(FriendFocusAttempts, FailuresOfTheNetworkOrServerAreRetriedOthersNever) {
  friend_focus::ObservationLoop loop(fake.app);
  const auto p = arm(loop);
  // Each case makes one pass at once and one 5 s later. Two requests mean the failure was retried,
  // one means it was final.
  struct Case {
    int status;  // 0: the service holds the request past the limit
    bool retried;
  };
  const std::vector<Case> cases = {{0, true},    {408, true},   {429, true},   {500, true},  {503, true},
                                   {400, false}, {403, false},  {404, false},  {409, false}, {401, false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Only a held request waits out the limit; every report must reach the service to be counted,
    // which on a loaded machine can take longer than a held one is kept waiting.
    cloud::set_room_request_limit(c.status == 0 ? 1500ms : 30'000ms);
    sign_in(ann.id, ann.token);  // a 401 signs the session out
    svc->clear_overrides();
    svc->clear_requests();
    {
      std::lock_guard lock(runtime->attempts);
      // Only 6 s pass between two cases, so the last key of the case before would have this
      // attempt refused as a duplicate.
      runtime->queue.clear();
    }
    if (c.status == 0)
      hang_reports();
    else
      answer_reports(c.status, R"({"error":"no","code":"SOMETHING"})");
    advance(1s);
    queue_attempt(p, "obs-" + std::to_string(++n), now() - 100);
    const auto first = friend_focus::attempt_pass(fake.app);
    if (c.retried)
      EXPECT_EQ(first, SendOutcome::retried);
    else  // a 401 signs the session out, whose cancel may reach the report before its answer
      EXPECT_TRUE(first == SendOutcome::refused || (c.status == 401 && first == SendOutcome::cancelled));
    // Exactly the retry delay: an attempt that was put back is due now, and after a final answer
    // the queue is empty.
    advance(5s);
    EXPECT_EQ(friend_focus::attempt_pass(fake.app), c.retried ? SendOutcome::retried : SendOutcome::none);
    EXPECT_EQ(reports().size(), c.retried ? 2u : 1u);
  }
}

TEST_F(FriendFocusAttempts, DroppedWithoutARequestWhenTheRoomNoLongerBacksIt) {
  friend_focus::ObservationLoop loop(fake.app);
  const auto p = arm(loop);
  // The armed room is kept so that every round can restore it after a case has ended it.
  const RoomState armed = loaded();
  auto change_state = [&](const std::function<void(RoomState&)>& f) {
    auto s = loaded();
    f(s);
    save(s);
  };
  struct Case {
    const char* label;
    std::function<void()> change;
    // Most cases need no undo because the start of the next round resets the room, the leave flag
    // and the heartbeat.
    std::function<void()> undo = [] {};
  };
  // Each attempt was observed 1 s before the change. Setting the clock back 2 s puts it 1 s in the
  // future; advancing 29 s makes it exactly 30 s old, which is already too old.
  const std::vector<Case> cases = {
      {"the room ended", [&] { change_state([](auto& s) { s.room->status = "ended"; }); }},
      {"the helper stopped confirming", [&] { heartbeat(std::nullopt); }},
      {"the user is leaving", [&] { change_state([](auto& s) { s.pending_leave = true; }); }},
      {"the observation lies ahead of this clock", [&] { clock.jumpWallMs(-2000); }, [&] { clock.jumpWallMs(2000); }},
      {"the observation is 30 s old", [&] { advance(29s); }},
      {"another account signed in",
       [&] {
         // The account row is changed directly in the store, so the pass has to notice the other
         // account by itself.
         auto conn = db->conn();
         ASSERT_TRUE(db::set_account(*conn, bob.id, bob.email).has_value());
       },
       [&] { sign_in(ann.id, ann.token); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    change_state([&](auto& s) {
      s.room = armed.room;
      s.pending_leave = false;
    });
    heartbeat(p);
    advance(1s);
    queue_attempt(p, "obs", now() - 1000);
    c.change();
    // "dropped" and not "none": the attempt was due and was taken, and the check made just before
    // sending rejected it.
    EXPECT_EQ(friend_focus::attempt_pass(fake.app), SendOutcome::dropped);
    EXPECT_FALSE(pending());
    c.undo();
    // The lock is held to the end of the round, so it comes after the pending() call, which takes
    // it too. Clearing removes the key that would refuse the same room in the next round.
    std::lock_guard lock(runtime->attempts);
    runtime->queue.clear();
  }
  EXPECT_TRUE(reports().empty());
}

TEST_F(FriendFocusAttempts, ACancelAbandonsTheReportALeaveKeepsTheQueueAnAccountChangeEmptiesIt) {
  friend_focus::ObservationLoop loop(fake.app);
  const auto p = arm(loop);
  hang_reports();
  advance(1s);
  queue_attempt(p, "obs-1", now() - 100);
  // The pass blocks in its request, so it runs on another thread while this one cancels it.
  auto out = std::async(std::launch::async, [&] { return friend_focus::attempt_pass(fake.app); });
  // Waiting until the service has the request makes sure that the cancel meets a report on its way
  // and not one still to be sent.
  ASSERT_TRUE(report_received());
  // Meanwhile another room's attempt waits in the queue.
  {
    std::lock_guard lock(runtime->attempts);
    // The other room has its own key, so the minute rule does not refuse this attempt.
    runtime->queue.enqueue(ann.id, friend_focus::ACCOUNT_GENERATION.load(),
                           RoomAttempt{"fedcba9876543210fedcba98", "mac.other", now() - 100, AttemptKind::website},
                           friend_focus::mono_now(), "mac.obs-2");
  }
  runtime->cancel.notify_waiters();  // what leaving the room does
  ASSERT_EQ(out.wait_for(20s), std::future_status::ready) << "the request's limit is 4 s; the cancel ends the wait";
  EXPECT_EQ(out.get(), SendOutcome::cancelled);
  ASSERT_TRUE(pending()) << "leaving keeps the queue";
  // The cancelled report is not put back, so the other room's attempt keeps its place.
  EXPECT_EQ(pending()->event_id, "mac.obs-2");

  svc->clear_overrides();
  // The first report has to leave the log, or report_received() would return before the second one
  // arrives.
  svc->clear_requests();
  hang_reports();
  {
    std::lock_guard lock(runtime->attempts);
    runtime->queue.clear();
  }
  queue_attempt(p, "obs-3", now() - 100);
  out = std::async(std::launch::async, [&] { return friend_focus::attempt_pass(fake.app); });
  ASSERT_TRUE(report_received());
  {
    std::lock_guard lock(runtime->attempts);
    runtime->queue.enqueue(ann.id, friend_focus::ACCOUNT_GENERATION.load(),
                           RoomAttempt{"fedcba9876543210fedcba98", "mac.other", now() - 100, AttemptKind::website},
                           friend_focus::mono_now(), "mac.obs-5");
  }
  // Unlike the bare notification above, this both ends the wait of the request and clears what is
  // queued behind it.
  friend_focus::invalidate_transport(fake.app);
  ASSERT_EQ(out.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(out.get(), SendOutcome::cancelled);
  EXPECT_FALSE(pending()) << "an account change empties the queue";
}

TEST_F(FriendFocusAttempts, TheObservationLoopSkipsASecondWhileTheRoomIsHeld) {
  friend_focus::ObservationLoop loop(fake.app);
  const auto p = arm(loop);
  auto s = loaded();
  // An error that does not come from waiting for the helper, so a later pass can show that it
  // leaves such errors alone.
  s.error = "Room identity changed unexpectedly.";
  save(s);
  const auto stored = stored_text(ann.id);
  const auto emitted = views();
  {
    // This thread holds the room lock while it runs the pass, so a pass that waited for the lock
    // would never return. It has to give up at once, without writing, sending the view or
    // queueing.
    auto held = runtime->lock.lock();  // a long command
    advance(5s);
    observe(p, {{"obs-1", AttemptKind::app, now() - 100}});
    loop.pass();
    EXPECT_EQ(views(), emitted);
    EXPECT_EQ(stored_text(ann.id), stored);
    EXPECT_FALSE(pending());
  }
  loop.pass();
  EXPECT_EQ(views(), emitted + 1);
  // The skipped pass did not mark the observation as seen, so the first pass after the release
  // still queues it.
  EXPECT_TRUE(pending());
  EXPECT_EQ(loaded().error, "Room identity changed unexpectedly.") << "only the helper's wait is cleared";
}

TEST_F(FriendFocusAttempts, AnUnchangedStateIsNotWrittenAgainButEveryPassSendsTheView) {
  friend_focus::ObservationLoop loop(fake.app);
  (void)arm(loop);
  auto writes = [&] {
    auto conn = db->conn();
    // SQLite counts the rows changed through this connection since it was opened, and an update
    // that stores the same text counts as well. An equal count therefore proves that nothing was
    // written.
    return sqlite3_total_changes64(conn->raw());
  };
  const auto emitted = views();
  const auto before = writes();
  for (int i = 0; i < 3; ++i) {
    advance(1s);
    loop.pass();
  }
  EXPECT_EQ(writes(), before) << "nothing changed";
  EXPECT_EQ(views(), emitted + 3);
  auto s = loaded();
  // This error is about the helper, so a pass that finds the helper confirming the policy clears
  // it.
  s.error = "helper_unavailable: update or enable the Mac blocking helper";
  save(s);
  loop.pass();
  // One row for each save. The pass writes here because clearing the error changed the state.
  EXPECT_EQ(writes(), before + 2) << "the test's save and the pass's";
  EXPECT_EQ(loaded().error, std::nullopt);
}

}  // namespace
