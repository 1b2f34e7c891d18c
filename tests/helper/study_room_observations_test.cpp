// Blocked attempts inside a study room: one observation per application launch once it has ended,
// one per redirect once the tab shows the block page, none in the grace period after arming and
// adoption, each kept 30 seconds, at most 256, and StudyRoomObservations.json as the desktop
// program reads it (the contract examples included).
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "contracts/golden.h"
#include "study_room_test_support.h"

namespace {

using namespace studyroomtest;
using helper::BlockedProcess;
using helper::BrowserTabID;
using helper::StudyRoomObservation;
using helper::StudyRoomStore;

// Adoption two seconds after the start, one second after arming: attempts count from kStart + 5 s
// on the wall and kMono + 3 s on the monotonic clock.
constexpr double kAdoptedAt = kStart + 2'000;
constexpr double kReportWall = kStart + 5'000;
constexpr double kReportMono = kMono + 3'000;

BlockedProcess game(std::int32_t pid, std::optional<long long> launchedAtSeconds = 100) {
  BlockedProcess p{"com.example.Game", pid, std::nullopt};
  if (launchedAtSeconds)
    p.launchDate = std::chrono::system_clock::time_point(std::chrono::seconds(*launchedAtSeconds));
  return p;
}

const BrowserTabID kTab{"com.example.browser", 300, "1", "7"};

// A room adopted at kAdoptedAt with `policy` (by default the usual one).
void adopt(Room& room, const StudyRoomPolicy& policy = roomPolicy()) {
  room.publish(policy);
  room.tick(kAdoptedAt, kMono);
  ASSERT_EQ(room.activeId(kAdoptedAt, kMono), policy.policyId);
}

TEST(StudyRoomObservations, AttemptsInTheGracePeriodAreEnforcedButNotRecorded) {
  struct Case {
    const char* name;
    double armedAfterStart;
    double wallAfterAdoption;
    double monoAfterAdoption;
    bool recorded;
  };
  const std::vector<Case> cases = {
      {"wall 1 ms short", 1'000, 2'999, 3'000, false},
      {"monotonic 1 ms short", 1'000, 3'000, 2'999, false},
      {"both clocks 3 s on", 1'000, 3'000, 3'000, true},
      // Armed after adoption (within the 5 s tolerance): the grace counts from the arming.
      {"3 s after adoption, armed later", 6'000, 6'999, 7'000, false},
      {"3 s after a later arming", 6'000, 7'000, 7'000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Room room;
    StudyRoomPolicy p = roomPolicy();
    p.armedAtMs = kStart + c.armedAfterStart;
    adopt(room, p);
    const double w = kAdoptedAt + c.wallAfterAdoption;
    const double m = kMono + c.monoAfterAdoption;
    EXPECT_TRUE(room.store->blocksApp("com.example.Game", w, m));
    EXPECT_EQ(room.store->reportingPolicy(w, m).has_value(), c.recorded);
    room.store->confirmTermination(game(41), p, w, m);
    room.store->redirected(kTab, "example.com", p, w, m);
    room.store->observeNavigation(kTab, "https://kelvane.app/blocked", w, m);
    EXPECT_EQ(room.observations().size(), c.recorded ? 2u : 0u);
  }
}

TEST(StudyRoomObservations, EachLaunchOfABlockedAppIsOneAttempt) {
  Room room;
  StudyRoomPolicy p = roomPolicy();
  p.apps = {"com.example.Game", "in.kelvane.desktop.helper"};
  adopt(room, p);
  double w = kReportWall + 0.75;
  double m = kReportMono;
  auto confirm = [&](const BlockedProcess& process) {
    room.store->confirmTermination(process, p, w, m);
    w += 1'000;
    m += 1'000;
    return room.observations().size();
  };
  EXPECT_EQ(confirm(game(41)), 1u);
  EXPECT_EQ(confirm(game(41)), 1u);                // the same launch terminated again
  EXPECT_EQ(confirm(game(41, std::nullopt)), 1u);  // its launch date unknown: still that launch
  EXPECT_EQ(confirm(game(41, 200)), 2u);           // relaunched under the same process id
  EXPECT_EQ(confirm(game(42)), 3u);                // another process
  EXPECT_EQ(confirm(BlockedProcess{"com.example.Other", 43, std::nullopt}), 3u);  // not in the room
  EXPECT_EQ(confirm(BlockedProcess{"in.kelvane.desktop.helper", 44, std::nullopt}), 3u);  // the program itself

  auto events = room.observations();
  std::set<std::string> ids;
  for (const auto& e : events) {
    EXPECT_EQ(e.kind, "app");
    EXPECT_EQ(e.policyId, p.policyId);
    EXPECT_EQ(e.sessionId, p.sessionId);
    // A lower-case version 4 UUID, which the desktop program accepts as an attempt id.
    ASSERT_EQ(e.id.size(), 36u) << e.id;
    EXPECT_EQ(e.id[14], '4') << e.id;
    EXPECT_EQ(e.id.find_first_not_of("0123456789abcdef-"), std::string::npos) << e.id;
    ids.insert(e.id);
  }
  EXPECT_EQ(ids.size(), events.size());
  // Whole milliseconds of the wall time, oldest first.
  EXPECT_EQ(events[0].observedAtMs, static_cast<std::uint64_t>(kReportWall));
  EXPECT_EQ(events[2].observedAtMs, static_cast<std::uint64_t>(kReportWall) + 4'000);
}

TEST(StudyRoomObservations, OnlyTheRoomThatStillReportsGetsTheAttempt) {
  Room room;
  StudyRoomPolicy p = roomPolicy();
  adopt(room, p);
  auto expected = room.store->reportingPolicy(kReportWall, kReportMono);
  ASSERT_EQ(expected, p);

  // The desktop program re-armed the room between the termination and its confirmation.
  StudyRoomPolicy next = roomPolicy("mac.0123456789abcdef01234567.1800000004000");
  next.armedAtMs = kStart + 4'000;
  room.publish(next);
  room.tick(kReportWall, kReportMono);
  // The new policy reports by now; the attempt belongs to the old one.
  const double w = kReportWall + 3'500;
  const double m = kReportMono + 3'500;
  ASSERT_EQ(room.store->reportingPolicy(w, m), next);
  room.store->confirmTermination(game(41), *expected, w, m);
  room.store->redirected(kTab, "example.com", *expected, w, m);
  room.store->observeNavigation(kTab, "https://kelvane.app/blocked", w + 100, m + 100);
  EXPECT_TRUE(room.observations().empty());
  room.store->confirmTermination(game(41), next, w + 200, m + 200);
  EXPECT_EQ(room.observations().size(), 1u);

  // A redirect pending when the policy is released is not recorded when it lands.
  Room released;
  adopt(released, p);
  released.store->redirected(kTab, "example.com", p, kReportWall, kReportMono);
  released.tick(kReportWall + 100, kReportMono + 100, {.released = {p.sessionId}});
  released.store->observeNavigation(kTab, "https://kelvane.app/blocked", kReportWall + 200, kReportMono + 200);
  EXPECT_TRUE(released.observations().empty());
}

struct Visit {
  double afterRedirect;  // ms
  std::string url;
};

struct WebCase {
  const char* name;
  std::vector<Visit> visits;
  bool recorded;
};

TEST(StudyRoomObservations, ARedirectCountsOnceItsTabShowsTheBlockPageWithin30Seconds) {
  const std::vector<WebCase> cases = {
      {"block page after 29 s", {{29'000, "https://kelvane.app/blocked"}}, true},
      {"block page after 30 s", {{30'000, "https://kelvane.app/blocked"}}, false},
      {"block page after 31 s", {{31'000, "https://kelvane.app/blocked"}}, false},
      {"still loading the site first",
       {{1'000, "https://WWW.Example.com/feed"}, {2'000, "https://kelvane.app/blocked"}},
       true},
      {"block page with a query", {{1'000, "https://kelvane.app/blocked?from=example.com"}}, true},
      {"block page host in capitals", {{1'000, "https://KELVANE.APP/blocked"}}, true},
      {"moved elsewhere first", {{1'000, "https://other.example/"}, {2'000, "https://kelvane.app/blocked"}}, false},
      {"block page over http", {{1'000, "http://kelvane.app/blocked"}, {2'000, "https://kelvane.app/blocked"}}, false},
      {"another path", {{1'000, "https://kelvane.app/blocked/"}, {2'000, "https://kelvane.app/blocked"}}, false},
      {"a sub-domain of the product", {{1'000, "https://www.kelvane.app/blocked"}}, false},
      {"not a URL", {{1'000, "not a url at all"}, {2'000, "https://kelvane.app/blocked"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Room room;
    StudyRoomPolicy p = roomPolicy();
    adopt(room, p);
    room.store->redirected(kTab, "www.EXAMPLE.com", p, kReportWall, kReportMono);
    EXPECT_TRUE(room.observations().empty());  // nothing until the tab is seen on the block page
    for (const auto& v : c.visits)
      room.store->observeNavigation(kTab, v.url, kReportWall + v.afterRedirect, kReportMono + v.afterRedirect);
    auto events = room.observations();
    ASSERT_EQ(events.size(), c.recorded ? 1u : 0u);
    if (c.recorded) {
      EXPECT_EQ(events[0].kind, "website");
      EXPECT_EQ(events[0].policyId, p.policyId);
    }
    // Seen once: the same tab on the block page again is no second attempt.
    const double later = c.visits.back().afterRedirect + 1'000;
    room.store->observeNavigation(kTab, "https://kelvane.app/blocked", kReportWall + later, kReportMono + later);
    EXPECT_EQ(room.observations().size(), events.size());
  }
}

TEST(StudyRoomObservations, ARepeatedRedirectOfTheSameSiteKeepsItsFirstTime) {
  struct Case {
    const char* name;
    std::string secondHost;
    bool recorded;  // when the block page shows 31 s after the first redirect
  };
  const std::vector<Case> cases = {
      {"same site again", "example.com", false},
      {"another site of the room", "sub.example.com", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Room room;
    StudyRoomPolicy p = roomPolicy();
    adopt(room, p);
    room.store->redirected(kTab, "www.example.com", p, kReportWall, kReportMono);
    room.store->redirected(kTab, c.secondHost, p, kReportWall + 20'000, kReportMono + 20'000);
    room.store->observeNavigation(kTab, "https://kelvane.app/blocked", kReportWall + 31'000, kReportMono + 31'000);
    EXPECT_EQ(room.observations().size(), c.recorded ? 1u : 0u);
  }

  // A host the room does not block leaves nothing pending; neither does another tab's visit.
  Room room;
  StudyRoomPolicy p = roomPolicy();
  adopt(room, p);
  room.store->redirected(kTab, "unrelated.example", p, kReportWall, kReportMono);
  room.store->redirected(BrowserTabID{"com.example.browser", 300, "1", "8"}, "example.com", p, kReportWall,
                         kReportMono);
  room.store->observeNavigation(kTab, "https://kelvane.app/blocked", kReportWall + 1'000, kReportMono + 1'000);
  EXPECT_TRUE(room.observations().empty());
}

TEST(StudyRoomObservations, ObservationsLast30SecondsAndGoWithThePolicy) {
  Room room;
  StudyRoomPolicy p = roomPolicy();
  adopt(room, p);
  room.store->confirmTermination(game(41), p, kReportWall, kReportMono);
  room.tick(kReportWall + 29'999, kReportMono + 29'999);
  EXPECT_EQ(room.observations().size(), 1u);
  room.tick(kReportWall + 30'000, kReportMono + 30'000);
  EXPECT_TRUE(room.observations().empty());

  // An observation stamped after the wall clock (set back) is dropped too.
  room.store->confirmTermination(game(42), p, kReportWall + 40'000, kReportMono + 40'000);
  EXPECT_EQ(room.observations().size(), 1u);
  room.tick(kReportWall + 39'999, kReportMono + 40'001);
  EXPECT_TRUE(room.observations().empty());

  // When the room goes, its observations go at once.
  room.store->confirmTermination(game(43), p, kReportWall + 41'000, kReportMono + 41'000);
  EXPECT_EQ(room.observations().size(), 1u);
  room.publish(std::nullopt);
  room.tick(kReportWall + 41'500, kReportMono + 41'500);
  EXPECT_EQ(room.text(room.observationsFile), R"({"version":1,"events":[]})");

  // A restarted helper starts with an empty list.
  adopt(room, p);
  room.store->confirmTermination(game(44), p, kReportWall + 42'000, kReportMono + 42'000);
  EXPECT_EQ(room.observations().size(), 1u);
  room.restart();
  EXPECT_EQ(room.text(room.observationsFile), R"({"version":1,"events":[]})");
}

TEST(StudyRoomObservations, The257thAttemptWithin30SecondsPushesOutTheOldest) {
  Room room;
  StudyRoomPolicy p = roomPolicy();
  adopt(room, p);
  for (int i = 0; i < 257; ++i)
    room.store->confirmTermination(game(1'000 + i), p, kReportWall + i, kReportMono + i);
  auto events = room.observations();
  ASSERT_EQ(events.size(), StudyRoomStore::kObservationLimit);
  EXPECT_EQ(events.front().observedAtMs, static_cast<std::uint64_t>(kReportWall) + 1);
  EXPECT_EQ(events.back().observedAtMs, static_cast<std::uint64_t>(kReportWall) + 256);
}

TEST(StudyRoomObservations, TheFileNeverOutgrowsWhatTheDesktopProgramReads) {
  // The longest ids the room may carry, made of a character that JSON doubles: 256 full events
  // would need far more than the desktop program's 128 KiB limit.
  Room room;
  StudyRoomPolicy p = roomPolicy(std::string(256, '"'));
  p.sessionId = std::string(256, '\\');
  adopt(room, p);
  for (int i = 0; i < 256; ++i)
    room.store->confirmTermination(game(1'000 + i), p, kReportWall + i, kReportMono + i);
  const std::string text = room.text(room.observationsFile);
  auto events = room.observations();
  EXPECT_LE(text.size(), StudyRoomStore::kObservationFileLimit);
  ASSERT_FALSE(events.empty());
  // As many of the newest as fit: one more (its bytes and a comma) would cross the limit.
  const std::size_t eventBytes = (text.size() - std::string(R"({"version":1,"events":[]})").size() + 1) / events.size();
  EXPECT_GT(text.size() + eventBytes, StudyRoomStore::kObservationFileLimit);
  EXPECT_EQ(events.back().observedAtMs, static_cast<std::uint64_t>(kReportWall) + 255);
  EXPECT_EQ(events.back().policyId, p.policyId);
  EXPECT_EQ(events.back().sessionId, p.sessionId);
}

TEST(StudyRoomObservations, ContractExamplesOfTheObservationsFile) {
  Room room(/*fixedIds=*/true);
  EXPECT_NO_FATAL_FAILURE(contracts::expect_golden("StudyRoomObservations.empty.json", room.text(room.observationsFile)));

  StudyRoomPolicy p = roomPolicy();
  adopt(room, p);
  room.store->confirmTermination(game(41), p, kReportWall + 0.75, kReportMono);
  room.store->redirected(kTab, "www.example.com", p, kReportWall + 1'000, kReportMono + 1'000);
  room.store->observeNavigation(kTab, "https://kelvane.app/blocked", kReportWall + 2'500.5, kReportMono + 2'500);
  contracts::expect_golden("StudyRoomObservations.attempts.json", room.text(room.observationsFile));
}

TEST(StudyRoomObservations, ContractExamplesOfTheRoomFileAreEnforcedAsWritten) {
  // StudyRoom.armed.json: a hard-locked room armed one second after its start, one hour long.
  Room room;
  room.publishText(contracts::read_golden("StudyRoom.armed.json"));
  room.tick(kStart + 2'000, kMono);
  auto active = room.store->activePolicy(kStart + 2'000, kMono);
  ASSERT_TRUE(active);
  EXPECT_EQ(active->policyId, "mac.0123456789abcdef01234567.1800000001000");
  EXPECT_EQ(active->sessionId, active->policyId);
  EXPECT_EQ(active->roomId, "0123456789abcdef01234567");
  EXPECT_EQ(active->startsAtMs, kStart);
  EXPECT_EQ(active->endsAtMs, kStart + kHour);
  EXPECT_EQ(active->armedAtMs, kStart + 1'000);
  EXPECT_TRUE(active->hardLock);
  EXPECT_TRUE(room.store->blocksApp("com.example.Chat", kStart + 2'000, kMono));
  EXPECT_TRUE(room.store->blocksHost("m.news.example.org", kStart + 2'000, kMono));

  // StudyRoom.none.json: no room, the 27 bytes the desktop program writes.
  EXPECT_EQ(contracts::read_golden("StudyRoom.none.json").size(), 27u);
  room.publishText(contracts::read_golden("StudyRoom.none.json"));
  room.tick(kStart + 3'000, kMono + 1'000);
  EXPECT_FALSE(room.store->activePolicy(kStart + 3'000, kMono + 1'000));

  // The examples keep the writer's form: compact, keys sorted at every level, no final newline.
  for (const char* name : {"StudyRoom.armed.json", "StudyRoom.none.json"}) {
    const std::string text = contracts::read_golden(name);
    auto parsed = json::parse_strict(text);
    ASSERT_TRUE(parsed) << name;
    EXPECT_EQ(json::dump_compact(*parsed), text) << name;
  }
}

}  // namespace
