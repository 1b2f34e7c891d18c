// The enforcer with a study-room policy: the room blocks in any mode, terminations under a
// reporting room become attempts once the process has ended, redirects of room hosts too, and the
// heartbeat shows the room active only in a tick that verified it.
#include <gtest/gtest.h>

#include "enforcer_test_support.h"
#include "study_room_test_support.h"

namespace {

namespace fs = std::filesystem;
using platform::AppleEventDescriptor;
using studyroomtest::kStart;
using studyroomtest::roomPolicy;

struct RoomFixture : helpertest::EnforcerFixture {
  helper::StudyRoomPolicy policy = roomPolicy();

  // The room is published and adopted at kStart + 2 s; attempts are reported from kStart + 5 s.
  explicit RoomFixture(std::vector<std::string> domains = {"Example.com"}) {
    // The domains have to be in the policy before its text is produced on the next line.
    policy.domains = std::move(domains);
    // The temporary stream closes at the end of this statement, so the whole file is on disk
    // before build() lets the enforcer read it.
    std::ofstream(support / "StudyRoom.json") << studyroomtest::desktopText(policy);
    fakes.clock.setWallMs(static_cast<std::int64_t>(kStart) + 2'000);
    build();
  }
  // Adoption at 2 s plus these 3 s gives 5 s after kStart, the first moment at which attempts are
  // reported.
  void pastGrace() { fakes.clock.advanceMs(3'000); }
  std::vector<helper::StudyRoomObservation> observations() const {
    auto text = helper::readFile(support / "StudyRoomObservations.json");
    // A missing or undecodable file reads as no observations, so tests that expect one assert the
    // number of events before they look at the first.
    if (!text) return {};
    auto file = helper::decodeDocument<helper::StudyRoomObservationFile>(*text);
    return file ? file->events : std::vector<helper::StudyRoomObservation>{};
  }
  json::Value health() { return enforcer->studyRoomHealthFields(); }
};

TEST(EnforcerRoom, TheRoomsAppsAreTerminatedAndTheRoomConfirmedOnceTheyAreGone) {
  // With no domains in the policy, the applications alone decide whether the room is confirmed.
  RoomFixture f(std::vector<std::string>{});
  auto game = f.fakes.workspace.addRunning(41, "com.example.Game");
  f.tick();
  EXPECT_EQ(game->terminationRequests(), 1);
  EXPECT_FALSE(f.enforcer->studyRoomAppsVerified());
  EXPECT_FALSE(f.enforcer->enforcedStudyRoomPolicyId().has_value());
  EXPECT_EQ(f.health()["studyRoomPolicyId"], f.policy.policyId);
  // The policy id is reported as soon as the room is adopted; the active flag waits until the
  // application is gone.
  EXPECT_EQ(f.health()["studyRoomActive"], false);

  f.fakes.workspace.turn();
  f.tick();
  EXPECT_EQ(f.enforcer->enforcedStudyRoomPolicyId(), f.policy.policyId);
  EXPECT_EQ(f.health()["studyRoomActive"], true);
  // Inside the grace period after adoption nothing is reported.
  EXPECT_TRUE(f.observations().empty());
  // A termination inside the grace period is not even kept as pending, so it cannot turn into an
  // attempt later.
  EXPECT_TRUE(f.enforcer->pendingRoomTerminations().empty());
}

TEST(EnforcerRoom, ATerminationUnderAReportingRoomBecomesAnAttemptWhenTheProcessEnds) {
  RoomFixture f;
  f.pastGrace();
  auto game = f.fakes.workspace.addRunning(41, "com.example.Game");
  f.tick();
  // The request leaves a pending entry. It becomes an observation only after a later tick finds
  // the process ended, so a termination that has no effect is not reported.
  ASSERT_EQ(f.enforcer->pendingRoomTerminations().size(), 1u);
  EXPECT_TRUE(f.observations().empty());  // still running
  f.fakes.workspace.turn();
  f.tick();
  EXPECT_TRUE(f.enforcer->pendingRoomTerminations().empty());
  auto events = f.observations();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "app");
  EXPECT_EQ(events[0].policyId, f.policy.policyId);
}

TEST(EnforcerRoom, AProcessSurvivingThirtySecondsIsDroppedUnconfirmed) {
  RoomFixture f;
  f.pastGrace();
  auto game = f.fakes.workspace.addRunning(41, "com.example.Game");
  game->survive_termination = true;
  f.tick();
  ASSERT_EQ(f.enforcer->pendingRoomTerminations().size(), 1u);
  // The same launch met again keeps its first request time.
  f.fakes.clock.advanceMs(29'999);
  f.tick();
  ASSERT_EQ(f.enforcer->pendingRoomTerminations().size(), 1u);
  // This brings the age to exactly 30'000 ms, where the entry is dropped although the process has
  // now ended. Had the tick at 29'999 ms renewed the request time, the age would be 1 ms and the
  // end would be reported as an attempt.
  f.fakes.clock.advanceMs(1);
  game->survive_termination = false;
  game->end();
  f.fakes.workspace.turn();
  f.tick();
  EXPECT_TRUE(f.enforcer->pendingRoomTerminations().empty());
  EXPECT_TRUE(f.observations().empty());
}

TEST(EnforcerRoom, PendingTerminationsAreCappedAt256) {
  RoomFixture f;
  f.pastGrace();
  // Pids 1000 to 1299 make 300 processes that all outlive their termination, so 44 of them find no
  // room among the 256 entries.
  for (int pid = 1000; pid < 1300; ++pid) f.fakes.workspace.addRunning(pid, "com.example.Game")->survive_termination = true;
  f.tick();
  EXPECT_EQ(f.enforcer->pendingRoomTerminations().size(), 256u);
}

TEST(EnforcerRoom, ARoomHostIsRedirectedAndCountsOnceTheTabShowsTheBlockPage) {
  RoomFixture f;
  f.pastGrace();
  auto chrome = f.fakes.workspace.addRunning(300, "com.google.Chrome");
  f.fakes.workspace.setFrontmost(chrome);
  f.fakes.automation.statuses["com.google.Chrome"] = platform::automation_status::granted;
  // The policy says "Example.com" while the tab shows a subdomain in lower case, so the match must
  // ignore case and include subdomains.
  std::string url = "https://www.example.com/feed";
  // Stands in for the browser: a script that sets the address moves the tab to the block page and
  // reports success, and every other script gets a list ending in the current address.
  f.fakes.appleScript.handler = [&](const std::string& source) -> std::expected<AppleEventDescriptor, platform::AppleScriptError> {
    if (source.find("set URL of t to") != std::string::npos) {
      url = "https://kelvane.app/blocked";
      return AppleEventDescriptor::boolean(true);
    }
    return AppleEventDescriptor::list(
        {AppleEventDescriptor::text("1"), AppleEventDescriptor::text("7"), AppleEventDescriptor::text(url)});
  };
  f.tick();
  EXPECT_EQ(url, "https://kelvane.app/blocked");
  // The redirect succeeded, but the tab was read before it. The room is confirmed only when a
  // later tick reads the block page itself.
  EXPECT_FALSE(f.enforcer->studyRoomWebVerified());
  EXPECT_FALSE(f.enforcer->enforcedStudyRoomPolicyId().has_value());
  EXPECT_TRUE(f.observations().empty());

  f.tick();  // the tab shows the block page
  EXPECT_TRUE(f.enforcer->studyRoomWebVerified());
  EXPECT_EQ(f.enforcer->enforcedStudyRoomPolicyId(), f.policy.policyId);
  auto events = f.observations();
  // The attempt is recorded once, at the confirming tick and not at the redirect.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "website");
}

TEST(EnforcerRoom, WithDomainsTheRoomIsUnconfirmedUntilTheWebIsVerified) {
  RoomFixture f;
  auto chrome = f.fakes.workspace.addRunning(300, "com.google.Chrome");
  f.fakes.workspace.setFrontmost(chrome);
  // The browser in front answers no tab (no window).
  f.tick();
  EXPECT_TRUE(f.enforcer->studyRoomAppsVerified());
  // A browser in front whose tab cannot be read leaves open what it shows, so the web part stays
  // unverified and holds back the room although its applications are clear.
  EXPECT_FALSE(f.enforcer->studyRoomWebVerified());
  EXPECT_EQ(f.health()["studyRoomActive"], false);
  // Nothing in front: verified.
  f.fakes.workspace.setFrontmost(nullptr);
  f.tick();
  EXPECT_EQ(f.health()["studyRoomActive"], true);
}

TEST(EnforcerRoom, AHostTheRoomDoesNotBlockDoesNotCountAgainstIt) {
  RoomFixture f;
  // Only the projection blocks other.test; the room's own list holds just the fixture's default
  // domain.
  f.writeConfig(helpertest::projection("e", 1, {helpertest::owner("o", {}, {"other.test"})}));
  f.reload();
  auto chrome = f.fakes.workspace.addRunning(300, "com.google.Chrome");
  f.fakes.workspace.setFrontmost(chrome);
  f.fakes.appleScript.handler = [](const std::string& source) -> std::expected<AppleEventDescriptor, platform::AppleScriptError> {
    // The redirect is answered with false and the tab keeps its address, so the blocked host is
    // still in front after the sweep.
    if (source.find("set URL of t to") != std::string::npos) return AppleEventDescriptor::boolean(false);
    return AppleEventDescriptor::list({AppleEventDescriptor::text("1"), AppleEventDescriptor::text("7"),
                                       AppleEventDescriptor::text("https://other.test/")});
  };
  f.tick();
  EXPECT_FALSE(f.enforcer->projectionWebVerified());
  // Each source is verified against its own list: the page left open holds back the projection but
  // not the room.
  EXPECT_TRUE(f.enforcer->studyRoomWebVerified());
  EXPECT_EQ(f.enforcer->enforcedStudyRoomPolicyId(), f.policy.policyId);
}

}  // namespace
