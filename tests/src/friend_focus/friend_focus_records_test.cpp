// The study-room records and validators: the gate every room reply passes, the array forms, the
// clock reader, typed codes and names, cursors, invitations and attempt kinds.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "friend_focus/records.h"
#include "platform/json.h"

namespace {

using friend_focus::room_from;
using json::Value;

// 24 hex digits, the exact length an id must have. The cases below cut it to 23 with substr(1) or
// append a digit for 25.
const std::string kRoomId = "0123456789abcdef01234567";

// A waiting room that passes the gate as it stands, so a case that changes one thing shows the
// effect of that change alone. All eleven keys are present, with null for the two times a waiting
// room lacks, because the round-trip test compares what is written back with this object and
// expects those nulls. Each call builds a fresh value that the caller may alter.
Value room_object() {
  return Value{{"id", kRoomId},
               {"inviteCode", "ABCDEFGH"},
               {"name", "Maths"},
               {"durationMinutes", 50},
               {"hardLock", false},
               {"status", "waiting"},
               {"startsAt", nullptr},
               {"endsAt", nullptr},
               {"expiresAt", "2027-01-01T10:00:00Z"},
               {"members",
                Value::array({Value{{"id", "aaaaaaaaaaaaaaaaaaaaaaaa"}, {"displayName", "Ann"}, {"ready", true},
                                    {"role", "host"}, {"isMe", true}}})},
               {"me", Value{{"isHost", true}, {"ready", true}}}};
}

// Switches the valid room to active with the given times. durationMinutes stays 50 whatever the
// times span, so the 779-minute case passes only because the window is judged separately from that
// field.
Value active_room(const std::string& starts, const std::string& ends) {
  Value r = room_object();
  r["status"] = "active";
  r["startsAt"] = starts;
  r["endsAt"] = ends;
  return r;
}

// Wraps the room in the reply envelope and folds the result into one string, either "ok" or the
// error text, so a table row can state its outcome as plain text.
std::string gate(const Value& room) {
  auto r = room_from(Value{{"room", room}});
  return r ? "ok" : r.error();
}

// The error shows which step refused the room. A missing required key or a wrong JSON type is
// unreadable, a readable but unacceptable value is incompatible, then come the clock readings, and
// last the length of an active window. The final row breaks both status and expiresAt and must
// report the status.
TEST(FriendFocusRecords, RoomFromDecidesByTheFirstFailingStep) {
  const std::string unreadable(friend_focus::kUnreadableRoom);
  const std::string incompatible(friend_focus::kIncompatibleRoom);
  const std::string clock(friend_focus::kInvalidClock);
  const std::string duration(friend_focus::kInvalidSessionDuration);
  struct Case {
    const char* label;
    // Takes the room by reference, so a case can edit one key, erase it, or replace the whole room
    // as the active rows do.
    std::function<void(Value&)> change;
    std::string want;
  };
  // The rows sit on both sides of each limit. Durations 15 to 779 pass, while 14 and 780 fail.
  // 50.0 is unreadable although it equals 50, since the JSON type has to be an integer. startsAt
  // is parsed only once the room is active, so "soon" does no harm while waiting. From 10:00 to
  // 22:59 is 12 h 59 min, or 779 minutes (46,740,000 ms); one millisecond more is refused, and so
  // is a window of zero length.
  const std::vector<Case> cases = {
      {"valid", [](Value&) {}, "ok"},
      {"id of 23 digits", [](Value& r) { r["id"] = kRoomId.substr(1); }, incompatible},
      {"id of 25 digits", [](Value& r) { r["id"] = kRoomId + "0"; }, incompatible},
      {"id with a g", [](Value& r) { r["id"] = "g" + kRoomId.substr(1); }, incompatible},
      {"id in capitals", [](Value& r) { r["id"] = "0123456789ABCDEF01234567"; }, "ok"},
      {"status in capitals", [](Value& r) { r["status"] = "Waiting"; }, incompatible},
      {"status other word", [](Value& r) { r["status"] = "paused"; }, incompatible},
      {"duration 14", [](Value& r) { r["durationMinutes"] = 14; }, incompatible},
      {"duration 15", [](Value& r) { r["durationMinutes"] = 15; }, "ok"},
      {"duration 779", [](Value& r) { r["durationMinutes"] = 779; }, "ok"},
      {"duration 780", [](Value& r) { r["durationMinutes"] = 780; }, incompatible},
      {"duration negative", [](Value& r) { r["durationMinutes"] = -1; }, unreadable},
      {"duration fractional", [](Value& r) { r["durationMinutes"] = 50.5; }, unreadable},
      {"duration 50.0", [](Value& r) { r["durationMinutes"] = 50.0; }, unreadable},
      {"duration quoted", [](Value& r) { r["durationMinutes"] = "50"; }, unreadable},
      {"duration null", [](Value& r) { r["durationMinutes"] = nullptr; }, unreadable},
      {"no members", [](Value& r) { r["members"] = Value::array(); }, incompatible},
      {"nobody is me", [](Value& r) { r["members"][0]["isMe"] = false; }, incompatible},
      {"no name", [](Value& r) { r.erase("name"); }, "ok"},
      {"no startsAt, endsAt", [](Value& r) { r.erase("startsAt"); r.erase("endsAt"); }, "ok"},
      {"no inviteCode", [](Value& r) { r.erase("inviteCode"); }, unreadable},
      {"no expiresAt", [](Value& r) { r.erase("expiresAt"); }, unreadable},
      {"no me", [](Value& r) { r.erase("me"); }, unreadable},
      {"unknown key", [](Value& r) { r["colour"] = "blue"; }, "ok"},
      {"expiresAt at the epoch", [](Value& r) { r["expiresAt"] = "1970-01-01T00:00:00Z"; }, clock},
      {"expiresAt 1 ms after", [](Value& r) { r["expiresAt"] = "1970-01-01T00:00:00.001Z"; }, "ok"},
      {"expiresAt without offset", [](Value& r) { r["expiresAt"] = "2027-01-01T10:00:00"; }, clock},
      {"waiting with garbage startsAt", [](Value& r) { r["startsAt"] = "soon"; }, "ok"},
      {"active, startsAt null",
       [](Value& r) { r = active_room("x", "2027-01-01T11:00:00Z"); r["startsAt"] = nullptr; }, clock},
      {"active, endsAt = startsAt",
       [](Value& r) { r = active_room("2027-01-01T10:00:00Z", "2027-01-01T10:00:00Z"); }, duration},
      {"active, 779 minutes",
       [](Value& r) { r = active_room("2027-01-01T10:00:00Z", "2027-01-01T22:59:00Z"); }, "ok"},
      {"active, 779 minutes and 1 ms",
       [](Value& r) { r = active_room("2027-01-01T10:00:00Z", "2027-01-01T22:59:00.001Z"); }, duration},
      {"incompatible before clock",
       [](Value& r) { r["status"] = "ACTIVE"; r["expiresAt"] = "never"; }, incompatible},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so one row's change can't leak into the next.
    Value room = room_object();
    c.change(room);
    EXPECT_EQ(gate(room), c.want) << c.label;
  }
}

TEST(FriendFocusRecords, RoomFromTakesOnlyTheRoomMemberAndKeepsItAsRead) {
  // A valid room without the "room" envelope around it is refused just like a reply that isn't an
  // object.
  EXPECT_EQ(room_from(room_object()).error(), friend_focus::kUnreadableRoom);
  EXPECT_EQ(room_from(Value("room")).error(), friend_focus::kUnreadableRoom);
  Value r = room_object();
  // A typed code in this form would be refused by code(), but the gate doesn't apply that rule to
  // a code the service sends.
  r["inviteCode"] = "lowercase-and-long";  // taken as sent
  auto room = room_from(Value{{"room", r}});
  ASSERT_TRUE(room.has_value());
  EXPECT_EQ(room->invite_code, "lowercase-and-long");
  EXPECT_EQ(room->name, "Maths");
  EXPECT_EQ(room->members.at(0).display_name, "Ann");
  // Written back, the view and the stored form carry every key, absent values as null.
  EXPECT_EQ(json::Value::parse(friend_focus::room_json(*room).dump()), r);
  // room_value gives a json::Value directly, so it needs no dump and parse before the comparison.
  EXPECT_EQ(friend_focus::room_value(*room), r);
}

TEST(FriendFocusRecords, ArrayFormsNeedExactlyTheirFields) {
  const Value obj = room_object();
  Value arr = Value::array();
  // The array form has no keys, so position alone decides the field. This order is the contract:
  // members land at index 9 and me at index 10.
  for (const char* k : {"id", "inviteCode", "name", "durationMinutes", "hardLock", "status", "startsAt", "endsAt",
                        "expiresAt", "members", "me"})
    arr.push_back(obj[k]);
  // Nested records have array forms too: a member is id, displayName, ready, role, isMe, and me is
  // isHost, ready.
  arr[9][0] = Value::array({"aaaaaaaaaaaaaaaaaaaaaaaa", "Ann", true, "host", true});
  arr[10] = Value::array({true, true});
  auto from_array = room_from(Value{{"room", arr}});
  ASSERT_TRUE(from_array.has_value());
  // Both forms must yield equal rooms, which would catch two fields swapped by position even where
  // their types agree.
  EXPECT_EQ(*from_array, *room_from(Value{{"room", obj}}));

  // Dropping index 10 removes me and leaves ten elements.
  Value ten = arr;
  ten.erase(10);
  EXPECT_EQ(room_from(Value{{"room", ten}}).error(), friend_focus::kUnreadableRoom);
  Value twelve = arr;
  // Even a trailing null makes the array too long; surplus elements aren't ignored.
  twelve.push_back(nullptr);
  EXPECT_EQ(room_from(Value{{"room", twelve}}).error(), friend_focus::kUnreadableRoom);

  EXPECT_FALSE(friend_focus::read_room_me(Value::array({true})).has_value());
  // An optional field still takes its place in an array, as null. Leaving it out, as the next line
  // does, makes the array one short and it is refused, whereas the object form of a room may
  // simply omit its name.
  EXPECT_TRUE(friend_focus::read_join_input(Value::array({"ABCDEFGH", nullptr, true})).has_value());
  EXPECT_FALSE(friend_focus::read_join_input(Value::array({"ABCDEFGH", true})).has_value());
}

TEST(FriendFocusRecords, TimestampReadsOffsetsAndCutsTheFraction) {
  struct Case {
    const char* text;
    // Milliseconds since the epoch. Zero can mark refusal because no row expects it as a
    // successful reading.
    std::int64_t want;  // 0: refused
  };
  // The first three rows are one instant: 12:00 at +02:00 and 07:30 at -02:30 are both 10:00 UTC.
  // Digits past the millisecond are cut, not rounded, so .1239 gives 123, and .5 is 500 ms.
  // Refusals include 29 February in a non-leap year, second 60, hour 24, a dot with no digits, an
  // offset without its colon, a trailing space and a time before the epoch.
  const Case cases[] = {
      {"2027-01-01T12:00:00+02:00", 1798797600000},
      {"2027-01-01T10:00:00Z", 1798797600000},
      {"2027-01-01T07:30:00-02:30", 1798797600000},
      {"2027-01-01T10:00:00.1239Z", 1798797600123},
      {"2027-01-01T10:00:00.5Z", 1798797600500},
      {"2027-01-01t10:00:00z", 1798797600000},
      {"2028-02-29T00:00:00Z", 1835395200000},
      {"2027-02-29T00:00:00Z", 0},
      {"2027-01-01T10:00:60Z", 0},
      {"2027-01-01T24:00:00Z", 0},
      {"2027-13-01T10:00:00Z", 0},
      {"2027-01-01T10:00:00.Z", 0},
      {"2027-01-01T10:00:00+0200", 0},
      {"2027-01-01 10:00:00Z", 0},
      {"2027-01-01T10:00:00Z ", 0},
      {"1969-12-31T23:59:59.999Z", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    auto t = friend_focus::timestamp(c.text);
    if (c.want == 0) {
      EXPECT_EQ(t, std::unexpected(std::string(friend_focus::kInvalidClock))) << c.text;
    } else {
      // Comparing the expected with a plain value is false when it holds an error, so a refused
      // text fails the row without being dereferenced.
      EXPECT_EQ(t, c.want) << c.text;
    }
  }
}

TEST(FriendFocusRecords, TypedCodesAndNames) {
  // The no-break space in UTF-8, two bytes, so trimming has to recognise more than ASCII blanks.
  const std::string nbsp = "\xC2\xA0";
  EXPECT_EQ(friend_focus::code("  abcd2345\t"), "ABCD2345");
  EXPECT_EQ(friend_focus::code(nbsp + "ABCD2345" + nbsp), "ABCD2345");
  for (const char* bad : {"ABCD2340", "ABCD2341", "ABCDI345", "ABCDO345", "ABCD234", "ABCD23456", "ABCD234\xC3\xA9",
                          "ABCD-345", ""})
    EXPECT_EQ(friend_focus::code(bad).error(), friend_focus::kInvalidCode) << bad;

  using Name = std::optional<std::string>;
  EXPECT_EQ(friend_focus::optional_name(std::nullopt).value(), Name{});
  // A name of blanks only counts as no name, not as an error.
  EXPECT_EQ(friend_focus::optional_name(Name("   ")).value(), Name{});
  EXPECT_EQ(friend_focus::optional_name(Name(" Ann ")).value(), Name("Ann"));
  std::string accented;
  for (int i = 0; i < 40; ++i) accented += "\xC3\xA9";  // 40 characters, 80 bytes
  EXPECT_EQ(friend_focus::optional_name(accented).value(), Name(accented));
  // The 41st character crosses the limit. It counts characters, since a limit of 40 bytes would
  // already have refused the 80 bytes accepted above.
  EXPECT_EQ(friend_focus::optional_name(accented + "e").error(), friend_focus::kNameTooLong);
}

TEST(FriendFocusRecords, CursorsAndIds) {
  // 256 is the longest cursor accepted; 257 is refused below.
  EXPECT_TRUE(friend_focus::valid_cursor(std::string(256, '-')));
  EXPECT_TRUE(friend_focus::valid_cursor("aZ0_-"));
  EXPECT_FALSE(friend_focus::valid_cursor(""));
  EXPECT_FALSE(friend_focus::valid_cursor(std::string(257, 'a')));
  EXPECT_FALSE(friend_focus::valid_cursor("a.b"));
  EXPECT_TRUE(friend_focus::valid_id("ABCDEFabcdef012345678901"));
  // 23 hex digits and a space make the right length, so it is the character that fails; ids aren't
  // trimmed.
  EXPECT_FALSE(friend_focus::valid_id("ABCDEFabcdef01234567890 "));
}

TEST(FriendFocusRecords, InvitationsEventsAndAttemptKinds) {
  auto inv = friend_focus::read_invitation(
      Value{{"code", "ABCDEFGH"}, {"durationMinutes", 30}, {"hardLock", true}, {"memberCount", 2}, {"capacity", 4}});
  ASSERT_TRUE(inv.has_value());
  // Compares the text itself, which fixes the key order and shows that the name left out of the
  // input is written as null.
  EXPECT_EQ(friend_focus::invitation_json(*inv).dump(),
            R"({"code":"ABCDEFGH","name":null,"durationMinutes":30,"hardLock":true,"memberCount":2,"capacity":4})");
  EXPECT_FALSE(friend_focus::read_invitation(Value{{"code", "ABCDEFGH"}, {"durationMinutes", 30}, {"hardLock", true},
                                                   {"memberCount", -1}, {"capacity", 4}})
                   .has_value());

  const Value event{{"id", kRoomId}, {"kind", "app"}, {"actorDisplayName", "Ann"}, {"createdAt", "2027-01-01T10:00:00Z"}};
  // A page with no events and nothing more to fetch still carries a cursor; the next check refuses
  // null there even though hasMore is false.
  EXPECT_TRUE(friend_focus::read_room_events_page(Value{{"events", Value::array()}, {"nextCursor", "c"}, {"hasMore", false}})
                  .has_value());
  EXPECT_FALSE(friend_focus::read_room_events_page(
                   Value{{"events", Value::array({event})}, {"nextCursor", nullptr}, {"hasMore", false}})
                   .has_value());
  Value bad_event = event;
  // Kinds are case-sensitive. One bad event refuses the whole page instead of being skipped, even
  // with a good cursor.
  bad_event["kind"] = "App";
  EXPECT_FALSE(friend_focus::read_room_events_page(
                   Value{{"events", Value::array({event, bad_event})}, {"nextCursor", "c"}, {"hasMore", true}})
                   .has_value());

  using friend_focus::AttemptKind;
  using friend_focus::read_attempt_kind;
  EXPECT_EQ(read_attempt_kind(Value("app")), AttemptKind::app);
  EXPECT_EQ(read_attempt_kind(Value("website")), AttemptKind::website);
  // A kind may also arrive as an object with the kind as its single key and null as its value. The
  // list below refuses a non-null value and an object with two keys.
  EXPECT_EQ(read_attempt_kind(Value{{"website", nullptr}}), AttemptKind::website);
  for (const Value& bad : {Value("App"), Value("apps"), Value("Website"), Value{{"app", 1}}, Value(nullptr), Value(1),
                           Value{{"app", nullptr}, {"website", nullptr}}})
    EXPECT_FALSE(read_attempt_kind(bad).has_value()) << bad.dump();
}

TEST(FriendFocusRecords, CommandInputs) {
  auto create = friend_focus::read_create_input(Value{{"durationMinutes", 45}, {"hardLock", true}, {"name", nullptr}});
  ASSERT_TRUE(create.has_value());
  EXPECT_EQ(create->duration_minutes, 45u);
  EXPECT_FALSE(create->name.has_value());
  auto missing = friend_focus::read_create_input(Value{{"hardLock", true}});
  ASSERT_FALSE(missing.has_value());
  // The error has to name the missing key, so whoever sent the command can tell which field was
  // absent.
  EXPECT_NE(missing.error().find("durationMinutes"), std::string::npos) << missing.error();
  EXPECT_FALSE(friend_focus::read_join_input(Value{{"code", "X"}, {"acceptedHardLock", "yes"}}).has_value());
}

}  // namespace
