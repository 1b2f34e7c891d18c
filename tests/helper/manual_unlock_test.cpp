// The ways out of a hard lock: the manual unlock's countdown on served time, its cancellation and
// what it releases; the boot guard; README-UNLOCK.txt; the self-removal.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "contracts/release_cases.h"
#include "seal_test_support.h"

namespace {

using namespace sealtest;
using helper::SealStore;

class ManualUnlockTest : public SealStoreFixture {
 protected:
  std::optional<double> remaining() const {
    json::Value r = state()["unlockRemainingMs"];
    if (r.is_null()) return std::nullopt;
    return r.get<double>();
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(support_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  void seedPendingUnlock(double servedMs) {
    put("HardLockState.json", "{\"unlockStartedAtMs\":1799999000000,\"unlockServedMs\":" +
                                  std::to_string(static_cast<std::int64_t>(servedMs)) + "}");
  }
};

TEST_F(ManualUnlockTest, OnlyEntriesNamedUnlockStartTheCountdown) {
  struct Case {
    const char* name;
    bool folder;
    bool starts;
  };
  const Case cases[] = {
      {"UNLOCK", false, true},       {"UNLOCK.txt", false, true}, {"UNLOCK.tmp", false, true},
      {"UNLOCKdir", true, true},     {"unlock", false, false},    {"Unlock.txt", false, false},
      {"xUNLOCK", false, false},     {".UNLOCK", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(at("HardLockState.json"));
    if (c.folder)
      fs::create_directory(at(c.name));
    else
      put(c.name, "");
    start();
    tickAfter(1'000);
    EXPECT_EQ(remaining(), c.starts ? std::optional<double>(599'000) : std::nullopt);
    fs::remove_all(at(c.name));
  }
}

TEST_F(ManualUnlockTest, CountdownRunsOnServedTimeAndEndsWhenTheMarkerGoes) {
  start();
  put("UNLOCK", "");
  const double seenAt = wall() + 1'000;
  for (int i = 0; i < 120; ++i) tickAfter(1'000);
  EXPECT_EQ(remaining(), 480'000);
  EXPECT_EQ(state()["unlockStartedAtMs"], seenAt);
  EXPECT_EQ(logged("manual unlock requested — releasing everything in 10 minutes"), 1u);
  // An hour asleep, and a tick held up for a minute, count five seconds each.
  tickAfter(kHour);
  tickAfter(kMinute);
  EXPECT_EQ(remaining(), 470'000);

  fs::remove(at("UNLOCK"));
  tickAfter(1'000);
  EXPECT_EQ(remaining(), std::nullopt);
  EXPECT_EQ(state()["unlockStartedAtMs"], nullptr);
  EXPECT_EQ(state()["unlockServedMs"], 0.0);
  tickAfter(1'000);
  EXPECT_EQ(logged("manual unlock cancelled"), 1u);
  EXPECT_EQ(state()["unlockedAtMs"], 0.0);

  // A new marker starts again from ten minutes.
  put("UNLOCK.txt", "");
  tickAfter(1'000);
  EXPECT_EQ(remaining(), 599'000);
}

TEST_F(ManualUnlockTest, APendingCountdownSurvivesARestart) {
  start();
  put("UNLOCK", "");
  for (int i = 0; i < 100; ++i) tickAfter(1'000);
  const json::Value startedAt = state()["unlockStartedAtMs"];
  store_.reset();
  fakes_.clock.advanceMs(static_cast<std::int64_t>(kHour));  // the helper was down for an hour
  start();
  tickAfter(1'000);
  EXPECT_EQ(remaining(), 600'000 - 101'000);
  EXPECT_EQ(state()["unlockStartedAtMs"], startedAt);
  EXPECT_EQ(logged("manual unlock requested — releasing everything in 10 minutes"), 1u);
}

TEST_F(ManualUnlockTest, ACountdownRestoredWithoutItsMarkerIsCancelled) {
  seedPendingUnlock(300'000);
  start();
  tickAfter(1'000);
  EXPECT_EQ(remaining(), std::nullopt);
  EXPECT_EQ(logged("manual unlock cancelled"), 1u);
}

TEST_F(ManualUnlockTest, FiringReleasesTheSealsThatExistAndDeletesSealFilesAndMarkers) {
  const double W = kT0;
  putSeals({seal("hard", W - kMinute, W + kHour, {"com.example.Chat"})});
  putAdopted({seal("occ", W - kMinute, W + kHour, {"com.example.Game"})});
  put("BlockConfig.json", "{}");
  put("UNLOCK", "");
  put("UNLOCK.txt", "");
  fs::create_directories(at("UNLOCKdir/inner"));
  // A marker that is a link to a folder outside: the link goes, the folder's content stays.
  fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "keep.txt") << "keep";
  fs::create_directory_symlink(outside, at("UNLOCK-link"));
  // Occurrences present when it fires: the open one is released by id, the coming one is not.
  put("Schedules.json", scheduleFileText({window("open", W - kMinute, W + kHour, false),
                                          window("coming", W + 10 * kMinute, W + kHour, false)}));
  // The study room present is released by its session's id.
  put("StudyRoom.json", helper::encodeDocument(helper::StudyRoomFile{
                                                   1, helper::StudyRoomPolicy{"room-policy", "room-session", "room",
                                                                              W - kMinute, W + kHour, W - kMinute,
                                                                              {"com.example.Game"}, {}, false}})
                            .value());
  seedPendingUnlock(598'000);
  start();

  tickAfter(1'000);
  EXPECT_EQ(store().sealApps(), (std::set<std::string>{"com.example.Chat", "com.example.Game"}));
  EXPECT_EQ(remaining(), 1'000);

  tickAfter(1'000);
  const double firedAt = wall();
  // Released in the same tick: nothing of the seals is enforced any more.
  EXPECT_TRUE(store().sealApps().empty());
  EXPECT_TRUE(store().sealDomains().empty());
  EXPECT_TRUE(store().liveSeals().empty());
  EXPECT_EQ(store().unlockedAtMs(), firedAt);
  EXPECT_EQ(logged("manual unlock elapsed — releasing every seal"), 1u);
  EXPECT_EQ(entries(), (std::vector<std::string>{"BlockConfig.json", "HardLockState.json", "HardLockVerdicts.json",
                                                 "README-UNLOCK.txt", "Schedules.json", "StudyRoom.json"}));
  EXPECT_EQ(helper::readFile(outside / "keep.txt").value_or(""), "keep");
  EXPECT_EQ(state()["unlockedAtMs"], firedAt);
  // The seals it released, by id, as the desktop program reads them to refuse them.
  EXPECT_EQ(state()["unlockedSeals"], json::Value::array({"hard", "occ"}));
  EXPECT_EQ(state()["unlockedWindows"], json::Value::array({"open", "room-session"}));
  EXPECT_EQ(state()["unlockedRooms"], json::Value::array());
  EXPECT_TRUE(store().appReleaseState().ids.contains("room-session"));
  EXPECT_EQ(remaining(), std::nullopt);
  EXPECT_EQ(state()["unlockStartedAtMs"], nullptr);

  // The desktop program sends the old lock again and seals a new one after the unlock: only the
  // new one holds. An occurrence that began before the unlock is not adopted again.
  putSeals({seal("hard", W - kMinute, W + kHour, {"com.example.Chat"}),
            seal("after", firedAt + 1, firedAt + kHour, {"com.example.Mail"})});
  store().adoptHardWindows({window("occ", W - kMinute, W + kHour), window("late", firedAt + 1, firedAt + kHour)});
  EXPECT_EQ(adoptedIds(), std::vector<std::string>{"late"});
  tickAfter(1'000);
  EXPECT_EQ(store().sealApps(), (std::set<std::string>{"com.example.Mail", "com.example.Game"}));
  EXPECT_EQ(verdict("hard"), "over") << "sent again after the unlock released it: never shown held";

  // Schedule windows go by id too: the open one stays released; the coming one, and one written
  // after the unlock whose occurrence began before it, hold, also with the clock set back a day.
  helper::ScheduleStore schedules(config_, *env_);
  put("Schedules.json", scheduleFileText({window("open", W - kMinute, W + kHour, false),
                                          window("coming", W + 10 * kMinute, W + kHour, false),
                                          window("written-after", W - 2 * kMinute, W + kHour, false)}));
  fakes_.clock.advanceMs(10 * 60'000);
  schedules.tick(wall(), store().appReleaseState().ids, true);
  std::vector<std::string> live;
  for (const auto& w : schedules.live()) live.push_back(w.occId);
  EXPECT_EQ(live, (std::vector<std::string>{"coming", "written-after"}));
  fakes_.clock.jumpWallMs(-24 * 3'600'000);
  put("Schedules.json", scheduleFileText({window("open", W - kMinute, W + kHour, false),
                                          window("set-back", wall() - kMinute, wall() + kHour, false)}));
  schedules.tick(wall(), store().appReleaseState().ids, true);
  live.clear();
  for (const auto& w : schedules.live()) live.push_back(w.occId);
  EXPECT_EQ(live, std::vector<std::string>{"set-back"}) << "nothing is cut off by the unlock's time";
}

// The unlock releases besides its seals exactly what the desktop program's account switch writes
// for the same files (the shared table; hardlock_test.cpp runs it on the desktop side).
TEST_F(ManualUnlockTest, ReleasesOccurrencesAndRoomsAsTheDesktopProgramDoes) {
  for (const auto& c : contracts::releaseCases()) {
    SCOPED_TRACE(c.name);
    fs::remove(at("HardLockState.json"));
    const double firesAt = wall() + 1'000;
    put("Schedules.json", contracts::releaseSchedulesText(c, firesAt));
    put("StudyRoom.json", contracts::releaseRoomText(c, firesAt));
    put("UNLOCK", "");
    seedPendingUnlock(599'000);
    start();
    tickAfter(1'000);
    ASSERT_EQ(store().unlockedAtMs(), firesAt);
    const json::Value kept = state();
    std::vector<std::string> released;
    for (const auto& id : kept["unlockedWindows"]) released.push_back(id.get<std::string>());
    EXPECT_EQ(released, c.released);
    EXPECT_TRUE(store().appReleaseState().policies.empty());
  }
}

// A state file of an older helper whose unlock released a room by its policy id keeps it released.
TEST_F(ManualUnlockTest, AnOlderStatesReleasedRoomPolicyStaysReleased) {
  put("HardLockState.json", R"({"unlockedAtMs":1799999000000,"unlockedSeals":[],"unlockedWindows":[],)"
                            R"("unlockedRooms":["old-policy"]})");
  start();
  EXPECT_EQ(store().appReleaseState().policies, std::set<std::string>{"old-policy"});
}

TEST_F(ManualUnlockTest, BootGuardTripsOnTheEighthStartWithinTwoMinutes) {
  struct Case {
    const char* what;
    std::int64_t gapMs;  // between consecutive starts
    int starts;
    bool trips;
  };
  const Case cases[] = {
      {"eight starts within 119 s", 17'000, 8, true},
      {"eight starts over 121 s", 17'286, 8, false},
      {"seven starts within a minute", 1'000, 7, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(at("HardLockState.json"));
    fakes_.log.clear();
    for (int i = 0; i < c.starts; ++i) {
      if (i > 0) fakes_.clock.advanceMs(c.gapMs);
      start();
    }
    EXPECT_EQ(store().sealsDisabledUntilMs(), c.trips ? wall() + 600'000 : 0);
    EXPECT_EQ(logged("crash-loop detected (8 starts/2min) — seals disabled for 10 minutes"), c.trips ? 1u : 0u);
    EXPECT_EQ(state()["sealsDisabledUntilMs"], c.trips ? wall() + 600'000 : 0.0);
  }
}

// Starts count on the continuous clock of their boot: setting the wall clock cannot make one start
// look like many, and a start stamped ahead of now (or in another boot) is not recent.
TEST_F(ManualUnlockTest, TheBootGuardCountsStartsOnTheContinuousClock) {
  putSeals({seal("s", kT0 - 2 * kHour, kT0 + 10 * kHour)});
  for (int i = 0; i < 8; ++i) {
    fakes_.clock.advanceMs(1'000);
    start();
  }
  ASSERT_TRUE(store().sealsDisabled());
  // The guard's ten minutes pass, then the clock is set back an hour and the helper starts again.
  fakes_.clock.advanceMs(11 * 60'000);
  fakes_.clock.jumpWallMs(-3'600'000);
  start();
  EXPECT_FALSE(store().sealsDisabled());
  EXPECT_EQ(logged("crash-loop detected (9 starts/2min) — seals disabled for 10 minutes"), 0u);
  tickAfter(1'000);
  EXPECT_EQ(ids(store().liveSeals()), std::vector<std::string>{"s"});
  // Starts of an earlier boot do not count in this one: seven there, the eighth after a restart.
  for (int i = 0; i < 6; ++i) {
    fakes_.clock.advanceMs(1'000);
    start();
  }
  fakes_.clock.setBootSession("boot-2");
  fakes_.clock.setContinuousMs(20'000);
  start();
  EXPECT_FALSE(store().sealsDisabled());
}

TEST_F(ManualUnlockTest, WhileTheBootGuardHoldsNoSealIsReadOrServedButTheCountdownRuns) {
  const double W = kT0;
  putSeals({seal("s", W, W + 12 * kHour)});
  for (int i = 0; i < 8; ++i) {
    fakes_.clock.advanceMs(1'000);
    start();
  }
  const double until = store().sealsDisabledUntilMs();
  ASSERT_EQ(until, wall() + 600'000);
  // A ninth start inside the period moves its end.
  fakes_.clock.advanceMs(1'000);
  start();
  EXPECT_EQ(store().sealsDisabledUntilMs(), until + 1'000);
  EXPECT_EQ(logged("crash-loop detected (9 starts/2min) — seals disabled for 10 minutes"), 1u);

  put("UNLOCK", "");
  tickAfter(1'000);
  EXPECT_TRUE(store().sealApps().empty());
  EXPECT_EQ(served("s"), -1);
  EXPECT_EQ(remaining(), 599'000);
  // A damaged file is not even read while disabled, so it is not deleted either.
  put("HardLocks.json", "damaged");
  tickAfter(1'000);
  EXPECT_TRUE(has("HardLocks.json"));
  fs::remove(at("UNLOCK"));
  putSeals({seal("s", W, W + 12 * kHour)});

  // Ten minutes after the last start, seals hold again; nothing is logged for it.
  fakes_.log.clear();
  while (wall() < store().sealsDisabledUntilMs()) tickAfter(5'000);
  EXPECT_EQ(store().sealApps(), std::set<std::string>{"com.example.Chat"});
  EXPECT_EQ(served("s"), 5'000);
  EXPECT_EQ(fakes_.log.lines(), (std::vector<std::string>{"[kelvane-helper] manual unlock cancelled"}));
}

TEST_F(ManualUnlockTest, TheBootListKeepsTheLastSixteenStarts) {
  for (int i = 0; i < 20; ++i) {
    fakes_.clock.advanceMs(kMinute);
    start();
  }
  json::Value boots = state()["boots"];
  ASSERT_EQ(boots.size(), 16u);
  EXPECT_EQ(boots.front(), wall() - 15 * kMinute);
  EXPECT_EQ(boots.back(), wall());
}

TEST_F(ManualUnlockTest, ReadmeIsWrittenOnceAndNeverReplaced) {
  start();
  const std::string expected =
      "Kelvane \u2014 how to unlock, if you ever need to\n"
      "=============================================\n"
      "\n"
      "You are never stuck. Pick whichever is easiest.\n"
      "\n"
      "1. THE 10-MINUTE UNLOCK  (works even if the app is closed or signed out)\n"
      "   Create an empty file called  UNLOCK  in THIS folder:\n"
      "     ~/Library/Application Support/in.kelvane.desktop/\n"
      "   (Finder -> Go -> Go to Folder -> paste that path -> make an empty file\n"
      "    named UNLOCK. A .txt on the end is fine.)\n"
      "   Everything unlocks 10 minutes later. Delete the file to cancel.\n"
      "   This works even with Kelvane closed \u2014 nothing else needs to be running.\n"
      "\n"
      "2. UNINSTALL\n"
      "   Drag Kelvane.app to the Trash. Every lock lifts within a few seconds.\n"
      "\n"
      "Questions: " KELVANE_HELP_ADDRESS;
  EXPECT_EQ(read("README-UNLOCK.txt"), expected);
  struct stat st {};
  ASSERT_EQ(::stat(at("README-UNLOCK.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  put("README-UNLOCK.txt", "my own notes");
  start();
  EXPECT_EQ(read("README-UNLOCK.txt"), "my own notes");
}

// A locked-in user follows this note word for word: a control it names in quotes must be one the
// program's page shows (a text of its dictionary); there is no in-app way out to send them to.
TEST(UnlockReadme, NamesOnlyControlsAndMarkersThatExist) {
  const std::string text = helper::unlockReadmeText();
  std::ifstream in(std::string(KELVANE_SOURCE_DIR) + "/web/src/dictionary/en.ts");
  ASSERT_TRUE(in.is_open()) << "the page's dictionary was not found";
  const std::string dictionary((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (std::size_t from = text.find('"'); from != std::string::npos; from = text.find('"', from + 1)) {
    const std::size_t to = text.find('"', from + 1);
    ASSERT_NE(to, std::string::npos) << "an unclosed quote in the note";
    const std::string control = text.substr(from + 1, to - from - 1);
    EXPECT_NE(dictionary.find(": \"" + control + "\""), std::string::npos) << "the note names \"" << control << "\", which the page does not show";
    from = to;
  }
  EXPECT_EQ(text.find("IN THE APP"), std::string::npos);
  EXPECT_NE(text.find("called  UNLOCK  in"), std::string::npos);
  EXPECT_NE(text.find("~/Library/Application Support/in.kelvane.desktop/"), std::string::npos);
}

TEST_F(ManualUnlockTest, SelfRemovalDeletesTheSealFilesAndBootsOutItsOwnJobLast) {
  struct Case {
    std::optional<std::string> ownJob;
    std::vector<std::string> order;
  };
  const std::string helperJob = "in.kelvane.desktop.helper";
  const std::string agentJob = "in.kelvane.desktop.agent";
  const Case cases[] = {
      {helperJob, {agentJob, helperJob}},
      {agentJob, {helperJob, agentJob}},
      {std::nullopt, {helperJob, agentJob}},
      {"com.example.other", {helperJob, agentJob}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ownJob.value_or("no job"));
    helpertest::FakePlatform fakes;
    auto env = fakes.environment();
    env->userId = [] { return 501; };
    env->launchdJobLabel = [&] { return c.ownJob; };
    for (const char* name : {"HardLocks.json", "AdoptedLocks.json", "BlockConfig.json", "Schedules.json",
                             "StudyRoom.json", "HelperHealth.json"})
      put(name, "{}");
    helper::SealStore seals(config_, *env);
    seals.selfDestruct();
    EXPECT_EQ(entries(), (std::vector<std::string>{"BlockConfig.json", "HelperHealth.json", "README-UNLOCK.txt",
                                                   "Schedules.json", "StudyRoom.json"}));
    std::vector<std::vector<std::string>> calls;
    for (const auto& label : c.order) calls.push_back({"bootout", "gui/501/" + label});
    EXPECT_EQ(fakes.launchctl.calls(), calls);
    EXPECT_EQ(fakes.log.lines(),
              std::vector<std::string>{"[kelvane-helper] app bundle removed — releasing every seal and exiting"});
  }
}

}  // namespace
