// The room commands against the local cloud service: which command each room situation accepts,
// the exact request bodies, what a failure leaves saved, and leave's Hard Lock boundaries, its one
// emission and its wake-up of a read in flight.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <map>

#include "friend_focus/departures.h"
#include "friend_focus/protection.h"
#include "friend_focus_service_fixture.h"

namespace {

using namespace std::chrono_literals;
using friend_focus::RoomState;
using friend_focus::ViewResult;
using Json = json::Value;

// Adds a by-name dispatch to the shared fixture so that tables can treat commands as data. Tests
// that care about particular arguments call the friend_focus functions directly instead.
class FriendFocusCommands : public testsupport::RoomServiceFixture {
 protected:
  // Turns a table name into a call with fixed arguments. A misspelt name comes back as an ordinary
  // error, so it shows up as a failed comparison in the table.
  ViewResult run(const std::string& name) {
    using namespace friend_focus;
    // The fields are positional: room name, minutes, Hard Lock, display name. ExactBodies shows
    // the same order in the request body.
    if (name == "create") return friend_focus_create(fake.app, *runtime, CreateInput{std::nullopt, 30, false, std::nullopt});
    // Joins Bob's own room rather than Ann's. Until new_people runs the code is empty, which is
    // enough for SignedOut, because sign-in is refused first.
    if (name == "join") return friend_focus_join(fake.app, *runtime, JoinInput{other_code, std::nullopt, true});
    if (name == "ready") return ready();
    if (name == "start") return friend_focus_start(fake.app, *runtime);
    if (name == "leave") return friend_focus_leave(fake.app, *runtime);
    if (name == "refresh") return friend_focus_refresh(fake.app, *runtime);
    if (name == "state") return friend_focus_state(fake.app, *runtime);
    if (name == "preview") return friend_focus_preview(fake.app, "abcd2345");
    return std::unexpected("unknown command");
  }
  // Folds success and failure into one string, so a single comparison covers both. The returned
  // view is dropped; tests that need it keep the result themselves.
  static std::string outcome(const ViewResult& r) { return r ? std::string("accepted") : r.error(); }

  // A fresh pair of users for one case, Ann signed in on this Mac.
  void new_people(int n) {
    // The counter makes the users new for each case. Room state is saved per user id, so nothing
    // an earlier case saved carries over to this Ann.
    ann = seed("ann" + std::to_string(n) + "@example.com");
    bob = seed("bob" + std::to_string(n) + "@example.com");
    sign_in(ann.id, ann.token);
    // Bob's own room, for the joins that the situations refuse.
    auto room = friend_focus::room_from(as(bob, "/friend-focus/rooms", Json{{"durationMinutes", 30}, {"hardLock", false}}));
    other_code = room ? room->invite_code : "";
  }

  // Empty when Bob's room could not be created or read, in which case the joins expected to
  // succeed fail visibly.
  std::string other_code;
};

// Crosses seven situations with five commands. Each of the 35 cells builds its situation from
// scratch, because an accepted command changes the room and would spoil the next cell.
TEST_F(FriendFocusCommands, AcceptanceMatrix) {
  const std::string leave_first(friend_focus::kLeaveCurrentRoomFirst);
  const std::string departure(friend_focus::kDepartureWaiting);
  const std::string expired(friend_focus::kInvitationExpired);
  const std::string over(friend_focus::kAlreadyStartedOrEnded);
  const std::string ok = "accepted";
  struct Row {
    std::string situation;
    std::function<void()> make;
    // The map runs through the commands in alphabetical order, not the order written. That is
    // harmless only because make runs again before each one.
    std::map<std::string, std::string> want;
  };
  // The expired lobby is the lobby plus one hour on the test clock (3'600'000 ms). Note the
  // asymmetry once a room is active: ready is refused, while start is still accepted until the
  // room has ended.
  const std::vector<Row> rows = {
      {"no room", [] {},
       {{"create", ok}, {"join", ok}, {"ready", "Join or create a room first."},
        {"start", "Join or create a room first."}, {"leave", "No room is open."}}},
      {"pending departure",
       [&] {
         create();
         bob_joins();
         // The 503 keeps the departure unacknowledged, so leave succeeds here but the room stays
         // saved with its departure pending.
         script("POST", "/friend-focus/rooms/" + room_id() + "/leave/v2", [](auto& o) { o.status = 503; });
         // A fatal assertion inside this lambda returns from the lambda only. The loop still runs
         // the command, so a mismatch reported after it may just follow from this failure.
         ASSERT_TRUE(friend_focus::friend_focus_leave(fake.app, *runtime).has_value());
         // The service answers normally again, so the leave under test can be acknowledged.
         svc->clear_overrides();
       },
       {{"create", leave_first}, {"join", leave_first}, {"ready", departure}, {"start", departure}, {"leave", ok}}},
      {"lobby", [&] { create(); bob_joins(); command(ready()); },
       {{"create", leave_first}, {"join", leave_first}, {"ready", ok}, {"start", ok}, {"leave", ok}}},
      {"expired lobby", [&] { create(); bob_joins(); command(ready()); clock.advanceMs(3'600'000); },
       {{"create", leave_first}, {"join", leave_first}, {"ready", expired}, {"start", expired}, {"leave", ok}}},
      {"active", [&] { running_room(); confirm(); },
       {{"create", leave_first}, {"join", leave_first}, {"ready", over}, {"start", ok}, {"leave", ok}}},
      {"active Hard Lock", [&] { running_room(true); confirm(); },
       {{"create", leave_first}, {"join", leave_first}, {"ready", over}, {"start", ok},
        {"leave", std::string(friend_focus::kHardLockCannotLeave)}}},
      {"ended", [&] { running_room(); clock.advanceMs(31 * 60'000); ASSERT_TRUE(pass().has_value()); },
       {{"create", leave_first}, {"join", leave_first}, {"ready", over}, {"start", over}, {"leave", ok}}},
  };
  int n = 0;
  for (const auto& row : rows) {
    for (const auto& [name, want] : row.want) {
      new_people(++n);
      row.make();
      // Must come after make: building the situation sends its own POST requests, which the checks
      // below would otherwise blame on the command.
      svc->clear_requests();
      EXPECT_EQ(outcome(run(name)), want) << row.situation << " / " << name;
      // Starting an active room sends no start request; no refused command sends a change.
      if (name == "start" && row.situation.starts_with("active")) {
        // The prefix test covers both active rows, with and without Hard Lock.
        EXPECT_TRUE(sent("POST", "/friend-focus/rooms/" + room_id() + "/start").empty());
      }
      // Reads are allowed, since a command may look at the room before refusing it. Only requests
      // that could change something count.
      if (want != ok) {
        for (const auto& r : svc->requests()) EXPECT_EQ(r.method, "GET") << row.situation << " / " << name << r.path;
      }
    }
  }
}

// Without a token, state is the one command that still answers, with the view of an empty room.
// The others ask for sign-in.
TEST_F(FriendFocusCommands, SignedOut) {
  cloud::clear_token();
  auto state = run("state");
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(*state, friend_focus::view_json(friend_focus::RoomView{}));
  for (const char* name : {"refresh", "create", "join", "ready", "start", "leave", "preview"})
    EXPECT_EQ(outcome(run(name)), friend_focus::kSignIn) << name;
  // Counted after all eight commands, so it also proves that state stayed local.
  EXPECT_EQ(room_requests(), 0u);
}

// Bodies are compared as whole strings, so an extra key, a null in place of an absent key or an
// untrimmed name all fail.
TEST_F(FriendFocusCommands, ExactBodies) {
  using friend_focus::CreateInput;
  create_with({"  Study hall ", 15, true, " Ann "});
  // A name of only blanks is left out of the body rather than sent empty. 779 is the longest
  // duration accepted; CreateChecksBeforeAnyRequest refuses 780.
  create_with({std::string(" \t "), 779, false, std::nullopt});
  const auto creates = sent("POST", "/friend-focus/rooms");
  ASSERT_EQ(creates.size(), 2u);
  EXPECT_EQ(creates[0].body, R"({"displayName":"Ann","durationMinutes":15,"hardLock":true,"name":"Study hall"})");
  EXPECT_EQ(creates[1].body, R"({"durationMinutes":779,"hardLock":false})");

  const std::string code = invite_code();
  sign_in(bob.id, bob.token);
  auto joined = friend_focus::friend_focus_join(fake.app, *runtime, {" " + code + " ", std::string("Bob"), true});
  ASSERT_TRUE(joined.has_value()) << joined.error();
  EXPECT_EQ(sent("POST", "/friend-focus/join").back().body,
            R"({"acceptedHardLock":true,"code":")" + code + R"(","displayName":"Bob"})");
  EXPECT_TRUE(saved(bob.id).consent_hard_lock);

  heartbeat();
  auto readied = friend_focus::friend_focus_ready(fake.app, *runtime, true, std::nullopt,
                                                  friend_focus::Targets{{"com.example.Game"}, {"WWW.Example.com"}});
  ASSERT_TRUE(readied.has_value()) << readied.error();
  const std::string id = saved(bob.id).room->id;
  // The targets passed to ready are not in the body; they are kept in the local state only.
  EXPECT_EQ(sent("POST", "/friend-focus/rooms/" + id + "/ready").back().body, R"({"ready":true})");
  EXPECT_EQ(saved(bob.id).prepared, (friend_focus::Targets{{"com.example.Game"}, {"example.com"}}));
}

TEST_F(FriendFocusCommands, CreateChecksBeforeAnyRequest) {
  struct Case {
    std::uint32_t minutes;
    std::optional<std::string> name;
    std::string want;
  };
  // 14 and 780 lie one outside the accepted range of 15 to 779, and the name is 41 characters
  // long.
  const Case cases[] = {
      {14, std::nullopt, std::string(friend_focus::kChooseDuration)},
      {780, std::nullopt, std::string(friend_focus::kChooseDuration)},
      {30, std::string(41, 'n'), std::string(friend_focus::kNameTooLong)},
  };
  for (const auto& c : cases) {
    // Hard Lock is requested in every case, so the empty store checked below also shows that no
    // consent was saved.
    auto r = friend_focus::friend_focus_create(fake.app, *runtime, {c.name, c.minutes, true, std::nullopt});
    EXPECT_EQ(outcome(r), c.want) << c.minutes;
  }
  EXPECT_EQ(room_requests(), 0u);
  EXPECT_FALSE(stored_text(ann.id).has_value());

  // A refused request saves nothing, the Hard Lock consent included.
  script("POST", "/friend-focus/rooms", [](auto& o) { o.status = 503; o.body = R"({"error":"Try later"})"; });
  // The service's own error text reaches the caller unchanged.
  EXPECT_EQ(outcome(friend_focus::friend_focus_create(fake.app, *runtime, {std::nullopt, 30, true, std::nullopt})),
            "Try later");
  EXPECT_FALSE(stored_text(ann.id).has_value());

  // An ordinary focus refuses a new room; a saved room is refused before that is looked at.
  svc->clear_overrides();
  create();
  ordinary_focus();
  // Both grounds for refusal hold at this point, so the answer shows which one is checked first.
  EXPECT_EQ(outcome(run("create")), friend_focus::kLeaveCurrentRoomFirst);
  // An empty state has no room, which leaves the ordinary focus as the only ground.
  store_text(ann.id, "{}");
  EXPECT_EQ(outcome(run("create")), friend_focus::kFinishFocusFirst);
}

TEST_F(FriendFocusCommands, ReadyBlocklistAndWhatFailuresLeaveSaved) {
  create();
  bob_joins();
  heartbeat();
  // Asks for ready = true each time, varying only the blocklist and the targets.
  const auto ready_with = [&](std::optional<std::string> list, std::optional<friend_focus::Targets> targets) {
    return outcome(friend_focus::friend_focus_ready(fake.app, *runtime, true, list, targets));
  };
  const friend_focus::Targets targets{{"com.example.Game"}, {"example.com"}};
  EXPECT_EQ(ready_with(std::string(), targets), "invalid_targets");
  // 129 characters is one too many; the 128 accepted below is the limit, and an empty id is
  // refused as well.
  EXPECT_EQ(ready_with(std::string(129, 'b'), targets), "invalid_targets");
  EXPECT_EQ(ready_with(std::string("list-2"), std::nullopt), friend_focus::kChoosePrivateBlocklist);
  // Three refusals have left no trace, so the arguments are checked before anything is saved.
  EXPECT_FALSE(saved().prepared.has_value());
  EXPECT_FALSE(saved().blocklist_id.has_value());
  EXPECT_EQ(ready_with(std::string(128, 'b'), targets), "accepted");
  EXPECT_EQ(saved().blocklist_id, std::string(128, 'b'));
  EXPECT_EQ(ready_with(std::nullopt, targets), "accepted");  // an absent list keeps the saved one
  EXPECT_EQ(saved().blocklist_id, std::string(128, 'b'));

  // A refused request leaves the new blocklist and targets saved.
  script("POST", "/friend-focus/rooms/" + room_id() + "/ready", [](auto& o) { o.status = 500; o.body = R"({"error":"No"})"; });
  EXPECT_EQ(ready_with(std::string("list-3"), friend_focus::Targets{{}, {"news.example"}}), "No");
  // Ready saves before it sends. The 500 therefore comes too late to undo the new values, unlike
  // the argument errors above.
  EXPECT_EQ(saved().blocklist_id, "list-3");
  EXPECT_EQ(saved().prepared, (friend_focus::Targets{{}, {"news.example"}}));

  // Not ready in the lobby forgets the targets.
  svc->clear_overrides();
  ASSERT_TRUE(friend_focus::friend_focus_ready(fake.app, *runtime, false, std::nullopt, std::nullopt).has_value());
  EXPECT_FALSE(saved().prepared.has_value());
  EXPECT_FALSE(saved().room->me.ready);
}

// Walks one lobby through the reasons start is refused, in an order that leaves the earlier reason
// in place when the next is tested.
TEST_F(FriendFocusCommands, StartChecksTheFreshRoom) {
  create();
  heartbeat();
  command(ready());
  // Alone in the room.
  EXPECT_EQ(outcome(run("start")), friend_focus::kHostStartsWhenReady);
  // Bob in, not ready.
  bob_joins(false);
  EXPECT_EQ(outcome(run("start")), friend_focus::kHostStartsWhenReady);
  // A lobby whose expiry is this very millisecond has expired.
  clock.setWallMs(static_cast<std::int64_t>(*friend_focus::timestamp(saved().room->expires_at)));
  heartbeat();
  // Bob is still not ready, yet the answer is the expiry, so expiry is judged before readiness.
  EXPECT_EQ(outcome(run("start")), friend_focus::kInvitationExpired);
  EXPECT_EQ(outcome(run("ready")), friend_focus::kInvitationExpired);
}

// The service starts the room although this Mac cannot arm yet. The command counts as a success
// and carries the reason in the view, and the same reason is saved.
TEST_F(FriendFocusCommands, StartThatCannotArmHereAnswersTheRoomWithTheReason) {
  create();
  bob_joins();
  command(ready());
  auto started = command(friend_focus::friend_focus_start(fake.app, *runtime));
  EXPECT_EQ(started["room"]["status"], "active");
  EXPECT_EQ(started["error"], friend_focus::kAwaitingConfirmation);
  EXPECT_EQ(saved().error, friend_focus::kAwaitingConfirmation);
  EXPECT_EQ(sent("POST", "/friend-focus/rooms/" + room_id() + "/start").back().body, "{}");
}

TEST_F(FriendFocusCommands, LeaveHardLockBoundaries) {
  running_room(true);
  confirm();
  ASSERT_TRUE(pass().has_value());
  const std::uint64_t ends = static_cast<std::uint64_t>(*friend_focus::timestamp(*saved().room->ends_at));

  // One millisecond before the end the lock still holds. The next test leaves at exactly the end
  // and is accepted, so the end itself is already free.
  clock.setWallMs(static_cast<std::int64_t>(ends) - 1);
  EXPECT_EQ(outcome(run("leave")), friend_focus::kHardLockCannotLeave);
  // A refused leave must not mark a departure, or the room would count as being left while locked.
  EXPECT_FALSE(saved().pending_leave);

  // A null end cannot be judged.
  RoomState s = saved();
  s.room->ends_at.reset();
  save_state(s);
  EXPECT_EQ(outcome(run("leave")), friend_focus::kInvalidClock);

  // Finished here already: leaving is allowed at once.
  s.room->ends_at = testsupport::rfc3339(ends);
  // The clock still stands one millisecond before the restored end, so only this flag can explain
  // the acceptance.
  s.consumed = true;
  save_state(s);
  EXPECT_EQ(outcome(run("leave")), "accepted");
}

TEST_F(FriendFocusCommands, LeaveAtTheSharedEndEmitsOnceBeforeItsPass) {
  running_room(true);
  const std::uint64_t ends = static_cast<std::uint64_t>(*friend_focus::timestamp(*saved().room->ends_at));
  clock.setWallMs(static_cast<std::int64_t>(ends));
  // Keeps the departure pending, so the state that leave saved can be examined afterwards.
  script("POST", "/friend-focus/rooms/" + room_id() + "/leave/v2", [](auto& o) { o.status = 503; });
  // Drops the events from setting up the room, so the count below belongs to leave alone.
  fake.backend->events.clear();
  auto left = friend_focus::friend_focus_leave(fake.app, *runtime);
  ASSERT_TRUE(left.has_value()) << left.error();
  ASSERT_EQ(room_events().size(), 1u);
  // The single event already shows the departure, so the view was not emitted before the mark was
  // set.
  EXPECT_EQ(room_events()[0]["pendingLeave"], true);
  EXPECT_EQ(sent("POST", "/friend-focus/rooms/" + room_id() + "/leave/v2").size(), 1u);
  const RoomState s = saved();
  EXPECT_TRUE(s.pending_leave && s.consumed);
  // Equals the end because the test clock was set to exactly that moment.
  EXPECT_EQ(s.release_requested_at_ms, ends);
  // The policy file now holds the document written for no policy.
  EXPECT_EQ(file_text(support / "StudyRoom.json"), study_room_policy::document(std::nullopt));
}

TEST_F(FriendFocusCommands, LeaveDoesNotWaitForAReadInFlight) {
  create();
  script("GET", "/friend-focus/rooms/" + room_id(), [](auto& o) { o.hang = true; });
  auto polling = std::async(std::launch::async, [this] { return pass(); });
  // The read must have reached the service before leave starts; otherwise there would be nothing
  // to interrupt.
  ASSERT_TRUE(received("GET", "/friend-focus/rooms/" + room_id()));
  const auto started = std::chrono::steady_clock::now();
  auto left = friend_focus::friend_focus_leave(fake.app, *runtime);
  // Measured in real time, not on the test clock. A leave that waited for the hung read would take
  // about 30 s and miss this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);  // the request limit is 30 s here
  ASSERT_TRUE(left.has_value()) << left.error();
  auto polled = polling.get();
  ASSERT_TRUE(polled.has_value());
  // The interrupted pass still returns a view, with the interruption as its error, rather than
  // failing.
  EXPECT_EQ(polled->error, cloud::kRoomRefreshInterrupted);
  EXPECT_FALSE(saved().room.has_value());  // the departure went out and was acknowledged
}

TEST_F(FriendFocusCommands, Preview) {
  create();
  auto shown = friend_focus::friend_focus_preview(fake.app, " " + invite_code());
  ASSERT_TRUE(shown.has_value()) << shown.error();
  EXPECT_EQ((*shown)["code"], invite_code());
  EXPECT_EQ((*shown)["memberCount"], 1);
  EXPECT_EQ(outcome(friend_focus::friend_focus_preview(fake.app, "nope")), friend_focus::kInvalidCode);
  // A 200 reply whose room lacks its fields is refused instead of being shown half empty.
  script("GET", "/friend-focus/invitations/*", [](auto& o) { o.status = 200; o.body = R"({"room":{}})"; });
  EXPECT_EQ(outcome(friend_focus::friend_focus_preview(fake.app, invite_code())),
            friend_focus::kInvalidInvitationResponse);
}

}  // namespace
