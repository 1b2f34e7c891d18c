// A Mac for the study-room tests: a temporary HOME with its support folder, a store, an in-memory
// keychain, a manual room clock and a counting /bin/kill; helpers to sign in and to write the
// helper's heartbeat.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>

#include "cloud/session.h"
#include "friend_focus/clock.h"
#include "friend_focus/friend_focus.h"
#include "friend_focus/state.h"
#include "friend_focus/study_room_policy.h"
#include "platform/fake/fake_keychain.h"
#include "platform/fake/fake_system_tool.h"
#include "platform/fake/manual_clock.h"
#include "src/fake_shell.h"
#include "store/db.h"
#include "test_support.h"

namespace testsupport {

// 2027-01-15T08:00:00.000Z, a whole second, so any milliseconds in a test's text come from its own
// offset.
inline constexpr std::uint64_t kRoomNow = 1'800'000'000'000;

// The RFC 3339 text of an instant, in UTC with milliseconds, as the room service writes it.
inline std::string rfc3339(std::uint64_t ms) {
  // The division drops the milliseconds, and the remainder is printed separately below: kRoomNow -
  // 500 becomes 07:59:59.500Z.
  const auto seconds = static_cast<std::time_t>(ms / 1000);
  std::tm t{};
  gmtime_r(&seconds, &t);
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(ms % 1000));
  return text;
}

// The defaults span 60,000 + 3,540,000 ms, an hour that began a minute ago. Arming falls one
// second after the start, at kRoomNow - 59,000, and that number also ends the shared policy and
// session id.
inline study_room_policy::Policy sample_policy(std::uint64_t starts = kRoomNow - 60'000,
                                               std::uint64_t ends = kRoomNow + 3'540'000) {
  const std::string room = "0123456789abcdef01234567";
  const std::uint64_t armed = starts + 1'000;
  const std::string id = "mac." + room + "." + std::to_string(armed);
  return {id, id, room, starts, ends, armed, {"com.example.Chat", "com.example.Game"}, {"example.com"}, true};
}

// The code under test reaches its clock, tools and keychain through process-wide hooks. This class
// points them at its own members for the length of one test.
class RoomFixture : public testing::Test {
 protected:
  using Fake = platform::fake::FakeSystemTool;

  void SetUp() override {
    friend_focus::configure_clock(&clock);
    study_room_policy::configure_tools(&tools);
    cloud::configure_keychain(&keychain);
    // The answer is worked out at each call, so a test can change helper_alive after SetUp and the
    // next liveness check sees it.
    tools.on("/bin/kill", [this](auto&) { return Fake::exited(helper_alive ? 0 : 1); });
    auto store = db::open_store(dir.path() / "data");
    ASSERT_TRUE(store.has_value());
    db = *store;
    // The app and the helpers below share one store, so rows written by a test are visible to the
    // commands and the other way round.
    fake.app.manage<db::Db>(db);
    // Lies under the temporary directory that HOME names.
    support = dir.path() / "Library" / "Application Support" / "in.kelvane.desktop";
    std::filesystem::create_directories(support);
  }
  void TearDown() override {
    // The hooks hold pointers to members of this object, so they are cleared before those members
    // are destroyed.
    friend_focus::configure_clock(nullptr);
    study_room_policy::configure_tools(nullptr);
    cloud::configure_keychain(nullptr);
  }

  // Being signed in takes two things, the token in the keychain and the account row.
  // sign_out_row() removes only the row and leaves the token.
  void sign_in(const std::string& user, const std::string& token = "token-1") {
    ASSERT_TRUE(cloud::store_token(token).has_value());
    auto conn = db->conn();
    ASSERT_TRUE(db::set_account(*conn, user, user + "@example.com").has_value());
  }
  void sign_out_row() {
    auto conn = db->conn();
    ASSERT_TRUE(db::clear_account(*conn).has_value());
  }
  std::optional<std::string> stored_text(const std::string& account) {
    auto conn = db->conn();
    return db::kv_get_text(*conn, friend_focus::state_key(account));
  }
  // Writes the text as given, without going through save, so a test can leave a value that does
  // not read as a state.
  void store_text(const std::string& account, const std::string& text) {
    auto conn = db->conn();
    auto st = db::Statement::prepare(*conn, "INSERT OR REPLACE INTO kv(key, value, updated_at) VALUES(?1, ?2, 0)");
    ASSERT_TRUE(st.has_value());
    ASSERT_TRUE(st->bind_text(1, friend_focus::state_key(account)).has_value());
    ASSERT_TRUE(st->bind_text(2, text).has_value());
    ASSERT_TRUE(st->run().has_value());
  }

  // The heartbeat of a helper confirming `policy` now (change it before writing).
  json::Value confirming(const study_room_policy::Policy& p) const {
    // The heartbeat is 1000.5 ms old: its time is a fraction, and the reader has to accept that.
    return json::Value{{"updatedAtMs", static_cast<double>(kRoomNow) - 1000.5},
                       {"pid", 4242},
                       {"studyRoomProtocol", 1},
                       {"studyRoomPolicyId", p.policy_id},
                       {"studyRoomSessionId", p.session_id},
                       {"studyRoomEndsAtMs", p.ends_at_ms},
                       {"studyRoomActive", true},
                       {"studyRoomReleasedPolicyId", nullptr},
                       {"studyRoomExpiredPolicyId", nullptr}};
  }
  void put(const std::string& name, const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the file is complete when
    // this returns.
    std::ofstream(support / name, std::ios::binary | std::ios::trunc) << text;
  }
  void put_health(const json::Value& h) { put("HelperHealth.json", json::dump_compact(h)); }

  // Must stay above home, whose initialiser reads this path; members are initialised in the order
  // they are declared.
  TempDir dir;
  ScopedEnv home{"HOME", dir.path().string()};
  std::filesystem::path support;
  platform::fake::ManualClock clock{static_cast<std::int64_t>(kRoomNow)};
  Fake tools;
  bool helper_alive = true;
  platform::fake::FakeKeychain keychain;
  FakeApp fake;
  std::shared_ptr<db::Db> db;
};

}  // namespace testsupport
