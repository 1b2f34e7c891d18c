// This Mac's side of a room: the local reconcile against a real store, the helper's heartbeat and
// StudyRoom.json; the recorded session's clamp; the hard lock and reservation queries the guards
// and apply_block ask; and whether a room may be readied or started here.
#include <gtest/gtest.h>

#include <functional>

#include "blocking/blocking.h"
#include "friend_focus/departures.h"
#include "friend_focus/protection.h"
#include "friend_focus_fixture.h"

namespace {

using friend_focus::RoomState;
using study_room_policy::Policy;
using testsupport::kRoomNow;
using testsupport::rfc3339;
using testsupport::RoomFixture;

// In milliseconds.
constexpr std::uint64_t kHour = 3'600'000;
const std::string kRoomId = "0123456789abcdef01234567";
const std::string kMemberId = "aaaaaaaaaaaaaaaaaaaaaaaa";

// A room with one member, who is ready and is this Mac's user. It expires an hour after its end.
// The times are stored as text, as the service sends them.
friend_focus::Room room(std::string status, std::uint64_t starts, std::uint64_t ends, bool hard = false) {
  friend_focus::Room r;
  r.id = kRoomId;
  r.invite_code = "ABCDEFGH";
  r.duration_minutes = 60;
  r.hard_lock = hard;
  r.status = std::move(status);
  r.starts_at = rfc3339(starts);
  r.ends_at = rfc3339(ends);
  r.expires_at = rfc3339(ends + kHour);
  r.members = {{kMemberId, "Ann", true, "host", true}};
  r.me = {true, true};
  return r;
}

// The policy this Mac arms for `r` at `armed`.
Policy armed_policy(const friend_focus::Room& r, std::uint64_t armed) {
  // The same form of id that reconcile_local gives a policy it arms, so tests can compare the
  // published id with text built from the arming time.
  const std::string id = "mac." + r.id + "." + std::to_string(armed);
  // Start and end are read back from the room's own texts, so the policy agrees with the room to
  // the millisecond. Both texts must be present, because they are dereferenced without a check.
  return {id,
          id,
          r.id,
          static_cast<std::uint64_t>(friend_focus::timestamp(*r.starts_at).value()),
          static_cast<std::uint64_t>(friend_focus::timestamp(*r.ends_at).value()),
          armed,
          {"com.example.Chat"},
          {"example.com"},
          r.hard_lock};
}

class FriendFocusProtection : public RoomFixture {
 protected:
  // The base goes first because signing in needs the store it opens and the keychain it installs.
  void SetUp() override {
    RoomFixture::SetUp();
    sign_in("user-1");
  }

  // The state is loaded and not built by hand, because reconcile_local refuses one whose
  // generation is not the current one.
  RoomState fresh_state() {
    auto s = friend_focus::load(fake.app, "user-1");
    EXPECT_TRUE(s.has_value());
    return s.value_or(RoomState{});
  }
  // An active room of an hour that began a minute ago, this member ready with a blocklist.
  RoomState ready_state(bool hard = false) {
    auto s = fresh_state();
    s.room = room("active", kRoomNow - 60'000, kRoomNow + kHour, hard);
    s.prepared = friend_focus::Targets{{"com.example.Chat"}, {"example.com"}};
    // Consent follows the room's hard lock, so a hard room is ready as well. Cases about missing
    // consent take it away again.
    s.consent_hard_lock = hard;
    return s;
  }
  // The same room armed a second after its start, its policy published.
  RoomState armed_state(bool confirmed, bool hard = false) {
    // Only StudyRoom.json is written here. The state itself is not saved, so a row found after a
    // reconcile was put there by the reconcile.
    auto s = ready_state(hard);
    s.policy = armed_policy(*s.room, kRoomNow - 59'000);
    // The helper's first confirmation came nine seconds after arming. A recorded session starts at
    // this moment.
    if (confirmed) s.first_ack_ms = kRoomNow - 50'000;
    EXPECT_TRUE(study_room_policy::write(s.policy).has_value());
    return s;
  }
  // The heartbeat of a helper that holds no room policy, written `age` ms ago.
  json::Value idle_heartbeat(double age) const {
    // A smaller age means a later heartbeat. Tests set it against the time of the release request
    // to decide whether the helper has seen the request.
    return json::Value{{"updatedAtMs", static_cast<double>(kRoomNow) - age},
                       {"pid", 4242},
                       {"studyRoomProtocol", 1},
                       {"studyRoomPolicyId", nullptr},
                       {"studyRoomSessionId", nullptr},
                       {"studyRoomEndsAtMs", nullptr},
                       {"studyRoomActive", false},
                       {"studyRoomReleasedPolicyId", nullptr},
                       {"studyRoomExpiredPolicyId", nullptr}};
  }
  // What StudyRoom.json holds: "absent", "null" or the policy's id.
  std::string published() {
    // A missing file and a file holding null are kept apart: the first means nothing was
    // published, the second that the helper is told to let go.
    auto text = study_room_policy::read_bounded("StudyRoom.json", 64 * 1024);
    if (!text) return "absent";
    auto doc = json::parse_strict(*text);
    if (!doc) return "unreadable";
    const auto& policy = (*doc)["policy"];
    if (policy.is_null()) return "null";
    return policy.value("policyId", std::string("?"));
  }
  void clear_store() {
    auto conn = db->conn();
    auto st = db::Statement::prepare(*conn, "DELETE FROM kv");
    ASSERT_TRUE(st && st->run());
  }
  std::optional<RoomState> stored() {
    // Loading succeeds on an empty store too, so the row is looked for first. Otherwise "never
    // saved" would look like a saved blank state.
    if (!stored_text("user-1")) return std::nullopt;
    auto s = friend_focus::load(fake.app, "user-1");
    EXPECT_TRUE(s.has_value());
    return s ? std::optional(*s) : std::nullopt;
  }
};

// Each case describes a state and the helper's files before one pass, then what the pass leaves in
// the file, in the caller's state and in the store.
TEST_F(FriendFocusProtection, ReconcileTurnsTheRoomIntoLocalProtection) {
  struct Want {
    std::optional<std::string> error{};  // none: success
    std::string file;                    // what StudyRoom.json holds afterwards
    // Some cases expect both an error and a policy: a pass can arm, save and still report that the
    // helper has not confirmed.
    std::optional<std::uint64_t> policy_armed_at{};
    std::optional<std::uint64_t> first_ack{};
    std::optional<std::uint64_t> ended_at{};  // of the recorded session
    bool consumed = false;
    bool pending_leave = false;
    // False covers passes that had nothing to save and passes that stopped at an error before
    // saving.
    bool saved_as_held = true;  // the stored state equals the state afterwards
  };
  struct Case {
    const char* label;
    std::function<RoomState()> setup;
    Want want;
  };
  const std::string awaiting(friend_focus::kAwaitingConfirmation);
  // The arming time of the policy from armed_state(). A case that expects armed_id checks that
  // this policy stayed published; now_id stands for one armed during the pass.
  const std::uint64_t armed_at = kRoomNow - 59'000;
  const std::string armed_id = "mac." + kRoomId + "." + std::to_string(armed_at);
  const std::string now_id = "mac." + kRoomId + "." + std::to_string(kRoomNow);
  const std::vector<Case> cases = {
      {"no room", [&] { return fresh_state(); }, {.file = "absent", .saved_as_held = false}},
      {"a waiting room",
       [&] {
         auto s = ready_state();
         s.room->status = "waiting";
         return s;
       },
       {.file = "absent", .saved_as_held = false}},
      {"armed when now is the start",
       [&] {
         auto s = ready_state();
         // The start itself counts as started. The policy is armed, saved and published in one
         // pass, and the error only says that no heartbeat has confirmed it yet.
         s.room = room("active", kRoomNow, kRoomNow + kHour);
         return s;
       },
       {.error = awaiting, .file = now_id, .policy_armed_at = kRoomNow}},
      {"not armed a millisecond before the start",
       [&] {
         auto s = ready_state();
         // One millisecond earlier the pass arms nothing and writes no file.
         s.room = room("active", kRoomNow + 1, kRoomNow + kHour);
         return s;
       },
       {.error = std::string(friend_focus::kTimerNotStarted), .file = "absent", .saved_as_held = false}},
      {"not ready",
       [&] {
         auto s = ready_state();
         s.room->me.ready = false;
         return s;
       },
       {.error = std::string(friend_focus::kNotReadyAtStart), .file = "absent", .saved_as_held = false}},
      {"no blocklist prepared",
       [&] {
         auto s = ready_state();
         s.prepared.reset();
         return s;
       },
       {.error = std::string(friend_focus::kNoPreparedBlocklist), .file = "absent", .saved_as_held = false}},
      {"another focus is live",
       [&] {
         // A manual block that ends ten minutes from now is written as the live configuration.
         // While it runs, the room arms no policy.
         blocking::BlockConfig c;
         c.protocolVersion = 2;
         c.sessionId = "m";
         c.apps = {"a"};
         c.mode = "blocklist";
         c.owners = {{.instanceId = "m", .kind = "manual", .apps = {"a"}, .domains = {}, .mode = "blocklist",
                      .hard = false, .endsAtMs = static_cast<double>(kRoomNow + 600'000), .resumeAtMs = std::nullopt}};
         put("BlockConfig.json", blocking::config_to_text(c).value());
         return ready_state();
       },
       {.error = std::string(friend_focus::kOtherFocusActive), .file = "absent", .saved_as_held = false}},
      {"hard lock without consent",
       [&] {
         auto s = ready_state(true);
         s.consent_hard_lock = false;
         return s;
       },
       {.error = std::string(friend_focus::kConsentRequired), .file = "absent", .saved_as_held = false}},
      {"hard lock without consent, a policy saved",
       [&] {
         // Compare with the case before: the same error is returned, but a policy that is already
         // armed stays published and keeps its first acknowledgement. The refusal does not lift
         // protection.
         auto s = armed_state(true, true);
         s.consent_hard_lock = false;
         return s;
       },
       {.error = std::string(friend_focus::kConsentRequired), .file = armed_id, .policy_armed_at = armed_at,
        .first_ack = kRoomNow - 50'000, .saved_as_held = false}},
      {"779 minutes arm",
       [&] {
         auto s = ready_state();
         // 46,740,000 ms are 779 minutes of 60,000 ms, the longest span that is still published.
         s.room = room("active", kRoomNow, kRoomNow + 46'740'000);
         return s;
       },
       {.error = awaiting, .file = now_id, .policy_armed_at = kRoomNow}},
      {"a millisecond longer is stored, never published",
       [&] {
         auto s = ready_state();
         // The policy is kept in the state and saved, but the clock check before publishing
         // refuses it, so the file does not appear.
         s.room = room("active", kRoomNow, kRoomNow + 46'740'001);
         return s;
       },
       {.error = std::string(friend_focus::kInvalidSavedClock), .file = "absent", .policy_armed_at = kRoomNow}},
      {"the end moved by a millisecond after arming",
       [&] {
         auto s = armed_state(true);
         // The policy still carries the old end, so room and policy differ by one millisecond. The
         // pass reports this and leaves the published policy as it was.
         s.room = room("active", kRoomNow - 60'000, kRoomNow + kHour + 1);
         return s;
       },
       {.error = std::string(friend_focus::kClockChanged), .file = armed_id, .policy_armed_at = armed_at,
        .first_ack = kRoomNow - 50'000, .saved_as_held = false}},
      {"the start absent",
       [&] {
         auto s = ready_state();
         s.room->starts_at.reset();
         return s;
       },
       {.error = std::string(friend_focus::kInvalidClock), .file = "absent", .saved_as_held = false}},
      {"the helper confirms: first acknowledgement now",
       [&] {
         auto s = armed_state(false);
         // The acknowledgement takes the time of the pass, kRoomNow, and not the heartbeat's own
         // time about a second earlier.
         put_health(confirming(*s.policy));
         return s;
       },
       {.file = armed_id, .policy_armed_at = armed_at, .first_ack = kRoomNow}},
      {"confirmed again: the first acknowledgement stays",
       [&] {
         auto s = armed_state(true);
         // A later confirmation must not move the time, since the recorded session starts from it.
         put_health(confirming(*s.policy));
         return s;
       },
       {.file = armed_id, .policy_armed_at = armed_at, .first_ack = kRoomNow - 50'000, .saved_as_held = false}},
      {"released by the helper",
       [&] {
         auto s = armed_state(true);
         auto h = confirming(*s.policy);
         // The heartbeat still names the policy as its current one, yet the release wins. The
         // session ends now, and the room is marked to be left.
         h["studyRoomReleasedPolicyId"] = s.policy->policy_id;
         put_health(h);
         return s;
       },
       {.file = "null", .policy_armed_at = armed_at, .first_ack = kRoomNow - 50'000, .ended_at = kRoomNow,
        .consumed = true, .pending_leave = true}},
      {"expired by the helper",
       [&] {
         auto s = armed_state(true);
         auto h = confirming(*s.policy);
         // An expiry means the policy ran its full length, so the session ends at the policy's
         // end, an hour from now here, and not at the time of the pass. No leave follows.
         h["studyRoomExpiredPolicyId"] = s.policy->policy_id;
         put_health(h);
         return s;
       },
       {.file = "null", .policy_armed_at = armed_at, .first_ack = kRoomNow - 50'000, .ended_at = kRoomNow + kHour,
        .consumed = true}},
      {"still active at its end",
       [&] {
         auto s = armed_state(true);
         s.room = room("active", kRoomNow - kHour, kRoomNow);
         // The policy is rebuilt together with the room, so both end at kRoomNow. With the old
         // policy the pass would report a changed clock instead of reaching the end.
         s.policy = armed_policy(*s.room, kRoomNow - kHour + 1000);
         // Moved as well, so the confirmed span runs from two seconds after the start up to the
         // end.
         s.first_ack_ms = kRoomNow - kHour + 2000;
         return s;
       },
       {.file = "null", .policy_armed_at = kRoomNow - kHour + 1000, .first_ack = kRoomNow - kHour + 2000,
        .ended_at = kRoomNow, .consumed = true}},
      {"consumed and still active",
       [&] {
         auto s = armed_state(true);
         // A consumed policy is not armed, completed or published again. The pass succeeds and
         // changes nothing.
         s.consumed = true;
         return s;
       },
       {.file = armed_id, .policy_armed_at = armed_at, .first_ack = kRoomNow - 50'000, .consumed = true,
        .saved_as_held = false}},
      {"ended while the helper still reports the policy",
       [&] {
         auto s = armed_state(true);
         s.room->status = "ended";
         // Null goes out at once, but no session end is recorded while the helper still names the
         // policy as its own.
         put_health(confirming(*s.policy));
         return s;
       },
       {.file = "null", .policy_armed_at = armed_at, .first_ack = kRoomNow - 50'000, .consumed = true}},
      {"ended and the helper dropped the policy since the request",
       [&] {
         auto s = armed_state(true);
         s.room->status = "ended";
         s.release_requested_at_ms = kRoomNow - 2000;
         // Written at kRoomNow - 1000, after the request at kRoomNow - 2000, and naming no policy:
         // this proves the release, so the session ends now.
         put_health(idle_heartbeat(1000));
         return s;
       },
       {.file = "null", .policy_armed_at = armed_at, .first_ack = kRoomNow - 50'000, .ended_at = kRoomNow,
        .consumed = true}},
      {"ended: a heartbeat from before the request proves nothing",
       [&] {
         auto s = armed_state(true);
         s.room->status = "ended";
         // The request is now later than the heartbeat, at -500 against -1000. The helper may have
         // written it before it saw the request, so the end stays open.
         s.release_requested_at_ms = kRoomNow - 500;
         put_health(idle_heartbeat(1000));
         return s;
       },
       {.file = "null", .policy_armed_at = armed_at, .first_ack = kRoomNow - 50'000, .consumed = true}},
      {"leaving: null published, the end waits for the helper",
       [&] {
         auto s = armed_state(true);
         // Leaving asks for the release without marking the policy consumed, unlike the cases
         // where the room has ended.
         s.pending_leave = true;
         put_health(confirming(*s.policy));
         return s;
       },
       {.file = "null", .policy_armed_at = armed_at, .first_ack = kRoomNow - 50'000, .pending_leave = true}},
      {"leaving: the helper confirms the release",
       [&] {
         auto s = armed_state(true);
         s.pending_leave = true;
         // The same proof as for an ended room: a heartbeat later than the request that names no
         // policy.
         s.release_requested_at_ms = kRoomNow - 2000;
         put_health(idle_heartbeat(1000));
         return s;
       },
       {.file = "null", .policy_armed_at = armed_at, .first_ack = kRoomNow - 50'000, .ended_at = kRoomNow,
        .pending_leave = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // All cases share one support folder and store, so what the previous case left is removed
    // before setup writes its own files.
    std::filesystem::remove(support / "StudyRoom.json");
    std::filesystem::remove(support / "HelperHealth.json");
    std::filesystem::remove(support / "BlockConfig.json");
    clear_store();
    RoomState state = c.setup();
    auto got = friend_focus::reconcile_local(fake.app, "user-1", state);
    if (c.want.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *c.want.error);
    } else {
      EXPECT_TRUE(got.has_value()) << got.error();
    }
    EXPECT_EQ(published(), c.want.file);
    // Turned into an optional number, so a missing policy and a wrong arming time both fail with a
    // readable difference.
    EXPECT_EQ(state.policy ? std::optional(state.policy->armed_at_ms) : std::nullopt, c.want.policy_armed_at);
    EXPECT_EQ(state.first_ack_ms, c.want.first_ack);
    EXPECT_EQ(state.completed_session ? std::optional(state.completed_session->ended_at_ms) : std::nullopt,
              c.want.ended_at);
    EXPECT_EQ(state.consumed, c.want.consumed);
    EXPECT_EQ(state.pending_leave, c.want.pending_leave);
    auto saved = stored();
    if (c.want.saved_as_held) {
      ASSERT_TRUE(saved.has_value());
      // The generation is levelled first, so the comparison covers the rest of the state.
      saved->generation = state.generation;
      EXPECT_EQ(*saved, state);
    } else if (saved) {
      // Nothing changed on this pass, or only what an error leaves with the caller.
      EXPECT_FALSE(saved->completed_session);
    }
  }
}

TEST_F(FriendFocusProtection, ReconcileLeavesDetailsOfTheEndingsRight) {
  // A release records this Mac's departure from its own membership and asks the helper nothing
  // more; a release request time is kept once set.
  auto s = armed_state(true);
  auto h = confirming(*s.policy);
  h["studyRoomReleasedPolicyId"] = s.policy->policy_id;
  put_health(h);
  ASSERT_TRUE(friend_focus::reconcile_local(fake.app, "user-1", s).has_value());
  EXPECT_EQ(s.pending_leave_member_id, kMemberId);
  const auto session = *s.completed_session;
  EXPECT_EQ(session.id, s.policy->session_id);
  EXPECT_EQ(session.room_id, kRoomId);
  // The session starts with the first acknowledgement 50 seconds ago, not with the arming 59
  // seconds ago or the room's start a minute ago.
  EXPECT_EQ(session.started_at_ms, kRoomNow - 50'000);
  EXPECT_EQ(session.ends_at_ms, kRoomNow + kHour);
  EXPECT_FALSE(session.hard_lock);

  // A departure on a later pass changes nothing recorded.
  clock.advanceMs(5000);
  ASSERT_TRUE(friend_focus::reconcile_local(fake.app, "user-1", s).has_value());
  EXPECT_EQ(s.completed_session, session);

  // "ended" keeps the first request time across passes; the session is recorded once the
  // policy's end is reached although the helper never confirmed the release.
  clear_store();
  auto e = armed_state(true);
  e.room->status = "ended";
  put_health(confirming(*e.policy));
  ASSERT_TRUE(friend_focus::reconcile_local(fake.app, "user-1", e).has_value());
  const auto requested = e.release_requested_at_ms;
  ASSERT_TRUE(requested.has_value());
  // The heartbeat still names the policy and its end is not reached, so there is nothing to record
  // yet.
  EXPECT_FALSE(e.completed_session);
  // Together with the five seconds above, the clock now stands five seconds past the policy's end.
  clock.advanceMs(kHour);
  ASSERT_TRUE(friend_focus::reconcile_local(fake.app, "user-1", e).has_value());
  EXPECT_EQ(e.release_requested_at_ms, requested);
  ASSERT_TRUE(e.completed_session.has_value());
  // The recorded end is the policy's own and not the time of the pass, which is 5000 ms later.
  EXPECT_EQ(e.completed_session->ended_at_ms, e.policy->ends_at_ms);
}

TEST_F(FriendFocusProtection, ReconcileRefusesAStateOfAnotherGenerationUntouched) {
  auto s = ready_state();
  // Raised after the state was loaded, as an account change in between would do, so the state in
  // hand is out of date.
  friend_focus::ACCOUNT_GENERATION.fetch_add(1);
  const RoomState before = s;
  auto got = friend_focus::reconcile_local(fake.app, "user-1", s);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), friend_focus::kAccountChangedOrLoading);
  EXPECT_EQ(s, before);
  // The state would otherwise be ready to arm, so an absent file shows that the check comes before
  // arming and publishing.
  EXPECT_EQ(published(), "absent");
}

TEST_F(FriendFocusProtection, ReconcileStopsBeforeSavingWhenNullCannotBePublished) {
  auto s = armed_state(true);
  s.room->status = "ended";
  // armed_state() has just written the file, so it has to go before a directory can take its name.
  std::filesystem::remove(support / "StudyRoom.json");
  std::filesystem::create_directory(support / "StudyRoom.json");  // cannot be replaced by a file
  auto got = friend_focus::reconcile_local(fake.app, "user-1", s);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().starts_with("study_room_policy_write: ")) << got.error();
  EXPECT_EQ(s.release_requested_at_ms, kRoomNow) << "the change stays with the caller";
  EXPECT_FALSE(s.consumed) << "marked only once null is out";
  // The order matters: null is published first and the state saved after, so the store does not
  // claim a release that the helper was not told about.
  EXPECT_FALSE(stored().has_value()) << "nothing saved";
}

// The end is held between the first acknowledgement and the policy's end. Without an
// acknowledgement there is no span, and nothing is recorded.
TEST_F(FriendFocusProtection, CompleteRecordsOnceWithinTheConfirmedSpan) {
  const auto p = armed_policy(room("active", kRoomNow - 60'000, kRoomNow + kHour), kRoomNow - 59'000);
  const std::uint64_t ack = kRoomNow - 50'000;
  struct Case {
    const char* label;
    std::optional<std::uint64_t> first_ack;
    std::uint64_t ended;
    std::optional<std::uint64_t> want;
  };
  // An end one millisecond before the acknowledgement is raised to it, and one a millisecond past
  // the policy's end is lowered to it.
  const std::vector<Case> cases = {
      {"never confirmed", std::nullopt, kRoomNow, std::nullopt},
      {"inside the span", ack, kRoomNow, kRoomNow},
      {"before the first acknowledgement", ack, ack - 1, ack},
      {"after the policy's end", ack, kRoomNow + kHour + 1, kRoomNow + kHour},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RoomState s;
    s.policy = p;
    s.first_ack_ms = c.first_ack;
    friend_focus::complete(s, c.ended);
    EXPECT_EQ(s.completed_session ? std::optional(s.completed_session->ended_at_ms) : std::nullopt, c.want);
    // The later time matters for the second and third cases: seven milliseconds more lie inside
    // the span there, so a second recording would show.
    friend_focus::complete(s, c.ended + 7);
    EXPECT_EQ(s.completed_session ? std::optional(s.completed_session->ended_at_ms) : std::nullopt, c.want)
        << "a second call changes nothing";
  }
  RoomState none;
  // An acknowledgement alone is not enough, because the session's upper limit comes from the
  // policy.
  none.first_ack_ms = ack;
  friend_focus::complete(none, kRoomNow);
  EXPECT_FALSE(none.completed_session) << "no policy";
}

// Doubt keeps the lock: a missing, stale, unreadable or foreign heartbeat does not end it. A
// heartbeat of the known protocol naming the policy released or expired does, as do the policy's
// end and the state itself.
TEST_F(FriendFocusProtection, HardLockHoldsUntilTheHelperLetsThePolicyGo) {
  struct Case {
    const char* label;
    std::function<void(RoomState&)> change;  // of a confirmed hard-lock room, before it is saved
    // May be empty, for cases without a heartbeat; the loop checks before calling it.
    std::function<void(const Policy&)> heartbeat;
    bool want;
  };
  const std::vector<Case> cases = {
      {"no heartbeat", [](RoomState&) {}, nullptr, true},
      {"armed, never confirmed, no heartbeat", [](RoomState& s) { s.first_ack_ms.reset(); }, nullptr, true},
      {"confirming heartbeat", [](RoomState&) {}, [&](const Policy& p) { put_health(confirming(p)); }, true},
      {"stale heartbeat",
       [](RoomState&) {},
       [&](const Policy& p) {
         auto h = confirming(p);
         // It still names the policy but is a minute old. Age alone is no sign that the helper let
         // go.
         h["updatedAtMs"] = static_cast<double>(kRoomNow) - 60'000;
         put_health(h);
       },
       true},
      {"unreadable heartbeat", [](RoomState&) {}, [&](const Policy&) { put("HelperHealth.json", "{"); }, true},
      {"heartbeat of another protocol naming it released",
       [](RoomState&) {},
       [&](const Policy& p) {
         auto h = confirming(p);
         // The release below is written correctly, but under another protocol number its fields do
         // not count.
         h["studyRoomProtocol"] = 2;
         h["studyRoomReleasedPolicyId"] = p.policy_id;
         put_health(h);
       },
       true},
      {"released",
       [](RoomState&) {},
       [&](const Policy& p) {
         auto h = confirming(p);
         h["studyRoomReleasedPolicyId"] = p.policy_id;
         put_health(h);
       },
       false},
      {"expired",
       [](RoomState&) {},
       [&](const Policy& p) {
         auto h = confirming(p);
         h["studyRoomExpiredPolicyId"] = p.policy_id;
         put_health(h);
       },
       false},
      {"the policy's end reached",
       [](RoomState& s) {
         // The end equals the current time, so this shows that the lock is already gone at the end
         // itself and not just after it.
         s.room = room("active", kRoomNow - kHour, kRoomNow, true);
         s.policy = armed_policy(*s.room, kRoomNow - kHour + 1000);
       },
       nullptr, false},
      {"no hard lock", [](RoomState& s) { s.policy->hard_lock = false; }, nullptr, false},
      {"leaving", [](RoomState& s) { s.pending_leave = true; }, nullptr, false},
      {"consumed", [](RoomState& s) { s.consumed = true; }, nullptr, false},
      {"no policy", [](RoomState& s) { s.policy.reset(); }, nullptr, false},
      {"an unsound clock", [](RoomState& s) { s.policy->armed_at_ms = s.policy->ends_at_ms; }, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove(support / "HelperHealth.json");
    auto s = armed_state(true, true);
    c.change(s);
    // hard_lock_active() takes only the app, so it sees the state through the store and the change
    // has to be saved first.
    ASSERT_TRUE(friend_focus::save(fake.app, "user-1", s).has_value());
    // Called after the change, so the heartbeat names the policy as it was saved.
    if (c.heartbeat) c.heartbeat(*s.policy);
    // The fake keeps the calls of earlier cases too, so only the difference counts. The query must
    // answer from the store and the files, without asking /bin/kill whether the helper lives.
    const auto starts = tools.calls().size();
    EXPECT_EQ(friend_focus::hard_lock_active(fake.app), c.want);
    EXPECT_EQ(tools.calls().size(), starts) << "no process started";
  }
  // Signed out (no account row): nothing holds.
  sign_out_row();
  EXPECT_FALSE(friend_focus::hard_lock_active(fake.app));
}

// A reservation asks for less than the hard lock: consumed, leaving and unconfirmed policies still
// reserve the Mac, up to the policy's end.
TEST_F(FriendFocusProtection, ReservationFollowsTheSavedPolicyToItsEnd) {
  EXPECT_FALSE(friend_focus::local_room_reserved(fake.app)) << "no room";
  // Finished early (released and leaving), without hard lock, never confirmed: still reserved.
  auto s = armed_state(false);
  s.consumed = true;
  s.pending_leave = true;
  ASSERT_TRUE(friend_focus::save(fake.app, "user-1", s).has_value());
  EXPECT_TRUE(friend_focus::local_room_reserved(fake.app));
  // One millisecond before the end is still reserved, and the end itself is free.
  clock.setWallMs(static_cast<std::int64_t>(s.policy->ends_at_ms) - 1);
  EXPECT_TRUE(friend_focus::local_room_reserved(fake.app));
  clock.setWallMs(static_cast<std::int64_t>(s.policy->ends_at_ms));
  EXPECT_FALSE(friend_focus::local_room_reserved(fake.app)) << "the shared end";
  // Turned back so that the next answer depends on the missing policy and not on the time having
  // run out.
  clock.setWallMs(static_cast<std::int64_t>(kRoomNow));
  // Once the acknowledged departure made the pass forget the policy, nothing is reserved.
  s.policy.reset();
  ASSERT_TRUE(friend_focus::save(fake.app, "user-1", s).has_value());
  EXPECT_FALSE(friend_focus::local_room_reserved(fake.app));
  // Signed out: no token.
  ASSERT_TRUE(friend_focus::save(fake.app, "user-1", armed_state(true)).has_value());
  EXPECT_TRUE(friend_focus::local_room_reserved(fake.app));
  // Only the token goes; the account row and the saved room stay. The token by itself decides this
  // answer.
  cloud::clear_token();
  EXPECT_FALSE(friend_focus::local_room_reserved(fake.app));
}

// Invalidation publishes null and sends one event in every case, whatever the store holds. The
// cases differ in what is written to the saved room.
TEST_F(FriendFocusProtection, AccountInvalidationLeavesTheSavedRoom) {
  struct Case {
    const char* label;
    std::function<void()> setup;
    std::function<void()> check;
  };
  // Reads the stored text directly, without load(). It is used only where the value is expected to
  // read, since the result is unwrapped without a check.
  const auto room_state = [&] { return friend_focus::read_stored_state(stored_text("user-1")).value(); };
  const std::vector<Case> cases = {
      {"a confirmed room",
       [&] {
         auto s = armed_state(true);
         // Other than in a reconcile of an ended room, where the first request time is kept,
         // invalidation sets it to the current time.
         s.release_requested_at_ms = 5;  // replaced, not kept
         ASSERT_TRUE(friend_focus::save(fake.app, "user-1", s).has_value());
       },
       [&] {
         const auto s = room_state();
         EXPECT_TRUE(s.pending_leave);
         EXPECT_EQ(s.pending_leave_member_id, kMemberId);
         EXPECT_TRUE(s.consumed);
         EXPECT_EQ(s.release_requested_at_ms, kRoomNow);
         EXPECT_TRUE(s.policy.has_value()) << "kept for the end to be recorded";
         EXPECT_FALSE(s.error);
       }},
      {"a room without this member",
       [&] {
         auto s = ready_state();
         // Nobody in the list is this user any more, so there is no member id to leave with. The
         // leave stays pending and the state carries the error.
         s.room->members.front().is_me = false;
         ASSERT_TRUE(friend_focus::save(fake.app, "user-1", s).has_value());
       },
       [&] {
         const auto s = room_state();
         EXPECT_TRUE(s.pending_leave);
         EXPECT_EQ(s.error, std::string(friend_focus::kNoMembership));
         EXPECT_TRUE(s.consumed);
       }},
      {"no saved room",
       [] {},
       [&] {
         // A row exists afterwards although none did before.
         auto s = room_state();
         EXPECT_TRUE(s.consumed);
         EXPECT_EQ(s.release_requested_at_ms, kRoomNow);
         EXPECT_FALSE(s.pending_leave);
         EXPECT_FALSE(s.room);
         EXPECT_FALSE(s.account_id);  // only the release is written
       }},
      {"a saved value that does not read",
       [&] { store_text("user-1", R"({"pendingLeave":null})"); },
       [&] { EXPECT_EQ(stored_text("user-1"), R"({"pendingLeave":null})"); }},
      {"no account row",
       [&] { sign_out_row(); },
       [&] { EXPECT_FALSE(stored_text("user-1").has_value()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    clear_store();
    sign_in("user-1");
    // Published before setup, so the null found later must come from the invalidation, even in the
    // cases whose setup writes no policy.
    ASSERT_TRUE(study_room_policy::write(armed_policy(room("active", kRoomNow, kRoomNow + kHour), kRoomNow)));
    c.setup();
    fake.backend->events.clear();
    // The counter belongs to the whole process and other tests raise it too, so the check is
    // relative to its current value.
    const auto generation = friend_focus::ACCOUNT_GENERATION.load();
    friend_focus::invalidate_account(fake.app);
    EXPECT_EQ(friend_focus::ACCOUNT_GENERATION.load(), generation + 1);
    EXPECT_EQ(published(), "null");
    ASSERT_EQ(fake.backend->events.size(), 1U);
    EXPECT_EQ(fake.backend->events[0].first, "friend-focus-changed");
    // The event carries the view of an empty room, so listeners drop the old account's room at
    // once although it is still in the store.
    EXPECT_EQ(fake.backend->events[0].second, json::Value(friend_focus::view_json(friend_focus::RoomView{})));
    c.check();
  }
}

TEST_F(FriendFocusProtection, PreparedAvailableNeedsABlocklistAndALivingHelper) {
  auto s = ready_state();
  const auto pid_only = [&] {
    // A heartbeat without a policy is enough here: the helper has to be alive, not to be
    // protecting anything yet.
    auto h = idle_heartbeat(1000);
    put_health(h);
  };
  struct Case {
    const char* label;
    bool prepared;
    std::function<void()> helper;
    std::optional<std::string_view> want;
  };
  // The last case lacks both, and the blocklist is the one reported, so that check comes first.
  const std::vector<Case> cases = {
      {"blocklist, living helper", true, [&] { pid_only(); }, std::nullopt},
      {"blocklist, no heartbeat", true, [] {}, friend_focus::kHelperUnavailable},
      {"blocklist, helper gone", true, [&] { pid_only(); helper_alive = false; }, friend_focus::kHelperUnavailable},
      {"no blocklist, living helper", false, [&] { pid_only(); }, friend_focus::kChooseBlocklist},
      {"no blocklist, no helper", false, [] {}, friend_focus::kChooseBlocklist},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove(support / "HelperHealth.json");
    // An earlier case turns this off, and it would otherwise carry over into the next ones.
    helper_alive = true;
    c.helper();
    // A copy, so that removing the blocklist in one case does not reach the others.
    auto state = s;
    if (!c.prepared) state.prepared.reset();
    auto got = friend_focus::prepared_available(state);
    if (c.want) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *c.want);
    } else {
      EXPECT_TRUE(got.has_value()) << got.error();
    }
  }
}

}  // namespace
