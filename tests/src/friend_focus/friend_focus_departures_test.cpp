// Departures: which membership a departure is for, fixed once; a replaced membership; and the
// exact acknowledgement that ends a departure.
#include <gtest/gtest.h>

#include "friend_focus/departures.h"

namespace {

using friend_focus::RoomMember;
using friend_focus::RoomState;

// Ids are 24 hexadecimal digits. A 23-digit one is refused in the table below, so keep the length
// when changing these.
const std::string kMine = "aaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kOther = "bbbbbbbbbbbbbbbbbbbbbbbb";

// Fills in only the id and the members; the other fields keep their defaults.
friend_focus::Room room_with(std::vector<RoomMember> members) {
  friend_focus::Room r;
  r.id = "0123456789abcdef01234567";
  r.members = std::move(members);
  return r;
}

// The last field of a member marks the signed-in user. Exactly one member may carry it, and that
// member's id must be well formed.
TEST(FriendFocusDepartures, MembershipId) {
  using M = std::vector<RoomMember>;
  const std::string none(friend_focus::kNoMembership);
  const std::string invalid(friend_focus::kInvalidMembership);
  struct Case {
    const char* label;
    M members;
    std::string want;
  };
  // Position and role do not matter, as the first case shows. Two marked members give an error
  // rather than the first match, and dropping one digit from a valid id makes it invalid.
  const std::vector<Case> cases = {
      {"mine after another", M{{kOther, "B", true, "host", false}, {kMine, "A", false, "member", true}}, kMine},
      {"nobody", M{}, none},
      {"nobody is me", M{{kOther, "B", true, "host", false}}, none},
      {"two are me", M{{kMine, "A", true, "host", true}, {kOther, "B", true, "member", true}}, invalid},
      {"23 digits", M{{kMine.substr(1), "A", true, "host", true}}, invalid},
  };
  for (const auto& c : cases) {
    auto got = friend_focus::membership_id(c.members);
    EXPECT_EQ(got ? *got : got.error(), c.want) << c.label;
  }
}

// Preparing marks the departure even when no membership can be found, so each failing case below
// checks pending_leave as well as its error.
TEST(FriendFocusDepartures, PrepareFixesTheMembershipOnceAndAlwaysMarksTheDeparture) {
  RoomState s;
  s.room = room_with({{kMine, "A", true, "host", true}});
  EXPECT_EQ(friend_focus::prepare_departure(s), kMine);
  EXPECT_TRUE(s.pending_leave);
  EXPECT_EQ(s.pending_leave_member_id, kMine);

  // The room now shows another membership for the same user. The departure must still name the one
  // it began with, or it could end the wrong membership.
  s.room = room_with({{kOther, "A", true, "host", true}});
  EXPECT_EQ(friend_focus::prepare_departure(s), kMine) << "the saved identity wins";

  // A malformed saved id is reported; it is not replaced from the room.
  RoomState bad;
  bad.pending_leave_member_id = "short";
  EXPECT_EQ(friend_focus::prepare_departure(bad).error(), friend_focus::kInvalidSavedDeparture);
  EXPECT_TRUE(bad.pending_leave);

  RoomState empty;
  EXPECT_EQ(friend_focus::prepare_departure(empty).error(), friend_focus::kNoRoomOpen);
  EXPECT_TRUE(empty.pending_leave);

  // Unlike the state above there is a room, but no member is marked as the user. No id is saved,
  // so a later attempt is not tied to a wrong one.
  RoomState nobody;
  nobody.room = room_with({});
  EXPECT_EQ(friend_focus::prepare_departure(nobody).error(), friend_focus::kNoMembership);
  EXPECT_TRUE(nobody.pending_leave);
  EXPECT_FALSE(nobody.pending_leave_member_id.has_value());
}

// A replacement needs a saved room that was consumed or armed, and a fresh room whose membership
// differs from the saved one.
TEST(FriendFocusDepartures, ReplacementMembership) {
  const auto mine = room_with({{kMine, "A", true, "host", true}});
  const auto other = room_with({{kOther, "A", true, "host", true}});
  const auto broken = room_with({});
  auto state = [&](bool consumed, bool policy, std::optional<friend_focus::Room> room) {
    RoomState s;
    s.consumed = consumed;
    // A default policy is enough, since only its presence matters here.
    if (policy) s.policy = study_room_policy::Policy{};
    s.room = std::move(room);
    return s;
  };
  EXPECT_FALSE(friend_focus::replacement_membership(state(false, false, mine), other)) << "neither consumed nor armed";
  EXPECT_FALSE(friend_focus::replacement_membership(state(true, false, std::nullopt), other)) << "no room";
  EXPECT_TRUE(friend_focus::replacement_membership(state(true, false, mine), other));
  EXPECT_TRUE(friend_focus::replacement_membership(state(false, true, mine), other));
  EXPECT_FALSE(friend_focus::replacement_membership(state(true, false, mine), mine));
  // The room without members yields no id, which counts as different from a valid one. When both
  // lookups fail there is nothing to tell apart, so the next case is false.
  EXPECT_TRUE(friend_focus::replacement_membership(state(true, false, mine), broken)) << "exactly one fails";
  EXPECT_FALSE(friend_focus::replacement_membership(state(true, false, broken), broken)) << "both fail";
}

// An empty result means the departure is over; a string is the reason it must stay pending.
TEST(FriendFocusDepartures, OnlyAnExactAcknowledgementEndsTheDeparture) {
  const std::string refused(friend_focus::kDepartureNotAcknowledged);
  auto ack = [](json::Value reply) { return cloud::RoomRequestResult(std::move(reply)); };
  // Takes the version as a JSON value so that the cases can pass a wrong type as well as a wrong
  // number.
  auto reply = [](json::Value version, json::Value member, json::Value status) {
    return json::Value{{"version", version}, {"membershipId", member}, {"status", status}};
  };
  struct Case {
    const char* label;
    cloud::RoomRequestResult result;
    std::optional<std::string> want;
  };
  // The version must be the integer 2: neither the string "2" nor 2.0 will do. Unknown extra keys
  // are ignored, and a failed request keeps its own message instead of the general refusal.
  const std::vector<Case> cases = {
      {"left", ack(reply(2, kMine, "left")), std::nullopt},
      {"already_left", ack(reply(2, kMine, "already_left")), std::nullopt},
      {"superseded", ack(reply(2, kMine, "superseded")), std::nullopt},
      {"extra keys", ack([&] { auto r = reply(2, kMine, "left"); r["x"] = 1; return r; }()), std::nullopt},
      {"version 1", ack(reply(1, kMine, "left")), refused},
      {"version \"2\"", ack(reply("2", kMine, "left")), refused},
      {"version 2.0", ack(reply(2.0, kMine, "left")), refused},
      {"no version", ack(json::Value{{"membershipId", kMine}, {"status", "left"}}), refused},
      {"another member", ack(reply(2, kOther, "left")), refused},
      {"another status", ack(reply(2, kMine, "gone")), refused},
      {"not an object", ack(json::Value::array()), refused},
      {"a failed request", std::unexpected(cloud::RoomRequestError{0, "Room request timed out."}),
       std::string("Room request timed out.")},
  };
  for (const auto& c : cases) EXPECT_EQ(friend_focus::departure_ack(c.result, kMine), c.want) << c.label;
  EXPECT_EQ(json::dump_compact(friend_focus::departure_body(kMine)), R"({"expectedMemberId":")" + kMine + "\"}");
  // The departure path must also satisfy the client's own path check.
  EXPECT_TRUE(cloud::valid_friend_focus_path(friend_focus::departure_path("0123456789abcdef01234567")));
}

}  // namespace
