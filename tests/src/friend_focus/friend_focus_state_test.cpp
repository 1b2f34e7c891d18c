// The saved room state: load and save against a real store, the stored bytes, the view's local
// session, and the cleaning of a room's private blocklist.
#include <gtest/gtest.h>

#include <functional>
#include <variant>

#include "friend_focus/state.h"
#include "friend_focus_fixture.h"

namespace {

using friend_focus::RoomState;
using testsupport::RoomFixture;

// Runs each state test against the fixture's store and faked helper. The load tests put raw text
// in the row and compare what comes back; the save tests read the raw row again, so both
// directions are judged by the stored bytes. A state carries the account and ACCOUNT_GENERATION it
// was loaded under, and save refuses it once either has moved on. The view test steers the
// helper's answer through the health file and helper_alive. The target tests need no fixture,
// because normalized_targets works on its argument alone.
class FriendFocusState : public RoomFixture {};

// Every object's keys in ascending byte order, at every level.
bool sorted_everywhere(const json::Ordered& v) {
  if (v.is_object()) {
    std::string last;
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      // The comparison is strict, so a repeated key fails as well as a misplaced one. The first
      // flag matters for an empty key: "" is not less than the initial "", so without the flag an
      // object starting with that key would be refused.
      if (!first && !(last < it.key())) return false;
      first = false;
      last = it.key();
      if (!sorted_everywhere(it.value())) return false;
    }
  } else if (v.is_array()) {
    for (const auto& e : v)
      if (!sorted_everywhere(e)) return false;
  }
  // Scalars, empty objects and empty arrays have nothing to order and count as sorted.
  return true;
}

friend_focus::Room sample_room() {
  friend_focus::Room r;
  r.id = "0123456789abcdef01234567";
  r.invite_code = "ABCDEFGH";
  r.duration_minutes = 60;
  r.status = "waiting";
  r.expires_at = "2027-01-01T10:00:00Z";
  r.members = {{"aaaaaaaaaaaaaaaaaaaaaaaa", "Ann", true, "host", true}};
  r.me = {true, true};
  return r;
}

TEST_F(FriendFocusState, LoadReadsWhatIsStoredOrRefusesIt) {
  sign_in("user-1");
  struct Case {
    const char* label;
    std::optional<std::string> stored;  // none: no row
    // The words "empty" and "state" both mean that load succeeds, without or with a blocklist id;
    // other text is the exact error expected.
    std::string want;                   // "empty", "state" or the error
  };
  const std::string unreadable(friend_focus::kUnreadableState);
  // Malformed JSON, an array and unknown keys give an empty state, while a bare null or number is
  // refused. A known key may be missing, but one that is present with a wrong, incomplete or
  // repeated value refuses the whole text.
  const std::vector<Case> cases = {
      {"no row", std::nullopt, "empty"},
      {"not JSON", "{oops", "empty"},
      {"an array", "[1,2]", "empty"},
      {"only unknown keys", R"({"colour":"blue"})", "empty"},
      {"without accountId", R"({"blocklistId":"b1"})", "state"},
      {"null", "null", unreadable},
      {"a number", "7", unreadable},
      {"pendingLeave null", R"({"pendingLeave":null})", unreadable},
      {"firstAckMs with a fraction", R"({"firstAckMs":12.5})", unreadable},
      {"firstAckMs negative", R"({"firstAckMs":-1})", unreadable},
      {"completedSession missing a key", R"({"completedSession":{"id":"x"}})", unreadable},
      {"prepared missing domains", R"({"prepared":{"apps":[]}})", unreadable},
      {"policy missing a key", R"({"policy":{"policyId":"p"}})", unreadable},
      {"a key twice", R"({"blocklistId":"b1","blocklistId":"b2"})", unreadable},
      {"a policy key twice",
       R"({"policy":{"apps":[],"apps":[],"armedAtMs":1,"domains":[],"endsAtMs":2,"hardLock":false,"policyId":"p","roomId":"r","sessionId":"p","startsAtMs":0}})",
       unreadable},
      {"another account", R"({"accountId":"user-2"})", std::string(friend_focus::kOtherAccountState)},
  };
  for (const auto& c : cases) {
    {
      // The inner block ends the statement and the connection before the store is used again.
      // Deleting the rows keeps an earlier case's text from reaching the "no row" case.
      auto conn = db->conn();
      auto st = db::Statement::prepare(*conn, "DELETE FROM kv");
      ASSERT_TRUE(st && st->run());
    }
    if (c.stored) store_text("user-1", *c.stored);
    // Moving the counter gives each case its own generation, so a load that stamped an older value
    // would be noticed below.
    friend_focus::ACCOUNT_GENERATION.fetch_add(1);
    const auto generation = friend_focus::ACCOUNT_GENERATION.load();
    auto state = friend_focus::load(fake.app, "user-1");
    if (c.want == "empty" || c.want == "state") {
      ASSERT_TRUE(state.has_value()) << c.label << ": " << state.error();
      EXPECT_EQ(state->account_id, "user-1") << c.label;
      EXPECT_EQ(state->generation, generation) << c.label;
      EXPECT_EQ(state->blocklist_id.has_value(), c.want == "state") << c.label;
    } else {
      EXPECT_EQ(state, std::unexpected(c.want)) << c.label;
    }
    // Both sides are optional: for "no row" this also shows that load created none, and for
    // refused text that it was left as it was.
    EXPECT_EQ(stored_text("user-1"), c.stored) << c.label << ": load never writes";
  }
}

TEST_F(FriendFocusState, SaveWritesSortedKeysAndNeverTheGeneration) {
  sign_in("user-1");
  auto state = friend_focus::load(fake.app, "user-1");
  ASSERT_TRUE(state.has_value());
  state->room = sample_room();
  state->policy = testsupport::sample_policy();
  ASSERT_TRUE(friend_focus::save(fake.app, "user-1", *state).has_value());
  auto text = stored_text("user-1");
  ASSERT_TRUE(text.has_value());
  auto stored = json::Ordered::parse(*text);
  // The twelve keys include those without a value, such as completedSession, which is written as
  // null. The keys prepared and alerts are left out when unset, so setting both below makes
  // fourteen.
  EXPECT_EQ(stored.size(), 12u) << *text;
  EXPECT_TRUE(sorted_everywhere(stored)) << *text;
  // This holds only while the sample room and policy have no space in their own values; a name
  // such as "Ann B" would fail it although the layout is still compact.
  EXPECT_EQ(text->find(' '), std::string::npos);
  EXPECT_FALSE(stored.contains("generation"));
  EXPECT_FALSE(stored.contains("prepared"));
  EXPECT_TRUE(stored["completedSession"].is_null());

  state->prepared = friend_focus::Targets{{"com.example.App"}, {}};
  state->alerts = friend_focus::RoomAlerts{state->room->id, std::nullopt, {"e1"}, 3, true, false};
  ASSERT_TRUE(friend_focus::save(fake.app, "user-1", *state).has_value());
  stored = json::Ordered::parse(*stored_text("user-1"));
  EXPECT_EQ(stored.size(), 14u);
  EXPECT_TRUE(sorted_everywhere(stored));
  // Six values were given, one of them std::nullopt, and six keys are expected: inside alerts a
  // missing value does not remove its key.
  EXPECT_EQ(stored["alerts"].size(), 6u);

  auto again = friend_focus::load(fake.app, "user-1");
  ASSERT_TRUE(again.has_value());
  // The generation is not in the text, yet the states are equal, because load takes it from
  // ACCOUNT_GENERATION, which has not moved since the first load.
  EXPECT_EQ(*again, *state);

  // A stored null `prepared` reads as none and is written back without the key.
  store_text("user-1", R"({"prepared":null,"alerts":null})");
  auto nulls = friend_focus::load(fake.app, "user-1");
  ASSERT_TRUE(nulls.has_value());
  EXPECT_FALSE(nulls->prepared.has_value());
  ASSERT_TRUE(friend_focus::save(fake.app, "user-1", *nulls).has_value());
  EXPECT_EQ(json::Value::parse(*stored_text("user-1")).size(), 12u);
}

TEST_F(FriendFocusState, SaveAfterTheAccountChangedWritesNothing) {
  sign_in("user-1");
  auto state = friend_focus::load(fake.app, "user-1");
  ASSERT_TRUE(state.has_value());
  state->blocklist_id = "b1";
  ASSERT_TRUE(friend_focus::save(fake.app, "user-1", *state).has_value());
  const auto before = stored_text("user-1");
  // The state in memory now differs from the row, so a save that wrongly went through would change
  // the stored text.
  state->blocklist_id = "b2";

  const std::string changed(friend_focus::kAccountChanged);
  struct Case {
    const char* label;
    std::function<void()> change;
    std::function<void()> undo;
  };
  const std::vector<Case> cases = {
      {"signed out", [&] { sign_out_row(); }, [&] { sign_in("user-1"); }},
      {"another account", [&] { sign_in("user-2"); }, [&] { sign_in("user-1"); }},
      {"token changed", [&] { friend_focus::invalidate_transport(fake.app); }, [&] {
         // The state is brought up to the counter, not the counter back to the state; without this
         // the final save would still be refused as stale.
         state->generation = friend_focus::ACCOUNT_GENERATION.load();
       }},
  };
  for (const auto& c : cases) {
    c.change();
    EXPECT_EQ(friend_focus::save(fake.app, "user-1", *state), std::unexpected(changed)) << c.label;
    EXPECT_EQ(stored_text("user-1"), before) << c.label;
    // Undoing each change lets the next case be refused for its own reason.
    c.undo();
  }
  // The same state is accepted once the account matches again, so the refusals came from the
  // changes and not from its contents.
  ASSERT_TRUE(friend_focus::save(fake.app, "user-1", *state).has_value());
  EXPECT_NE(stored_text("user-1"), before);
}

TEST_F(FriendFocusState, TheViewHasALocalSessionOnlyWhileTheHelperConfirmsIt) {
  const auto policy = testsupport::sample_policy();
  put_health(confirming(policy));
  RoomState base;
  base.account_id = "user-1";
  base.policy = policy;
  base.first_ack_ms = testsupport::kRoomNow - 50'000;

  auto view = friend_focus::to_view(base);
  ASSERT_TRUE(view.local_session.has_value());
  // The session starts at the first confirmation, 50 seconds before the room clock's time, and not
  // at the policy's own start.
  EXPECT_EQ(view.local_session->started_at_ms, *base.first_ack_ms);
  EXPECT_EQ(view.local_session->id, policy.session_id);
  EXPECT_EQ(tools.callsTo("/bin/kill"), 1u);

  struct Case {
    const char* label;
    std::function<void(RoomState&)> change;
  };
  // Each case takes away one condition from a base that otherwise yields a session, so that
  // condition alone must be enough to withhold it.
  const std::vector<Case> cheap = {
      {"no policy", [](RoomState& s) { s.policy.reset(); }},
      {"pending leave", [](RoomState& s) { s.pending_leave = true; }},
      {"consumed", [](RoomState& s) { s.consumed = true; }},
      {"no first confirmation", [](RoomState& s) { s.first_ack_ms.reset(); }},
  };
  for (const auto& c : cheap) {
    RoomState s = base;
    c.change(s);
    EXPECT_FALSE(friend_focus::to_view(s).local_session.has_value()) << c.label;
  }
  // With a confirming heartbeat in place, reaching the helper's test would have run /bin/kill.
  EXPECT_EQ(tools.callsTo("/bin/kill"), 1u) << "the cheap tests start no process";

  // Policy and heartbeat stay as they were; a dead helper process is enough to remove the session.
  helper_alive = false;
  EXPECT_FALSE(friend_focus::to_view(base).local_session.has_value());

  RoomState no_room;
  no_room.account_id = "user-1";
  const auto text = friend_focus::view_json(friend_focus::to_view(no_room)).dump();
  // Comparing the whole text also fixes the key order, which for the view runs from room to
  // accountId and is not sorted like the saved state.
  EXPECT_EQ(text,
            R"({"room":null,"blocklistId":null,"error":null,"pendingLeave":false,"localSession":null,"completedSession":null,"accountId":"user-1"})");
}

TEST(FriendFocusTargets, NormalizedTargets) {
  using friend_focus::Targets;
  const std::string apps_error(friend_focus::kInvalidApps);
  const std::string domains_error(friend_focus::kInvalidDomains);
  // Numbers make the entries distinct: many(3, "d", ".com") gives d0.com, d1.com and d2.com, so
  // dropping repeats cannot shrink a list that tests a count limit.
  auto many = [](std::size_t n, const std::string& prefix, const std::string& suffix) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i) + suffix);
    return out;
  };
  auto label = [](std::size_t n) { return std::string(n, 'a'); };
  // Three labels of 63, one of 61 and three dots: 189 + 61 + 3 = 253.
  const std::string long_domain = label(63) + "." + label(63) + "." + label(63) + "." + label(61);  // 253 bytes
  struct Case {
    const char* label;
    Targets in;
    // Targets means success with exactly that result, an empty string means success with the
    // result not compared, and other text is the expected error.
    std::variant<Targets, std::string> want;
  };
  const std::vector<Case> cases = {
      {"256 apps and 512 domains", {many(256, "com.a", ""), many(512, "d", ".com")}, std::string()},
      {"257 apps", {many(257, "com.a", ""), {}}, std::string(friend_focus::kInvalidTargets)},
      {"513 domains", {{}, many(513, "d", ".com")}, std::string(friend_focus::kInvalidTargets)},
      {"257 own apps", {many(257, "in.kelvane.desktop.", ""), {}}, std::string(friend_focus::kInvalidTargets)},
      {"app of 255 bytes", {{"a." + label(253)}, {}}, Targets{{"a." + label(253)}, {}}},
      {"app of 256 bytes", {{"a." + label(254)}, {}}, apps_error},
      {"app without a dot", {{"example"}, {}}, apps_error},
      {"app with a space", {{"com.example app"}, {}}, apps_error},
      {"own apps dropped", {{"IN.Kelvane.Desktop", "in.kelvane.desktop.helper", "com.b.B"}, {}}, Targets{{"com.b.B"}, {}}},
      {"only own apps", {{"in.kelvane.desktop"}, {}}, std::string(friend_focus::kNoTargets)},
      {"domain cleaned", {{}, {" \xC2\xA0WWW.www.Example.COM\t"}}, Targets{{}, {"example.com"}}},
      {"domain only www.", {{}, {"www."}}, domains_error},
      {"domain of 253 bytes", {{}, {"www." + long_domain}}, Targets{{}, {long_domain}}},
      {"domain of 254 bytes", {{}, {"a" + long_domain}}, domains_error},
      {"label of 63", {{}, {label(63) + ".com"}}, Targets{{}, {label(63) + ".com"}}},
      {"label of 64", {{}, {label(64) + ".com"}}, domains_error},
      {"leading hyphen", {{}, {"-a.com"}}, domains_error},
      {"trailing hyphen", {{}, {"a-.com"}}, domains_error},
      {"two dots", {{}, {"a..com"}}, domains_error},
      {"trailing dot", {{}, {"a.com."}}, domains_error},
      {"port", {{}, {"a.com:80"}}, domains_error},
      {"path", {{}, {"a.com/x"}}, domains_error},
      {"scheme", {{}, {"https://a.com"}}, domains_error},
      {"non-ASCII", {{}, {"\xC3\xA9.com"}}, domains_error},
      {"no dot", {{}, {"localhost"}}, domains_error},
      {"sorted, repeats dropped, app case kept",
       {{"com.b.B", "com.a.A", "com.a.a", "com.b.B"}, {"b.com", "A.com", "www.a.com"}},
       Targets{{"com.a.A", "com.a.a", "com.b.B"}, {"a.com", "b.com"}}},
  };
  for (const auto& c : cases) {
    auto got = friend_focus::normalized_targets(c.in);
    if (const auto* error = std::get_if<std::string>(&c.want)) {
      if (error->empty()) {
        // The message is built only when the check fails, so error() is not read from a result
        // that holds a value.
        EXPECT_TRUE(got.has_value()) << c.label << ": " << got.error();
      } else {
        EXPECT_EQ(got, std::unexpected(*error)) << c.label;
      }
    } else {
      EXPECT_EQ(got, std::get<Targets>(c.want)) << c.label;
    }
  }
}

}  // namespace
