// Taking the room's event feed: whole-page refusal, the silent first page, the remembered ids, the
// notice window, the last three alerts of a pass, and the installation's alert preference.
#include <gtest/gtest.h>

#include <cstdio>

#include "friend_focus/events.h"
#include "friend_focus_fixture.h"

namespace {

using friend_focus::AlertPreference;
using friend_focus::RoomAlerts;
using friend_focus::RoomEvent;
using friend_focus::RoomEventsPage;
using testsupport::kRoomNow;
using testsupport::rfc3339;

// Has the same shape as an event id, 24 hexadecimal digits.
const std::string kRoom = "0123456789abcdef01234567";

// The n-th event id: 24 hexadecimal digits.
std::string event_id(int n) {
  // 32 bytes leave room for the 24 digits and the terminator. event_id(10) is 23 zeros followed by
  // "a".
  char text[32];
  std::snprintf(text, sizeof text, "%024x", static_cast<unsigned>(n));
  return text;
}

// By default the event is one second old, well inside the notice window, so a test that says
// nothing about time gets an event worth noticing.
RoomEvent event(int n, std::int64_t offset_ms = -1000, std::string name = "Bo") {
  // The sum is done in signed arithmetic because the offset is usually negative: -1000 gives
  // 1,799,999,999,000, which is then turned back to unsigned for rfc3339.
  return {event_id(n), friend_focus::AttemptKind::app, std::move(name),
          rfc3339(static_cast<std::uint64_t>(static_cast<std::int64_t>(kRoomNow) + offset_ms))};
}

// The state of a room whose first page was already taken: the cursor is set, so the next page is
// not silent, while the list of seen ids is still empty.
RoomAlerts primed() {
  RoomAlerts a;
  a.room_id = kRoom;
  a.cursor = "c1";
  a.enabled = true;
  return a;
}

// Keeps the order of the events, so comparing the result checks feed order as well as membership.
std::vector<std::string> ids(const std::vector<RoomEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.id);
  return out;
}

// Each case breaks one rule and leaves the rest of the page sound, so a refusal can only come from
// the rule in its label.
TEST(FriendFocusEvents, APageThatFailsAnyCheckIsRefusedWhole) {
  struct Case {
    const char* label;
    RoomEventsPage page;
  };
  std::vector<RoomEvent> many;
  // The 101 ids all differ, so the count alone is wrong. Dropping the last event later gives the
  // page of exactly 100.
  for (int i = 0; i < 101; ++i) many.push_back(event(i));
  auto bad_id = event(2);
  bad_id.id = "not-an-id";
  auto bad_time = event(3);
  bad_time.created_at = "yesterday";
  // The unchanged cursor is "c1", the one primed() holds. A page that promises more at the same
  // position would have the reader ask for the same page again.
  const std::vector<Case> cases = {
      {"empty cursor", {{event(1)}, "", false}},
      {"cursor of 257 bytes", {{event(1)}, std::string(257, 'a'), false}},
      {"cursor with a slash", {{event(1)}, "a/b", false}},
      {"cursor with a full stop", {{event(1)}, "a.b", false}},
      {"101 events", {many, "c2", false}},
      {"more promised, cursor unchanged", {{event(1)}, "c1", true}},
      {"a bad event id after a good one", {{event(1), bad_id}, "c2", false}},
      {"a bad event time", {{event(1), bad_time}, "c2", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto alerts = primed();
    // With an id already remembered, a refusal that cleared or extended the list would show in the
    // comparison with the copy taken below.
    alerts.seen = {event_id(9)};
    const auto before = alerts;
    auto got = friend_focus::consume_events(alerts, c.page, kRoomNow);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), friend_focus::kInvalidEventsPage);
    EXPECT_EQ(alerts, before);
  }
  // The limits themselves pass: 100 events, a 256-byte cursor, an unchanged cursor without more.
  many.pop_back();
  // The refused pages left their own states behind, so the accepted ones start from a new one.
  auto alerts = primed();
  EXPECT_TRUE(friend_focus::consume_events(alerts, {many, std::string(256, '_'), false}, kRoomNow).has_value());
  // The state is renewed because the call above stored the 256-byte cursor. Without this "c1"
  // would count as a new cursor and the case would prove nothing.
  alerts = primed();
  EXPECT_TRUE(friend_focus::consume_events(alerts, {{event(1)}, "c1", false}, kRoomNow).has_value());
}

TEST(FriendFocusEvents, NoticesOnlyPrimedFreshUnseenEventsWhileEnabled) {
  struct Case {
    const char* label;
    std::int64_t offset_ms;  // createdAt − now
    bool want;
  };
  // The window is closed at both ends: 300,000 ms back still counts and 300,001 does not. The
  // millisecond survives because rfc3339 writes three decimals.
  const std::vector<Case> window = {
      {"a second old", -1000, true},
      {"exactly 300 s old", -300'000, true},
      {"301 s old", -301'000, false},
      {"300 s and 1 ms old", -300'001, false},
      {"30 s ahead", 30'000, true},
      {"31 s ahead", 31'000, false},
  };
  for (const auto& c : window) {
    SCOPED_TRACE(c.label);
    // Every case uses event 1, so a shared state would skip it as seen from the second case on.
    auto alerts = primed();
    auto got = friend_focus::consume_events(alerts, {{event(1, c.offset_ms)}, "c2", false}, kRoomNow);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->size(), c.want ? 1U : 0U);
    // An event outside the window is remembered too, so its id counts as seen from then on.
    EXPECT_EQ(alerts.seen, std::vector<std::string>{event_id(1)}) << "taken either way";
  }

  // The first page for a room is silent, yet fixes the position and remembers what it took.
  RoomAlerts first;
  // No cursor is set, which is what makes the next page the first one. The flag is left at its
  // default, and the second page shows that this means enabled.
  first.room_id = kRoom;
  auto got = friend_focus::consume_events(first, {{event(1), event(2)}, "c2", true}, kRoomNow);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(first.cursor, "c2");
  EXPECT_TRUE(first.has_more);
  EXPECT_EQ(first.seen, (std::vector<std::string>{event_id(1), event_id(2)}));

  // The next page notices only what it has not seen, in feed order, with names made safe.
  got = friend_focus::consume_events(
      first, {{event(2), event(3, -1000, "  Ca\u202Ely\x07  "), event(4)}, "c3", false}, kRoomNow);
  ASSERT_TRUE(got.has_value());
  // Event 2 was taken silently with the first page, so it is dropped here although no notice was
  // given for it.
  EXPECT_EQ(ids(*got), (std::vector<std::string>{event_id(3), event_id(4)}));
  // The right-to-left override and the bell character are removed and the outer spaces trimmed,
  // which leaves four letters.
  EXPECT_EQ(got->front().actor_display_name, "Caly");
  EXPECT_EQ(first.cursor, "c3");
  EXPECT_FALSE(first.has_more);

  // With the preference off the feed still advances and remembers, silently.
  auto off = primed();
  off.enabled = false;
  got = friend_focus::consume_events(off, {{event(5)}, "c2", false}, kRoomNow);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(off.seen, std::vector<std::string>{event_id(5)});
  EXPECT_EQ(off.cursor, "c2");
}

TEST(FriendFocusEvents, RemembersTheLatest200Ids) {
  auto alerts = primed();
  // Ids 0 to 189 are placed directly. The page then adds 190 to 214, which makes 215, and the
  // oldest 15 have to go.
  for (int i = 0; i < 190; ++i) alerts.seen.push_back(event_id(i));
  RoomEventsPage page{{}, "c2", false};
  for (int i = 190; i < 215; ++i) page.events.push_back(event(i));
  page.events.push_back(event(3));  // seen already: skipped, not taken twice
  auto got = friend_focus::consume_events(alerts, page, kRoomNow);
  ASSERT_TRUE(got.has_value());
  // 25 and not 26: event 3 is compared with the ids held before trimming. If the list were cut
  // while the page was being read, id 3 would be gone by then and would be noticed again.
  EXPECT_EQ(got->size(), 25U);
  ASSERT_EQ(alerts.seen.size(), 200U);
  EXPECT_EQ(alerts.seen.front(), event_id(15));
  // Event 3 came last in the page, so it would stand here if a repeat were moved to the end.
  EXPECT_EQ(alerts.seen.back(), event_id(214));
}

TEST(FriendFocusEvents, CollectsTheLastThree) {
  std::vector<RoomEvent> collected;
  friend_focus::collect_recent_alerts(collected, {event(1), event(2)});
  EXPECT_EQ(ids(collected), (std::vector<std::string>{event_id(1), event_id(2)}));
  // Five alerts have now been offered over two calls. The limit applies to the total, so 1 and 2
  // give way to 3, 4 and 5.
  friend_focus::collect_recent_alerts(collected, {event(3), event(4), event(5)});
  EXPECT_EQ(ids(collected), (std::vector<std::string>{event_id(3), event_id(4), event_id(5)}));
  friend_focus::collect_recent_alerts(collected, {});
  EXPECT_EQ(collected.size(), 3U);
}

class FriendFocusAlertPreference : public testsupport::RoomFixture {
 protected:
  // Writes the raw text past the command, so values the command would not produce can be read
  // back. A failed ASSERT leaves only this helper, not the test that called it.
  void store(const std::string& text) {
    auto conn = db->conn();
    auto st = db::Statement::prepare(*conn, "INSERT OR REPLACE INTO kv(key, value, updated_at) VALUES(?1, ?2, 0)");
    ASSERT_TRUE(st.has_value());
    ASSERT_TRUE(st->bind_text(1, std::string(friend_focus::kAlertPreferenceKey)).has_value());
    ASSERT_TRUE(st->bind_text(2, text).has_value());
    ASSERT_TRUE(st->run().has_value());
  }
  // An empty result means that no row exists, which the tests use to tell "never written" from
  // "written with the default".
  std::optional<std::string> stored() {
    auto conn = db->conn();
    return db::kv_get_text(*conn, friend_focus::kAlertPreferenceKey);
  }
};

TEST_F(FriendFocusAlertPreference, ReadsTheStoredValueWithDefaults) {
  struct Case {
    const char* label;
    std::optional<std::string> text;
    AlertPreference want;
  };
  // The expected pair is revision first, then flag. Each field falls back by itself: a bad
  // revision becomes 0 and keeps the flag, a bad flag becomes true and keeps the revision.
  const std::vector<Case> cases = {
      {"nothing stored", std::nullopt, {0, true}},
      {"not JSON", "{oops", {0, true}},
      {"stored", R"({"enabled":false,"revision":7})", {7, false}},
      {"negative revision", R"({"enabled":false,"revision":-2})", {0, false}},
      {"fractional revision", R"({"enabled":true,"revision":2.5})", {0, true}},
      {"enabled of another type", R"({"enabled":"no","revision":3})", {3, true}},
      {"an array", R"([false,3])", {0, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    {
      // The inner block ends this connection's life before store() and the preference read take
      // their own.
      auto conn = db->conn();
      auto st = db::Statement::prepare(*conn, "DELETE FROM kv");
      ASSERT_TRUE(st && st->run());
    }
    if (c.text) store(*c.text);
    EXPECT_EQ(friend_focus::alert_preference(fake.app), c.want);
  }
}

TEST_F(FriendFocusAlertPreference, TheCommandWritesOnlyChanges) {
  using friend_focus::friend_focus_notification_preference;
  // Without a value the command only reads and answers with the flag in force.
  EXPECT_EQ(friend_focus_notification_preference(fake.app, std::nullopt), true);
  EXPECT_EQ(friend_focus_notification_preference(fake.app, true), true);
  EXPECT_FALSE(stored().has_value()) << "nothing to write while the default holds";

  EXPECT_EQ(friend_focus_notification_preference(fake.app, false), false);
  // The default counts as revision 0, so the first change is stored as 1.
  EXPECT_EQ(stored(), R"({"enabled":false,"revision":1})");
  EXPECT_EQ(friend_focus_notification_preference(fake.app, false), false);
  EXPECT_EQ(friend_focus_notification_preference(fake.app, std::nullopt), false);
  EXPECT_EQ(stored(), R"({"enabled":false,"revision":1})") << "the same flag again keeps the revision";
  EXPECT_EQ(friend_focus_notification_preference(fake.app, true), true);
  // Going back to the default is a change like any other: it is stored with revision 2 and the row
  // is not removed.
  EXPECT_EQ(friend_focus::alert_preference(fake.app), (AlertPreference{2, true}));

  // The revision stops at the largest value.
  store(R"({"enabled":true,"revision":18446744073709551615})");
  EXPECT_EQ(friend_focus_notification_preference(fake.app, false), false);
  // One more than this value would wrap to 0. The flag still changes although the revision cannot.
  EXPECT_EQ(friend_focus::alert_preference(fake.app), (AlertPreference{18446744073709551615ULL, false}));

  // A value without a boolean flag: setting false writes from its revision.
  store(R"({"enabled":null,"revision":4})");
  // The null flag reads as true, so false is a change and the revision goes from 4 to 5.
  EXPECT_EQ(friend_focus_notification_preference(fake.app, false), false);
  EXPECT_EQ(stored(), R"({"enabled":false,"revision":5})");
}

}  // namespace
