// The sync engine against the local cloud service: the poll loop's schedule on a manual clock,
// what one pass does with each kind of room and departure reply, the merge of a room into the
// saved state, the event step's notices, and the account invalidation while a pass is in flight.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "friend_focus/departures.h"
#include "friend_focus/events.h"
#include "friend_focus/protection.h"
#include "friend_focus_service_fixture.h"

namespace {

using namespace std::chrono_literals;
using friend_focus::RoomState;
using Json = json::Value;

TEST(FriendFocusPollDelay, BackOffThenTheRoomsPace) {
  struct Case {
    std::uint32_t failures;
    bool more;
    bool active;
    std::chrono::milliseconds want;
  };
  const Case cases[] = {
      {0, false, false, 2000ms}, {0, false, true, 5000ms},  {0, true, true, 100ms},     {0, true, false, 100ms},
      {1, true, true, 2000ms},   {2, false, false, 4000ms}, {3, false, false, 8000ms},  {4, false, false, 16000ms},
      {5, false, false, 30000ms}, {6, false, true, 30000ms}, {UINT32_MAX, false, false, 30000ms},
  };
  for (const auto& c : cases)
    EXPECT_EQ(friend_focus::next_poll_delay(c.failures, c.more, c.active), c.want) << c.failures;
}

class FriendFocusSync : public testsupport::RoomServiceFixture {
 protected:
  // A loop whose sleeps are recorded and move the room clock instead of waiting.
  friend_focus::RoomPollLoop loop() {
    return friend_focus::RoomPollLoop(fake.app, {}, [this](std::chrono::milliseconds d) {
      sleeps.push_back(d);
      clock.advanceMs(d.count());
    });
  }
  std::vector<std::chrono::milliseconds> sleeps;
};

TEST_F(FriendFocusSync, SignedOutLoopTakesNoLockSendsNothingAndPollsEveryTwoSeconds) {
  cloud::clear_token();
  auto held = runtime->lock.lock();  // a pass that wanted the lock would hang here
  auto poll = loop();
  auto done = std::async(std::launch::async, [&] { poll.run(3); });
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{2000ms, 2000ms}));
  EXPECT_TRUE(room_events().empty());
  EXPECT_EQ(room_requests(), 0u);
}

TEST_F(FriendFocusSync, ScheduleBacksOffOnFailuresAndFollowsTheRoomAfterwards) {
  create();
  auto poll = loop();
  script("GET", "/friend-focus/rooms/" + room_id(), [](auto& o) { o.status = 503; o.body = R"({"error":"down"})"; });
  svc->clear_requests();
  poll.run(7);
  EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{2s, 4s, 8s, 16s, 30s, 30s}));
  EXPECT_EQ(poll.failures(), 7u);
  EXPECT_EQ(saved().error, "down");
  ASSERT_TRUE(saved().room.has_value());  // the failed reads kept the room

  // The first clean pass resets the count: 2 s in the lobby.
  svc->clear_overrides();
  EXPECT_EQ(poll.pass(), 2s);
  EXPECT_EQ(poll.failures(), 0u);
  EXPECT_FALSE(saved().error.has_value());

  // Running but not yet confirmed by the helper is a failure; confirmed, the loop slows to 5 s.
  bob_joins();
  command(ready());
  command(friend_focus::friend_focus_start(fake.app, *runtime));
  EXPECT_EQ(poll.pass(), 2s);
  EXPECT_EQ(saved().error, friend_focus::kAwaitingConfirmation);
  confirm();
  EXPECT_EQ(poll.pass(), 5s);
  EXPECT_EQ(poll.failures(), 0u);
}

class FriendFocusSyncPagesOfOne : public FriendFocusSync {
 protected:
  void SetUp() override {
    event_page_size = 1;
    FriendFocusSync::SetUp();
  }
};

TEST_F(FriendFocusSyncPagesOfOne, FeedBacklogIsFollowedEveryHundredMilliseconds) {
  running_room();
  confirm();
  auto poll = loop();
  EXPECT_EQ(poll.pass(), 5s);  // the first page of the running room fixes the position
  for (int i = 0; i < 6; ++i)
    as(bob, "/friend-focus/rooms/" + room_id() + "/attempts", Json{{"eventId", "mac.e" + std::to_string(i)}, {"kind", "app"}});
  confirm();
  svc->clear_requests();
  EXPECT_EQ(poll.pass(), 100ms);  // four pages of one event, two more waiting
  EXPECT_EQ(sent("GET", "/friend-focus/rooms/" + room_id() + "/events").size(), 4u);
  confirm();
  EXPECT_EQ(poll.pass(), 5s);
  // Six attempts, notices for the last three of each pass's collection.
  EXPECT_EQ(center->added().size(), 5u);
}

TEST_F(FriendFocusSync, PassWithoutRoomOnlyLoadsAndReconciles) {
  auto before = stored_text(ann.id);
  auto s = pass();
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE(s->room.has_value());
  EXPECT_EQ(stored_text(ann.id), before);
  EXPECT_TRUE(room_events().empty());
  EXPECT_EQ(room_requests(), 0u);
  loop().pass();
  EXPECT_EQ(room_events().size(), 1u);
}

TEST_F(FriendFocusSync, FailedReadKeepsTheRoomStoresTheReasonAndEmitsTwice) {
  create();
  const auto room = saved().room;
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {500, R"({"error":"Server fell over"})", "Server fell over"},
      {502, "not json", "HTTP 502"},
      {200, R"({"room":{"id":"nope"}})", std::string(friend_focus::kUnreadableRoom)},
  };
  for (const auto& c : cases) {
    svc->clear_overrides();
    script("GET", "/friend-focus/rooms/" + room->id, [&](auto& o) {
      o.status = c.status;
      o.body = c.body;
    });
    fake.backend->events.clear();
    auto poll = loop();
    poll.pass();
    EXPECT_EQ(saved().room, room) << c.body;
    EXPECT_EQ(saved().error, c.want);
    EXPECT_EQ(room_events().size(), 2u);
    EXPECT_EQ(poll.failures(), 1u);
  }
}

TEST_F(FriendFocusSync, DepartureAcknowledgementTable) {
  struct Case {
    std::string reply;  // "{member}" stands for the membership sent
    bool acknowledged;
  };
  const Case cases[] = {
      {R"({"version":2,"membershipId":"{member}","status":"left"})", true},
      {R"({"version":2,"membershipId":"{member}","status":"already_left","extra":1})", true},
      {R"({"version":2,"membershipId":"{member}","status":"superseded"})", true},
      {R"({"version":1,"membershipId":"{member}","status":"left"})", false},
      {R"({"version":"2","membershipId":"{member}","status":"left"})", false},
      {R"({"version":2.0,"membershipId":"{member}","status":"left"})", false},
      {R"({"version":2,"membershipId":"ffffffffffffffffffffffff","status":"left"})", false},
      {R"({"version":2,"membershipId":"{member}","status":"gone"})", false},
  };
  for (const auto& c : cases) {
    store_text(ann.id, "{}");
    svc->clear_overrides();
    create();
    const std::string id = room_id();
    const std::string member = *friend_focus::membership_id(saved().room->members);
    std::string reply = c.reply;
    if (auto at = reply.find("{member}"); at != std::string::npos) reply.replace(at, 8, member);
    script("POST", "/friend-focus/rooms/" + id + "/leave/v2", [&](auto& o) {
      o.status = 200;
      o.body = reply;
    });
    auto left = friend_focus::friend_focus_leave(fake.app, *runtime);
    ASSERT_TRUE(left.has_value()) << left.error();
    const RoomState s = saved();
    ASSERT_EQ(sent("POST", "/friend-focus/rooms/" + id + "/leave/v2").back().body,
              R"({"expectedMemberId":")" + member + R"("})");
    if (c.acknowledged) {
      RoomState only;
      only.account_id = ann.id;
      only.generation = s.generation;
      EXPECT_EQ(s, only) << reply;
    } else {
      EXPECT_TRUE(s.pending_leave) << reply;
      EXPECT_EQ(s.room->id, id);
      EXPECT_EQ(s.error, "Your departure is waiting to sync: The server did not acknowledge this exact departure.");
    }
    // Ann's real membership leaves, so that she may create the next room.
    as(ann, "/friend-focus/rooms/" + id + "/leave/v2", Json{{"expectedMemberId", member}});
  }
}

TEST_F(FriendFocusSync, RoomWithTwoOfMeCannotBeLeft) {
  create();
  RoomState s = saved();
  s.room->members.push_back(s.room->members.front());
  s.room->members.back().id = "ffffffffffffffffffffffff";
  s.pending_leave = true;
  save_state(s);
  for (int i = 0; i < 2; ++i) {
    auto after = pass();
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->error, "Your departure is waiting to sync: Saved room has an invalid membership identity.");
    EXPECT_TRUE(saved().pending_leave);
  }
  EXPECT_EQ(room_requests(), 1u);  // the create; no departure could be sent
}

TEST_F(FriendFocusSync, AcknowledgedDepartureWaitsForTheConfirmedSessionToBeRecorded) {
  running_room();
  confirm();
  ASSERT_TRUE(pass().has_value());
  ASSERT_TRUE(saved().first_ack_ms.has_value());
  const std::string id = room_id();
  const std::string leave = "/friend-focus/rooms/" + id + "/leave/v2";

  // The helper still enforces the policy when the departure is acknowledged: the room is kept.
  clock.advanceMs(60'000);
  confirm();
  auto left = friend_focus::friend_focus_leave(fake.app, *runtime);
  ASSERT_TRUE(left.has_value()) << left.error();
  EXPECT_EQ(sent("POST", leave).size(), 1u);
  RoomState s = saved();
  EXPECT_TRUE(s.pending_leave);
  EXPECT_TRUE(s.room.has_value());
  EXPECT_FALSE(s.completed_session.has_value());

  // The helper lets go: the next pass records the session and sends the departure again, which
  // the service answers "already_left"; only the account and the finished session remain.
  clock.advanceMs(2'000);
  heartbeat();
  auto after = pass();
  ASSERT_TRUE(after.has_value()) << after.error();
  EXPECT_EQ(sent("POST", leave).size(), 2u);
  s = saved();
  EXPECT_FALSE(s.room.has_value());
  EXPECT_FALSE(s.pending_leave);
  EXPECT_FALSE(s.policy.has_value());
  ASSERT_TRUE(s.completed_session.has_value());
  EXPECT_EQ(s.completed_session->ended_at_ms, now());
  // With the policy forgotten, the room no longer reserves the blocker.
  EXPECT_FALSE(friend_focus::local_room_reserved(fake.app));
}

TEST_F(FriendFocusSync, ReadyMemberIsWithdrawnWhileAnOrdinaryFocusRuns) {
  create();
  bob_joins();
  command(ready());
  ASSERT_TRUE(saved().prepared.has_value());
  ordinary_focus();
  auto s = pass();
  ASSERT_TRUE(s.has_value());
  const auto withdrawals = sent("POST", "/friend-focus/rooms/" + room_id() + "/ready");
  ASSERT_FALSE(withdrawals.empty());
  EXPECT_EQ(withdrawals.back().body, R"({"ready":false})");
  EXPECT_FALSE(saved().room->me.ready);
  EXPECT_FALSE(saved().prepared.has_value());
  EXPECT_FALSE(saved().error.has_value());
}

TEST_F(FriendFocusSync, UpdateRoomRefusesAnotherRoomAndAdoptsFreshly) {
  create();
  RoomState s = saved();
  const RoomState before = s;
  friend_focus::Room other = *s.room;
  other.id = "ffffffffffffffffffffffff";
  auto merged = friend_focus::update_room(fake.app, ann.id, s, other);
  ASSERT_FALSE(merged.has_value());
  EXPECT_EQ(merged.error(), friend_focus::kRoomIdentityChanged);
  EXPECT_EQ(s, before);

  // Adopting a room into a state left by an earlier room clears what belonged to that one.
  RoomState fresh;
  fresh.generation = s.generation;
  fresh.account_id = ann.id;
  fresh.completed_session = friend_focus::CompletedSession{"x", "y", 1, 2, 2, false};
  fresh.first_ack_ms = 5;
  fresh.policy = testsupport::sample_policy();
  fresh.consumed = true;
  ASSERT_TRUE(friend_focus::update_room(fake.app, ann.id, fresh, *before.room).has_value());
  EXPECT_FALSE(fresh.completed_session || fresh.first_ack_ms || fresh.policy || fresh.consumed);
  EXPECT_EQ(saved().room, before.room);
}

TEST_F(FriendFocusSync, ReplacedMembershipDepartsInsteadOfAdopting) {
  create();
  RoomState s = saved();
  const std::string mine = *friend_focus::membership_id(s.room->members);
  s.consumed = true;
  save_state(s);
  s = saved();
  friend_focus::Room replaced = *s.room;
  replaced.members.front().id = "ffffffffffffffffffffffff";
  ASSERT_TRUE(friend_focus::update_room(fake.app, ann.id, s, replaced).has_value());
  const RoomState after = saved();
  EXPECT_TRUE(after.pending_leave);
  EXPECT_EQ(after.pending_leave_member_id, mine);
  EXPECT_EQ(after.release_requested_at_ms, now());
  EXPECT_EQ(after.room->members.front().id, mine);  // the replacement was not adopted
}

TEST_F(FriendFocusSync, NoticesOnlyForTheLastThreeWhileThisMacProtectsTheRoom) {
  running_room();
  confirm();
  ASSERT_TRUE(pass().has_value());  // the first page is taken silently
  const auto attempt = [&](int i) {
    as(bob, "/friend-focus/rooms/" + room_id() + "/attempts",
       Json{{"eventId", "mac.a" + std::to_string(i)}, {"kind", i % 2 ? "website" : "app"}});
  };

  // This Mac no longer protects the room (finished here): the feed moves on, no notice.
  RoomState s = saved();
  s.consumed = true;
  save_state(s);
  attempt(0);
  ASSERT_TRUE(pass().has_value());
  EXPECT_TRUE(center->added().empty());
  EXPECT_EQ(saved().alerts->seen.size(), 1u);

  s = saved();
  s.consumed = false;
  save_state(s);
  confirm();
  for (int i = 1; i <= 5; ++i) attempt(i);
  ASSERT_TRUE(pass().has_value());
  const auto added = center->added();
  ASSERT_EQ(added.size(), 3u);
  EXPECT_EQ(added[0].title, "Study room");
  EXPECT_EQ(added[0].body, "Bob was blocked from opening a website.");
  EXPECT_EQ(added[1].body, "Bob was blocked from opening an app.");

  // The preference turned off and on again: the next page is read from the start, silently.
  ASSERT_TRUE(friend_focus::friend_focus_notification_preference(fake.app, false).has_value());
  ASSERT_TRUE(friend_focus::friend_focus_notification_preference(fake.app, true).has_value());
  attempt(6);
  svc->clear_requests();
  confirm();
  ASSERT_TRUE(pass().has_value());
  const auto reads = sent("GET", "/friend-focus/rooms/" + room_id() + "/events");
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(reads.front().query, "");
  EXPECT_EQ(center->added().size(), 3u);
}

TEST_F(FriendFocusSync, FeedThatDoesNotAnswerInTimeIsPausedNotFailed) {
  running_room();
  confirm();
  friend_focus::set_event_budget(300ms);
  script("GET", "/friend-focus/rooms/" + room_id() + "/events", [](auto& o) { o.hang = true; });
  auto s = pass();
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE(s->error.has_value());
  EXPECT_FALSE(saved().alerts && saved().alerts->has_more);
  // A page refused whole leaves the position where it was.
  svc->clear_overrides();
  confirm();
  ASSERT_TRUE(pass().has_value());
  const auto position = saved().alerts->cursor;
  script("GET", "/friend-focus/rooms/" + room_id() + "/events",
         [](auto& o) { o.status = 200; o.body = R"({"events":[],"nextCursor":"a.b","hasMore":false})"; });
  confirm();
  ASSERT_TRUE(pass().has_value());
  EXPECT_EQ(saved().alerts->cursor, position);
}

TEST_F(FriendFocusSync, InvalidateAccountLeavesTheSavedRoomAndClearsTheHandOff) {
  create();
  put("StudyRoom.json", "{\"policy\":{}}");
  const std::uint64_t generation = friend_focus::ACCOUNT_GENERATION.load();
  clock.advanceMs(1234);
  friend_focus::invalidate_account(fake.app);
  EXPECT_EQ(friend_focus::ACCOUNT_GENERATION.load(), generation + 1);
  const RoomState s = saved();
  EXPECT_TRUE(s.pending_leave);
  EXPECT_EQ(s.pending_leave_member_id, *friend_focus::membership_id(s.room->members));
  EXPECT_TRUE(s.consumed);
  EXPECT_EQ(s.release_requested_at_ms, now());
  EXPECT_EQ(file_text(support / "StudyRoom.json"), study_room_policy::document(std::nullopt));
  ASSERT_EQ(room_events().size(), 1u);
  EXPECT_EQ(room_events()[0], json::Value::parse(friend_focus::view_json(friend_focus::RoomView{}).dump()));
}

TEST_F(FriendFocusSync, InvalidateAccountWithAndWithoutAnAccountRow) {
  // A row but nothing saved: only the release is written.
  friend_focus::invalidate_account(fake.app);
  EXPECT_EQ(stored_text(ann.id),
            R"({"accountId":null,"blocklistId":null,"completedSession":null,"consentHardLock":false,"consumed":true,)"
            R"("error":null,"firstAckMs":null,"pendingLeave":false,"pendingLeaveMemberId":null,"policy":null,)"
            R"("releaseRequestedAtMs":)" + std::to_string(now()) + R"(,"room":null})");
  // No row: nothing is written, the rest happens all the same.
  store_text(ann.id, "{}");
  sign_out_row();
  fake.backend->events.clear();
  std::remove((support / "StudyRoom.json").c_str());
  const std::uint64_t generation = friend_focus::ACCOUNT_GENERATION.load();
  friend_focus::invalidate_account(fake.app);
  EXPECT_EQ(stored_text(ann.id), "{}");
  EXPECT_EQ(friend_focus::ACCOUNT_GENERATION.load(), generation + 1);
  EXPECT_EQ(file_text(support / "StudyRoom.json"), study_room_policy::document(std::nullopt));
  EXPECT_EQ(room_events().size(), 1u);
}

TEST_F(FriendFocusSync, InvalidateAccountCutsShortAPassHangingOnARead) {
  create();
  script("GET", "/friend-focus/rooms/" + room_id(), [](auto& o) { o.hang = true; });
  auto running = std::async(std::launch::async, [this] { return pass(); });
  ASSERT_TRUE(received("GET", "/friend-focus/rooms/" + room_id()));
  const auto started = std::chrono::steady_clock::now();
  friend_focus::invalidate_account(fake.app);  // never waits for the pass's lock
  ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);  // far below the 30 s request limit
  auto result = running.get();
  // The pass could not save over the account change: it ends in that error, and the departure
  // invalidate_account prepared stays saved.
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), friend_focus::kAccountChanged);
  EXPECT_TRUE(saved().pending_leave);
}

// A focus start never waits for the room service: apply_block answers while a pass is held on a
// room read that the service does not answer.
class FocusDuringAStuckPass : public FriendFocusSync {
 protected:
  // An ordinary focus as the page projects it: one owner-less configuration that blocks for ten
  // minutes by this process's clock and by the room's.
  static blocking::BlockConfig focus() {
    blocking::BlockConfig c;
    c.sessionId = "manual-1";
    c.apps = {"com.example.Mail"};
    c.mode = "blocklist";
    const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
    c.endsAtMs = static_cast<double>(std::max<std::uint64_t>(static_cast<std::uint64_t>(wall), testsupport::kRoomNow) +
                                     600'000);
    return c;
  }
  // Runs apply_block of `focus()` while a pass waits on the room read; answers its outcome, with
  // the pass still waiting when apply_block answered (the service lets go only afterwards).
  std::string apply_during_stuck_pass() {
    script("GET", "/friend-focus/rooms/" + room_id(), [](auto& o) { o.hang = true; });
    stuck = std::async(std::launch::async, [this] { return pass(); });
    EXPECT_TRUE(received("GET", "/friend-focus/rooms/" + room_id()));
    auto applying = std::async(std::launch::async, [this] {
      return blocking::apply_block(friend_focus::room_hooks(fake.app), focus(), std::nullopt);
    });
    // Generous: the room request limit of these tests is 30 s, the hold lasts until released.
    if (applying.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "apply_block waited for the room service";
      svc->clear_overrides();
      return "waited";
    }
    EXPECT_EQ(stuck.wait_for(0s), std::future_status::timeout) << "the pass was still waiting on the service";
    auto applied = applying.get();
    return applied ? "written" : applied.error();
  }
  std::future<std::expected<RoomState, std::string>> stuck;
};

TEST_F(FocusDuringAStuckPass, StartsBesideAWaitingRoomWhichThenWithdrawsThisMacsReadiness) {
  create();
  bob_joins();
  command(ready());
  EXPECT_EQ(apply_during_stuck_pass(), "written");
  EXPECT_TRUE(blocking::ordinary_focus_active(clock));
  // The service answers again: the pass finds this member ready beside a focus and withdraws it.
  svc->clear_overrides();
  ASSERT_EQ(stuck.wait_for(20s), std::future_status::ready);
  ASSERT_TRUE(stuck.get().has_value());
  auto s = pass();
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(sent("POST", "/friend-focus/rooms/" + room_id() + "/ready").back().body, R"({"ready":false})");
  EXPECT_FALSE(saved().room->me.ready);
}

TEST_F(FocusDuringAStuckPass, IsRefusedAtOnceWhileTheArmedRoomStaysWithTheHelper) {
  running_room();
  confirm();
  ASSERT_TRUE(pass().has_value());
  const auto policy = saved().policy;
  ASSERT_TRUE(policy.has_value());
  const std::string published = study_room_policy::document(*policy);
  ASSERT_EQ(file_text(support / "StudyRoom.json"), published);
  EXPECT_EQ(apply_during_stuck_pass(), "Finish the study room before starting another focus.");
  EXPECT_FALSE(std::filesystem::exists(support / "BlockConfig.json"));
  EXPECT_EQ(file_text(support / "StudyRoom.json"), published);
  svc->clear_overrides();
  ASSERT_EQ(stuck.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(file_text(support / "StudyRoom.json"), published) << "the pass keeps handing the helper the policy";
}

}  // namespace
