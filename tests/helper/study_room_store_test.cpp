// The study-room store's policy life: which policies are valid, when one is adopted, released for
// good or expired (on the wall clock and on its monotonic deadline), what survives a restart, the
// study-room keys of the heartbeat at each stage, and the size bounds of the files it reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "helper/enforcer.h"
#include "study_room_test_support.h"

namespace {

using namespace studyroomtest;
using helper::StudyRoomStore;

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// A domain of exactly `bytes` bytes.
std::string domainOfBytes(std::size_t bytes) { return repeat("a", bytes - 4) + ".com"; }

std::vector<std::string> numbered(std::string_view prefix, std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(std::string(prefix) + std::to_string(i));
  return out;
}

struct ValidityCase {
  const char* name;
  std::function<void(StudyRoomPolicy&)> change;
  bool adopted;
};

TEST(StudyRoomStore, OnlyAValidPolicyIsAdoptedAndAnInvalidOneCountsAsNoRoom) {
  const double max = StudyRoomStore::kMaxDurationMs;
  const std::vector<ValidityCase> cases = {
      {"the room as the desktop arms it", [](StudyRoomPolicy&) {}, true},
      {"longest room", [&](StudyRoomPolicy& p) { p.endsAtMs = p.startsAtMs + max; }, true},
      {"one ms longer", [&](StudyRoomPolicy& p) { p.endsAtMs = p.startsAtMs + max + 1; }, false},
      {"armed at the start", [](StudyRoomPolicy& p) { p.armedAtMs = p.startsAtMs; }, true},
      {"armed at the end", [](StudyRoomPolicy& p) { p.armedAtMs = p.endsAtMs; }, false},
      {"armed before the start", [](StudyRoomPolicy& p) { p.armedAtMs = p.startsAtMs - 1; }, false},
      {"ends before it starts", [](StudyRoomPolicy& p) { std::swap(p.startsAtMs, p.endsAtMs); }, false},
      {"fractional start", [](StudyRoomPolicy& p) { p.startsAtMs += 0.5; }, false},
      {"start at 1 ms",
       [](StudyRoomPolicy& p) {
         p.startsAtMs = p.armedAtMs = 1;
         p.endsAtMs = kHour;
       },
       true},
      {"start at 0 ms",
       [](StudyRoomPolicy& p) {
         p.startsAtMs = p.armedAtMs = 0;
         p.endsAtMs = kHour;
       },
       false},
      {"end at 2^53-1",
       [](StudyRoomPolicy& p) {
         p.endsAtMs = 9007199254740991.0;
         p.startsAtMs = p.endsAtMs - kHour;
         p.armedAtMs = p.startsAtMs;
       },
       true},
      {"end at 2^53",
       [](StudyRoomPolicy& p) {
         p.endsAtMs = 9007199254740992.0;
         p.startsAtMs = p.endsAtMs - kHour;
         p.armedAtMs = p.startsAtMs;
       },
       false},
      {"app with a trailing space", [](StudyRoomPolicy& p) { p.apps = {"com.example.Game "}; }, false},
      {"app after a no-break space", [](StudyRoomPolicy& p) { p.apps = {"\u00a0com.example.Game"}; }, false},
      {"app before a line separator", [](StudyRoomPolicy& p) { p.apps = {"com.example.Game\u2028"}; }, false},
      {"app with a space inside", [](StudyRoomPolicy& p) { p.apps = {"com.example Game"}; }, true},
      {"app with a tab inside", [](StudyRoomPolicy& p) { p.apps = {"com.example\tGame"}; }, false},
      {"empty domain", [](StudyRoomPolicy& p) { p.domains = {"example.org", ""}; }, false},
      {"domain of 256 bytes", [](StudyRoomPolicy& p) { p.domains = {domainOfBytes(256)}; }, true},
      {"domain of 257 bytes", [](StudyRoomPolicy& p) { p.domains = {domainOfBytes(257)}; }, false},
      {"256 bytes in 128 two-byte letters", [](StudyRoomPolicy& p) { p.domains = {repeat("\u00e9", 128)}; }, true},
      {"258 bytes in 129 two-byte letters", [](StudyRoomPolicy& p) { p.domains = {repeat("\u00e9", 129)}; }, false},
      {"domain with a zero-width space", [](StudyRoomPolicy& p) { p.domains = {"exam\u200bple.com"}; }, false},
      {"512 apps", [](StudyRoomPolicy& p) { p.apps = numbered("com.example.a", 512); }, true},
      {"513 apps", [](StudyRoomPolicy& p) { p.apps = numbered("com.example.a", 513); }, false},
      {"2048 domains", [](StudyRoomPolicy& p) { p.domains = numbered("d.example", 2048); }, true},
      {"2049 domains", [](StudyRoomPolicy& p) { p.domains = numbered("d.example", 2049); }, false},
      {"only apps", [](StudyRoomPolicy& p) { p.domains.clear(); }, true},
      {"only domains", [](StudyRoomPolicy& p) { p.apps.clear(); }, true},
      {"nothing to block", [](StudyRoomPolicy& p) { p.apps.clear(); p.domains.clear(); }, false},
      {"empty room id", [](StudyRoomPolicy& p) { p.roomId.clear(); }, false},
      {"policy id of 256 bytes", [](StudyRoomPolicy& p) { p.policyId = p.sessionId = repeat("p", 256); }, true},
      {"session id of 257 bytes", [](StudyRoomPolicy& p) { p.sessionId = repeat("s", 257); }, false},
      {"ids may keep white space at their ends", [](StudyRoomPolicy& p) { p.roomId = " room "; }, true},
      {"policy id with a bell", [](StudyRoomPolicy& p) { p.policyId = "mac.\a.1"; }, false},
      {"session id with a C1 control", [](StudyRoomPolicy& p) { p.sessionId = "mac.\u0085.1"; }, false},
      {"room id with a byte order mark", [](StudyRoomPolicy& p) { p.roomId = "\ufeffroom"; }, false},
      {"room id with a soft hyphen", [](StudyRoomPolicy& p) { p.roomId = "ro\u00adom"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Room room;
    StudyRoomPolicy p = roomPolicy();
    c.change(p);
    room.publish(p);
    // Inside the window and past the arming, unless the case itself leaves no such moment.
    double wall = std::min(std::max(p.armedAtMs, p.startsAtMs) + 1'000, p.endsAtMs - 1);
    room.tick(wall, kMono);
    EXPECT_EQ(room.store->activePolicy(wall, kMono).has_value(), c.adopted);
    if (c.adopted) {
      EXPECT_EQ(*room.store->activePolicy(wall, kMono), p);
    }
    // An invalid policy is simply no room: the file stays, nothing is remembered as released.
    EXPECT_TRUE(fs::exists(room.roomFile));
    EXPECT_FALSE(fs::exists(room.stateFile));
  }
}

TEST(StudyRoomStore, FilesThatHoldNoUsablePolicyCountAsNoRoom) {
  std::string good = desktopText(roomPolicy());
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"no file", ""},
      {"policy null", desktopText(std::nullopt)},
      {"policy absent", R"({"version":1})"},
      {"version 2", good.substr(0, good.size() - 2) + "2}"},
      {"not JSON", good.substr(0, good.size() - 1)},
      {"a key given twice", R"({"version":1,)" + good.substr(1)},
      {"hardLock missing", [] {
         auto doc = json::parse_strict(desktopText(roomPolicy())).value();
         doc["policy"].erase("hardLock");
         return json::dump_compact(doc);
       }()},
      {"a time written as text", [] {
         auto doc = json::parse_strict(desktopText(roomPolicy())).value();
         doc["policy"]["startsAtMs"] = "1800000000000";
         return json::dump_compact(doc);
       }()},
  };
  ASSERT_EQ(good.substr(good.size() - 2), "1}");
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    Room room;
    room.publish(roomPolicy());
    room.tick(kStart + 2'000, kMono);
    ASSERT_TRUE(room.store->activePolicy(kStart + 2'000, kMono));
    if (std::string_view(name) == "no file")
      fs::remove(room.roomFile);
    else
      room.publishText(text);
    room.tick(kStart + 3'000, kMono + 1'000);
    EXPECT_FALSE(room.store->activePolicy(kStart + 3'000, kMono + 1'000));
    // Not released, not expired: the same policy is adopted again when the file comes back.
    room.publish(roomPolicy());
    room.tick(kStart + 4'000, kMono + 2'000);
    EXPECT_TRUE(room.store->activePolicy(kStart + 4'000, kMono + 2'000));
  }
}

TEST(StudyRoomStore, PolicyFileIsReadUpToHalfAMebibyte) {
  for (std::size_t size : {StudyRoomStore::kPolicyFileLimit, StudyRoomStore::kPolicyFileLimit + 1}) {
    SCOPED_TRACE(size);
    Room room;
    std::string text = desktopText(roomPolicy());
    text.append(size - text.size(), ' ');  // trailing white space is still one JSON document
    room.publishText(text);
    room.tick(kStart + 2'000, kMono);
    EXPECT_EQ(room.store->activePolicy(kStart + 2'000, kMono).has_value(), size == StudyRoomStore::kPolicyFileLimit);
    EXPECT_EQ(fs::file_size(room.roomFile), size);  // never deleted or rewritten
  }
}

TEST(StudyRoomStore, AdoptionWaitsForTheWindowAndForArmingWithinFiveSeconds) {
  struct Case {
    const char* name;
    double armedAfterStart;  // arming relative to the start
    double wallAfterStart;   // the tick's wall time relative to the start
    bool adopted;
  };
  const std::vector<Case> cases = {
      {"armed 5000 ms ahead of now", 10'000, 5'000, true},
      {"armed 5001 ms ahead of now", 10'001, 5'000, false},
      {"before the start", 0, -1, false},
      {"at the start", 0, 0, true},
      {"last ms of the window", 0, kHour - 1, true},
      {"at the end", 0, kHour, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Room room;
    StudyRoomPolicy p = roomPolicy();
    p.armedAtMs = p.startsAtMs + c.armedAfterStart;
    room.publish(p);
    double wall = kStart + c.wallAfterStart;
    room.tick(wall, kMono);
    EXPECT_EQ(room.activeId(wall, kMono).has_value(), c.adopted);
  }

  // Arming too far ahead is not held against the policy: it is adopted once time catches up.
  Room room;
  StudyRoomPolicy p = roomPolicy();
  p.armedAtMs = kStart + 10'001;
  room.publish(p);
  room.tick(kStart + 5'000, kMono);
  EXPECT_FALSE(room.activeId(kStart + 5'000, kMono));
  room.tick(kStart + 5'001, kMono + 1);
  EXPECT_EQ(room.activeId(kStart + 5'001, kMono + 1), p.policyId);
}

TEST(StudyRoomStore, AppsMatchExactlyAndDomainsCoverTheirSubDomainsInAnyCase) {
  Room room;
  StudyRoomPolicy p = roomPolicy();
  p.apps = {"com.example.Game", "in.kelvane.desktop.helper"};
  p.domains = {"Example.com", "B\u00dcCHER.example"};
  room.publish(p);
  const double w = kStart + 2'000;
  EXPECT_FALSE(room.store->blocksApp("com.example.Game", w, kMono));  // nothing adopted yet
  room.tick(w, kMono);

  EXPECT_TRUE(room.store->blocksApp("com.example.Game", w, kMono));
  EXPECT_FALSE(room.store->blocksApp("com.example.game", w, kMono));
  EXPECT_FALSE(room.store->blocksApp("in.kelvane.desktop.helper", w, kMono));  // never the program itself

  const std::vector<std::pair<std::string, bool>> hosts = {
      {"example.com", true},        {"EXAMPLE.com", true},         {"www.example.com", true},
      {"a.b.example.com", true},    {"notexample.com", false},     {"example.com.evil", false},
      {"b\u00fccher.example", true}, {"shop.B\u00dcCHER.example", true}, {"kelvane.app", false},
  };
  for (const auto& [host, blocked] : hosts) EXPECT_EQ(room.store->blocksHost(host, w, kMono), blocked) << host;

  // The product's own domain and its sub-domains stay reachable even when a room lists them.
  p.domains = {"kelvane.app", "example.com"};
  p.policyId = p.sessionId = "mac.other.1";
  room.publish(p);
  room.tick(w + 1'000, kMono + 1'000);
  ASSERT_EQ(room.activeId(w + 1'000, kMono + 1'000), "mac.other.1");
  EXPECT_FALSE(room.store->blocksHost("kelvane.app", w + 1'000, kMono + 1'000));
  EXPECT_FALSE(room.store->blocksHost("Www.Kelvane.IN", w + 1'000, kMono + 1'000));
  EXPECT_TRUE(room.store->blocksHost("example.com", w + 1'000, kMono + 1'000));

  // Out of force, nothing is blocked.
  EXPECT_FALSE(room.store->blocksApp("com.example.Game", kStart + kHour, kMono + 1'000));
  EXPECT_FALSE(room.store->blocksHost("example.com", kStart + kHour, kMono + 1'000));
}

TEST(StudyRoomStore, AppsAreClearWhenNoneOfThePolicysOtherAppsRuns) {
  StudyRoomPolicy p = roomPolicy();
  p.apps = {"com.example.Game", "in.kelvane.desktop", "in.kelvane.desktop.helper", "in.kelvane.desktopX"};
  struct Case {
    std::vector<std::string> running;
    bool clear;
  };
  const std::vector<Case> cases = {
      {{}, true},
      {{"com.example.Other", "com.example.game"}, true},
      {{"com.example.Other", "com.example.Game"}, false},
      {{"in.kelvane.desktop", "in.kelvane.desktop.helper"}, true},  // the program's own never count
      {{"in.kelvane.desktopX"}, false},                             // not the program: no dot after it
  };
  for (const auto& c : cases) EXPECT_EQ(StudyRoomStore::appsAreClear(p, c.running), c.clear) << c.running.size();
  EXPECT_TRUE(StudyRoomStore::appsAreClear(std::nullopt, {"com.example.Game"}));
}

struct ReleaseCase {
  const char* name;
  Releases releases;
  bool released;
};

TEST(StudyRoomStore, ReleaseIsForGoodAndSurvivesARestart) {
  const std::string id = roomPolicy().policyId;
  const std::vector<ReleaseCase> cases = {
      {"boot guard", {.enabled = false}, true},
      {"policy released by a manual unlock", {.policies = {id}}, true},
      {"another policy released by a manual unlock", {.policies = {"mac.other.1"}}, false},
      {"session released by the desktop", {.released = {id}}, true},
      {"another session released", {.released = {"mac.other.1"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Room room;
    StudyRoomPolicy p = roomPolicy();
    room.publish(p);
    const double w = kStart + 2'000;
    room.tick(w, kMono, c.releases);
    auto health = room.store->healthFields(w, kMono);
    if (!c.released) {
      EXPECT_EQ(room.activeId(w, kMono), id);
      EXPECT_TRUE(health["studyRoomReleasedPolicyId"].is_null());
      continue;
    }
    EXPECT_FALSE(room.activeId(w, kMono));
    EXPECT_EQ(health["studyRoomReleasedPolicyId"], id);
    EXPECT_EQ(room.text(room.stateFile), R"({"version":1,"releasedPolicyId":")" + id + R"("})");

    // The reason goes away (boot guard over, ids forgotten): still never enforced again.
    room.tick(w + 1'000, kMono + 1'000);
    EXPECT_FALSE(room.activeId(w + 1'000, kMono + 1'000));
    room.restart();
    room.tick(w + 2'000, kMono + 2'000);
    EXPECT_FALSE(room.activeId(w + 2'000, kMono + 2'000));
    EXPECT_EQ(room.store->healthFields(w + 2'000, kMono + 2'000)["studyRoomReleasedPolicyId"], id);

    // The next arming of the room is a new policy and is enforced.
    p.policyId = p.sessionId = "mac.0123456789abcdef01234567.1800000003000";
    p.armedAtMs = w + 1'000;
    room.publish(p);
    room.tick(w + 3'000, kMono + 3'000);
    EXPECT_EQ(room.activeId(w + 3'000, kMono + 3'000), p.policyId);
  }
}

TEST(StudyRoomStore, ReleaseIsCheckedBeforeExpiryAndTheNewestIdTakesTheSlot) {
  Room room;
  StudyRoomPolicy a = roomPolicy("mac.a.1");
  room.publish(a);
  // Past its end and released at once: it counts as released, not expired.
  room.tick(a.endsAtMs + 1, kMono, {.released = {"mac.a.1"}});
  auto health = room.store->healthFields(a.endsAtMs + 1, kMono);
  EXPECT_EQ(health["studyRoomReleasedPolicyId"], "mac.a.1");
  EXPECT_TRUE(health["studyRoomExpiredPolicyId"].is_null());

  StudyRoomPolicy b = roomPolicy("mac.b.1");
  room.publish(b);
  room.tick(kStart + 2'000, kMono + 1, {.policies = {"mac.b.1"}});
  EXPECT_EQ(room.store->healthFields(kStart + 2'000, kMono + 1)["studyRoomReleasedPolicyId"], "mac.b.1");
  EXPECT_EQ(room.text(room.stateFile), R"({"version":1,"releasedPolicyId":"mac.b.1"})");
}

TEST(StudyRoomStore, RoomExpiresAtItsWallEndAndIsRememberedAcrossRestarts) {
  Room room;
  StudyRoomPolicy p = roomPolicy();
  room.publish(p);
  room.tick(kStart + 2'000, kMono);
  const double lastMs = p.endsAtMs - 1;
  const double monoThen = kMono + (lastMs - kStart - 2'000);
  room.tick(lastMs, monoThen);
  EXPECT_EQ(room.activeId(lastMs, monoThen), p.policyId);
  EXPECT_FALSE(fs::exists(room.stateFile));

  room.tick(p.endsAtMs, monoThen + 1);
  EXPECT_FALSE(room.activeId(p.endsAtMs, monoThen + 1));
  EXPECT_EQ(room.text(room.stateFile), R"({"version":1,"expiredPolicyId":")" + p.policyId + R"("})");

  // The desktop program has not cleared the file yet, and the clock is set back into the window:
  // the room does not come back, in this process or the next.
  room.tick(kStart + 10'000, monoThen + 2);
  EXPECT_FALSE(room.activeId(kStart + 10'000, monoThen + 2));
  room.restart();
  room.tick(kStart + 10'000, 1'000);
  EXPECT_FALSE(room.activeId(kStart + 10'000, 1'000));
  EXPECT_EQ(room.store->healthFields(kStart + 10'000, 1'000)["studyRoomExpiredPolicyId"], p.policyId);
}

TEST(StudyRoomStore, SettingTheClockBackCannotStretchARoom) {
  // A one-hour room adopted at its start; after 40 minutes the wall clock goes back 30 minutes.
  Room room;
  StudyRoomPolicy p = roomPolicy();
  p.armedAtMs = kStart;
  room.publish(p);
  room.tick(kStart, kMono);
  const double minute = 60'000;
  double wall = kStart + 10 * minute;  // 40 minutes of real time, the wall reads 10
  room.tick(wall, kMono + 40 * minute);
  EXPECT_EQ(room.activeId(wall, kMono + 40 * minute), p.policyId);

  // An hour of monotonic time after adoption the room is over, though the wall says 30 minutes.
  wall = kStart + 30 * minute;
  EXPECT_EQ(room.activeId(wall, kMono + 60 * minute - 1), p.policyId);
  EXPECT_FALSE(room.activeId(wall, kMono + 60 * minute));
  room.tick(wall, kMono + 60 * minute);
  auto health = room.store->healthFields(wall, kMono + 60 * minute);
  EXPECT_EQ(health["studyRoomExpiredPolicyId"], p.policyId);
  EXPECT_TRUE(health["studyRoomPolicyId"].is_null());
  EXPECT_EQ(health["studyRoomActive"], false);

  // The clock set back a whole hour puts the wall before the start: the room pauses, and when the
  // wall reaches the start again the monotonic hour is already over.
  Room back;
  back.publish(p);
  back.tick(kStart, kMono);
  back.tick(kStart - 30 * minute, kMono + 30 * minute);
  EXPECT_FALSE(back.activeId(kStart - 30 * minute, kMono + 30 * minute));
  back.tick(kStart, kMono + 60 * minute);
  EXPECT_FALSE(back.activeId(kStart, kMono + 60 * minute));
  EXPECT_EQ(back.store->healthFields(kStart, kMono + 60 * minute)["studyRoomExpiredPolicyId"], p.policyId);
}

TEST(StudyRoomStore, TheDeadlineIsFixedAtFirstAcceptanceAndMeasuredAgainAfterARestart) {
  const double minute = 60'000;
  StudyRoomPolicy p = roomPolicy();
  p.armedAtMs = kStart;

  // Cleared and adopted again while the helper keeps running: the first deadline stays.
  Room room;
  room.publish(p);
  room.tick(kStart, kMono);
  room.publish(std::nullopt);
  room.tick(kStart + 10 * minute, kMono + 10 * minute);
  EXPECT_FALSE(room.activeId(kStart + 10 * minute, kMono + 10 * minute));
  room.publish(p);
  room.tick(kStart + 10 * minute, kMono + 20 * minute);  // the wall was set back 10 minutes too
  EXPECT_EQ(room.activeId(kStart + 10 * minute, kMono + 20 * minute), p.policyId);
  room.tick(kStart + 50 * minute, kMono + 60 * minute);
  EXPECT_FALSE(room.activeId(kStart + 50 * minute, kMono + 60 * minute));
  EXPECT_EQ(room.store->healthFields(kStart + 50 * minute, kMono + 60 * minute)["studyRoomExpiredPolicyId"],
            p.policyId);

  // After a restart nothing is accepted yet: the deadline is the wall time left at the first tick.
  Room restarted;
  restarted.publish(p);
  restarted.tick(kStart, kMono);
  restarted.restart();
  const double monoAfter = 700;  // the monotonic clock of the new process may read anything
  restarted.tick(kStart + 10 * minute, monoAfter);
  EXPECT_EQ(restarted.activeId(kStart + 59 * minute, monoAfter + 49 * minute), p.policyId);
  EXPECT_FALSE(restarted.activeId(kStart + 59 * minute, monoAfter + 50 * minute));
}

TEST(StudyRoomStore, ContentChangedUnderTheSameIdIsRefusedUntilTheIdChanges) {
  Room room;
  StudyRoomPolicy p = roomPolicy();
  room.publish(p);
  room.tick(kStart + 2'000, kMono);
  ASSERT_EQ(room.activeId(kStart + 2'000, kMono), p.policyId);

  StudyRoomPolicy grown = p;
  grown.domains.push_back("another.example");
  room.publish(grown);
  for (int i = 1; i <= 3; ++i) {
    room.tick(kStart + 2'000 + i * 1'000, kMono + i * 1'000);
    EXPECT_FALSE(room.activeId(kStart + 2'000 + i * 1'000, kMono + i * 1'000)) << i;
    EXPECT_FALSE(room.store->blocksHost("another.example", kStart + 2'000 + i * 1'000, kMono + i * 1'000));
  }

  // The same content under a new id is a new arming and is enforced.
  grown.policyId = grown.sessionId = "mac.0123456789abcdef01234567.1800000005000";
  room.publish(grown);
  room.tick(kStart + 6'000, kMono + 4'000);
  EXPECT_EQ(room.activeId(kStart + 6'000, kMono + 4'000), grown.policyId);
  EXPECT_TRUE(room.store->blocksHost("another.example", kStart + 6'000, kMono + 4'000));
}

TEST(StudyRoomStore, HeartbeatKeysAtEachStage) {
  Room room;
  StudyRoomPolicy p = roomPolicy();
  const double w = kStart + 2'000;
  auto keys = [&](double wall, double mono) { return json::dump_compact(room.store->healthFields(wall, mono)); };

  // No room: all seven keys, five of them null.
  EXPECT_EQ(keys(w, kMono),
            R"({"studyRoomActive":false,"studyRoomEndsAtMs":null,"studyRoomExpiredPolicyId":null,)"
            R"("studyRoomPolicyId":null,"studyRoomProtocol":1,"studyRoomReleasedPolicyId":null,)"
            R"("studyRoomSessionId":null})");

  // In force: the policy, its session and its end as an integer.
  room.publish(p);
  room.tick(w, kMono);
  EXPECT_EQ(keys(w, kMono),
            R"({"studyRoomActive":true,"studyRoomEndsAtMs":1800003600000,"studyRoomExpiredPolicyId":null,)"
            R"("studyRoomPolicyId":")" + p.policyId + R"(","studyRoomProtocol":1,"studyRoomReleasedPolicyId":null,)"
            R"("studyRoomSessionId":")" + p.sessionId + R"("})");

  // Expired: nothing in force, the expired id named.
  room.tick(p.endsAtMs, kMono + kHour);
  EXPECT_EQ(keys(p.endsAtMs, kMono + kHour),
            R"({"studyRoomActive":false,"studyRoomEndsAtMs":null,"studyRoomExpiredPolicyId":")" + p.policyId +
                R"(","studyRoomPolicyId":null,"studyRoomProtocol":1,"studyRoomReleasedPolicyId":null,)"
                R"("studyRoomSessionId":null})");

  // A later room released by the desktop program: both slots filled, kept across a restart.
  StudyRoomPolicy q = roomPolicy("mac.next.1");
  q.startsAtMs = p.endsAtMs;
  q.endsAtMs = q.startsAtMs + kHour;
  q.armedAtMs = q.startsAtMs;
  room.publish(q);
  room.tick(q.startsAtMs + 1, kMono + kHour + 1, {.released = {"mac.next.1"}});
  room.restart();
  EXPECT_EQ(keys(q.startsAtMs + 2, 10),
            R"({"studyRoomActive":false,"studyRoomEndsAtMs":null,"studyRoomExpiredPolicyId":")" + p.policyId +
                R"(","studyRoomPolicyId":null,"studyRoomProtocol":1,"studyRoomReleasedPolicyId":"mac.next.1",)"
                R"("studyRoomSessionId":null})");
}

TEST(StudyRoomStore, HeartbeatReportsTheRoomInactiveUntilTheEnforcerHasVerifiedIt) {
  // The enforcer's heartbeat fields name the policy the store holds, but "studyRoomActive" stays
  // false while the enforcer has not confirmed enforcing that same policy.
  Room room;
  helper::SealStore seals(room.config, *room.env);
  helper::ScheduleStore schedules(room.config, *room.env);
  helper::Enforcer enforcer(room.config, seals, schedules, *room.env);
  StudyRoomPolicy p = roomPolicy();
  room.publish(p);
  room.fakes.clock.setWallMs(static_cast<std::int64_t>(kStart + 2'000));
  room.fakes.clock.setContinuousMs(static_cast<std::uint64_t>(kMono));
  enforcer.studyRoom().tick(kStart + 2'000, kMono, {}, {}, true);
  ASSERT_TRUE(enforcer.studyRoom().activePolicy(kStart + 2'000, kMono));
  json::Value fields = enforcer.studyRoomHealthFields();
  EXPECT_EQ(fields["studyRoomPolicyId"], p.policyId);
  EXPECT_EQ(fields["studyRoomActive"], false);
}

TEST(StudyRoomStore, ReleaseStateIsRestoredOnlyFromASmallValidFile) {
  auto padded = [](std::string text, std::size_t size) { return text.insert(text.size() - 1, size - text.size(), ' '); };
  const std::string state = R"({"version":1,"releasedPolicyId":"mac.r.1","expiredPolicyId":"mac.e.1"})";
  struct Case {
    const char* name;
    std::string text;
    bool restored;
  };
  const std::vector<Case> cases = {
      {"as written", state, true},
      {"4096 bytes", padded(state, StudyRoomStore::kReleaseStateLimit), true},
      {"4097 bytes", padded(state, StudyRoomStore::kReleaseStateLimit + 1), false},
      {"version 2", R"({"version":2,"releasedPolicyId":"mac.r.1","expiredPolicyId":"mac.e.1"})", false},
      {"an id of the wrong kind", R"({"version":1,"releasedPolicyId":"mac.r.1","expiredPolicyId":7})", false},
      {"not JSON", "{", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Room room;
    {
      std::ofstream out(room.stateFile, std::ios::binary | std::ios::trunc);
      out << c.text;
    }
    room.restart();
    EXPECT_EQ(room.store->releasedPolicyId(), c.restored ? std::optional<std::string>("mac.r.1") : std::nullopt);
    auto health = room.store->healthFields(kStart, kMono);
    EXPECT_EQ(health["studyRoomExpiredPolicyId"], c.restored ? json::Value("mac.e.1") : json::Value(nullptr));
    // A restored id keeps that policy out.
    room.publish(roomPolicy("mac.r.1"));
    room.tick(kStart + 2'000, kMono);
    EXPECT_EQ(room.activeId(kStart + 2'000, kMono).has_value(), !c.restored);
  }
}

}  // namespace
