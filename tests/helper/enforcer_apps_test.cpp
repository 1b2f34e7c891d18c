// The enforcer's application side: which sources block an application, termination at launch
// and on each sweep, counting, the program's own bundles, and when the projection is acknowledged.
#include <gtest/gtest.h>

#include "enforcer_test_support.h"
#include "helper/helper_process.h"

namespace {

namespace fs = std::filesystem;
using helpertest::owner;
using helpertest::projection;
using helpertest::singleOwner;

// The owner takes the default end of 1'900'000'000'000, later than the fake clock's start, so it
// is active. The epoch and the generation of 3 are the pair that tests expect back once the
// projection is acknowledged.
json::Value blockingGames(std::string mode = "blocklist", std::uint64_t generation = 3) {
  return projection("4242-1700000000000", generation, {owner("o", {"com.example.games"}, {}, std::move(mode))});
}

// Sources and modes, for one identifier: the first three sources block in any mode, the
// projection only in blocklist mode, and the program's own identifiers never.
TEST(EnforcerApps, BlockingSourcesAndModes) {
  struct Case {
    const char* what;
    std::set<std::string> sealApps;
    std::set<std::string> scheduleApps;
    std::string mode;  // of the projection, which lists "com.example.games" and the own identifiers
    std::string id;
    bool blocked;
  };
  // Each row changes the sources around one queried identifier. In the row where case differs,
  // three spellings of the same name stand in the seal, the schedule and the projection, and the
  // query uses a fourth: comparison is exact, so none of them matches.
  const Case cases[] = {
      {"projection in blocklist mode", {}, {}, "blocklist", "com.example.games", true},
      {"projection in allowlist mode", {}, {}, "allowlist", "com.example.games", false},
      {"seal in allowlist mode", {"com.example.games"}, {}, "allowlist", "com.example.games", true},
      {"schedule in allowlist mode", {}, {"com.example.games"}, "allowlist", "com.example.games", true},
      {"case differs", {"com.example.Games"}, {"COM.EXAMPLE.GAMES"}, "blocklist", "com.example.GAMES", false},
      {"own app in every list", {"in.kelvane.desktop"}, {"in.kelvane.desktop"}, "blocklist", "in.kelvane.desktop", false},
      {"own helper in every list",
       {"in.kelvane.desktop.helper"},
       {"in.kelvane.desktop.helper"},
       "blocklist",
       "in.kelvane.desktop.helper",
       false},
  };
  for (const auto& c : cases) {
    helpertest::EnforcerFixture f;
    // Written before build() because the enforcer loads the file while it is constructed, and no
    // tick or reload follows in this test.
    f.writeConfig(projection(
        "e", 1, {owner("o", {"com.example.games", "in.kelvane.desktop", "in.kelvane.desktop.helper"}, {}, c.mode)}));
    auto& e = f.build();
    // The sets are filled after construction and without a reload, so the query has to consult
    // what the stores hold at the moment it is asked.
    f.seals->setApps(c.sealApps);
    f.schedules->setApps(c.scheduleApps);
    EXPECT_EQ(e.isAppBlocked(c.id), c.blocked) << c.what;
  }
}

TEST(EnforcerApps, SweepTerminatesBlockedAppsAndAcknowledgesOnceTheyAreGone) {
  helpertest::EnforcerFixture f;
  f.writeConfig(blockingGames());
  auto& e = f.build();
  auto games = f.fakes.workspace.addRunning(41, "com.example.games");
  auto notes = f.fakes.workspace.addRunning(42, "com.example.notes");
  // A process without an identifier cannot match a list, and the sweep has to pass over it without
  // failing.
  auto nameless = f.fakes.workspace.addRunning(43, std::nullopt);
  auto own = f.fakes.workspace.addRunning(44, "in.kelvane.desktop");

  f.tick();
  EXPECT_EQ(games->terminationRequests(), 1);
  // Request counts cannot be negative, so a sum of zero proves that none of the three was touched.
  EXPECT_EQ(notes->terminationRequests() + nameless->terminationRequests() + own->terminationRequests(), 0);
  EXPECT_EQ(f.logCount("force-terminating com.example.games"), 1u);
  // The termination takes effect later: this tick cannot be acknowledged.
  EXPECT_FALSE(e.projectionAppsVerified());
  EXPECT_FALSE(e.appliedProjection().has_value());

  // The fake ends a process only when its workspace turns. The next sweep then finds no listed
  // application running, which is what allows the acknowledgement.
  f.fakes.workspace.turn();
  f.tick();
  EXPECT_TRUE(e.projectionAppsVerified());
  EXPECT_EQ(e.appliedEpoch(), "4242-1700000000000");
  EXPECT_EQ(e.appliedGeneration(), 3u);
  // Two ticks ran but only one termination was requested, so the stored count is 1.
  EXPECT_EQ(f.fileJson("BlockStats.json")["apps"], (json::Value{{"com.example.games", 1}}));
}

TEST(EnforcerApps, AProcessThatOutlivesItsTerminationIsHitEveryTickButCountedOnce) {
  helpertest::EnforcerFixture f;
  f.writeConfig(blockingGames());
  auto& e = f.build();
  auto games = f.fakes.workspace.addRunning(41, "com.example.games");
  games->survive_termination = true;
  // Each round requests a termination and then lets the workspace turn, but the process stays.
  // That gives 3 requests and a count of 1, because the count follows the launch and not the
  // request.
  for (int i = 0; i < 3; ++i) {
    f.tick();
    f.fakes.workspace.turn();
  }
  EXPECT_EQ(games->terminationRequests(), 3);
  EXPECT_EQ(e.events().apps().at("com.example.games"), 1);
  // The listed process is still running at every sweep, so the projection is not reported as
  // applied.
  EXPECT_FALSE(e.appliedProjection().has_value());
}

TEST(EnforcerApps, ARefusedTerminationIsNotCountedAndIsTriedAgain) {
  helpertest::EnforcerFixture f;
  f.writeConfig(blockingGames());
  auto& e = f.build();
  auto games = f.fakes.workspace.addRunning(41, "com.example.games");
  games->refuse_termination = true;
  f.tick();
  f.tick();
  // A refusal leaves no mark that would stop the next sweep from trying, hence one request for
  // each of the two ticks.
  EXPECT_EQ(games->terminationRequests(), 2);
  EXPECT_FALSE(e.events().apps().contains("com.example.games"));
  // The statistics file appears only once something has been counted, and a refused request counts
  // nothing.
  EXPECT_FALSE(fs::exists(f.support / "BlockStats.json"));
}

TEST(EnforcerApps, ALaunchedBlockedAppIsTerminatedAtItsLaunchNotice) {
  helpertest::EnforcerFixture f;
  f.writeConfig(blockingGames());
  auto& e = f.build();
  // This test runs no tick, so the launch notice is the only path by which the enforcer meets
  // these processes.
  f.fakes.workspace.observeLaunches([&](const platform::RunningApplicationRef& app) { e.enforceApp(app); });
  auto games = f.fakes.workspace.launch(51, "com.example.games");
  auto notes = f.fakes.workspace.launch(52, "com.example.notes");
  // A notice that carries no application must not disturb the handling of the two real ones.
  f.fakes.workspace.postEmptyLaunchNotice();
  f.fakes.workspace.turn();  // delivers the notices
  EXPECT_EQ(games->terminationRequests(), 1);
  EXPECT_EQ(notes->terminationRequests(), 0);
  EXPECT_EQ(e.events().apps().at("com.example.games"), 1);
  // The first turn delivered the notice and so led to the request; a second one is needed for the
  // termination to take effect.
  f.fakes.workspace.turn();
  EXPECT_TRUE(games->isTerminated());
  EXPECT_FALSE(notes->isTerminated());
}

TEST(EnforcerApps, InAllowlistModeProjectionAppsRunButHoldBackTheAcknowledgement) {
  helpertest::EnforcerFixture f;
  f.writeConfig(blockingGames("allowlist"));
  auto& e = f.build();
  auto games = f.fakes.workspace.addRunning(41, "com.example.games");
  f.tick();
  EXPECT_EQ(games->terminationRequests(), 0);
  // The application is allowed to run, but it is still listed by the projection, and the
  // acknowledgement waits until no listed application is running.
  EXPECT_FALSE(e.projectionAppsVerified());
  // A seal on the same application terminates it in any mode.
  f.seals->setApps({"com.example.games"});
  f.tick();
  EXPECT_EQ(games->terminationRequests(), 1);
  f.fakes.workspace.turn();
  f.tick();
  // It does not matter which source ended the process: the seal terminated it, and the projection
  // is verified because it is gone.
  EXPECT_TRUE(e.projectionAppsVerified());
}

TEST(EnforcerApps, TheProgramsOwnBundlesNeverHoldBackTheAcknowledgement) {
  helpertest::EnforcerFixture f;
  f.writeConfig(projection("e", 2, {owner("o", {"in.kelvane.desktop", "in.kelvane.desktop.helper"}, {})}));
  auto& e = f.build();
  f.seals->setApps({"in.kelvane.desktop"});
  auto app = f.fakes.workspace.addRunning(1, "in.kelvane.desktop");
  auto helperApp = f.fakes.workspace.addRunning(2, "in.kelvane.desktop.helper");
  f.tick();
  EXPECT_EQ(app->terminationRequests() + helperApp->terminationRequests(), 0);
  // Both listed bundles are still running here, yet generation 2 is acknowledged, so the program's
  // own identifiers are left out of the check as well as of the termination.
  EXPECT_EQ(e.appliedGeneration(), 2u);
  EXPECT_FALSE(fs::exists(f.support / "BlockStats.json"));
}

TEST(EnforcerApps, TheMainBundlesOwnIdentifierIsNeverTerminated) {
  helpertest::EnforcerFixture f;
  f.fakes.mainBundle.info = json::Value{{"CFBundleIdentifier", "com.example.renamed"}};
  // The fixture made its environment and stores before the bundle was renamed, so they are made
  // again. The environment comes first because the stores are constructed from it, and build()
  // follows because the enforcer takes all of them.
  f.env = f.fakes.environment();
  f.seals = std::make_unique<helpertest::TestSealStore>(f.config, *f.env);
  f.schedules = std::make_unique<helpertest::TestScheduleStore>(f.config, *f.env);
  auto& e = f.build();
  f.seals->setApps({"com.example.renamed"});
  auto self = f.fakes.workspace.addRunning(7, "com.example.renamed");
  f.tick();
  EXPECT_EQ(self->terminationRequests(), 0);
  EXPECT_FALSE(e.isAppBlocked("com.example.renamed"));
}

TEST(EnforcerApps, NothingToBlockMeansNoTerminationAttempt) {
  helpertest::EnforcerFixture f;
  // This owner lists a domain and no application, so a running application that nobody lists
  // neither gets a request nor delays the verification.
  f.writeConfig(projection("e", 1, {owner("o", {}, {"b.test"})}));
  auto& e = f.build();
  auto games = f.fakes.workspace.addRunning(41, "com.example.games");
  f.tick();
  EXPECT_EQ(games->terminationRequests(), 0);
  EXPECT_TRUE(e.projectionAppsVerified());
}

// The heartbeat written after an even tick carries the pair acknowledged in that very tick.
TEST(EnforcerApps, TheHeartbeatReportsTheTicksAcknowledgement) {
  helpertest::EnforcerFixture f;
  // The largest 64-bit unsigned value, 2^64 - 1. A double cannot hold it exactly and a signed
  // integer cannot hold it at all, so it shows whether the generation stays unsigned from the
  // configuration to the heartbeat.
  f.writeConfig(blockingGames("blocklist", 18446744073709551615ULL));
  auto games = f.fakes.workspace.addRunning(41, "com.example.games");
  helper::HelperProcess process(helper::CommandLine{f.config, false}, *f.env);
  process.start();
  auto health = [&] { return f.fileJson("HelperHealth.json"); };
  // No tick has run yet, so there is no acknowledged pair for the file to carry.
  EXPECT_FALSE(health().contains("appliedGeneration"));

  process.tick();  // tick 1: terminated, still running
  f.fakes.workspace.turn();
  process.tick();  // tick 2: gone, acknowledged, heartbeat written
  json::Value h = health();
  EXPECT_EQ(h["appliedEpoch"], "4242-1700000000000");
  // The type is checked before the value, because a conversion in get could hide a number that was
  // stored as a floating-point one.
  ASSERT_TRUE(h["appliedGeneration"].is_number_unsigned());
  EXPECT_EQ(h["appliedGeneration"].get<std::uint64_t>(), 18446744073709551615ULL);
  EXPECT_TRUE(games->isTerminated());
}

}  // namespace
