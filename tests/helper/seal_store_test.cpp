// The seal store: served time on the manual clock (the cap, sleep, wall jumps, restarts), the
// liveness bounds, releases, the fail-open reading of damaged files, adoption of hard schedule
// windows and HardLockState.json.
#include "contracts/golden.h"
#include "seal_test_support.h"

namespace {

using namespace sealtest;
using helper::SealStore;

class SealStoreTest : public SealStoreFixture {};

TEST_F(SealStoreTest, ServedTimeCountsAwakeTimeCappedAtFiveSecondsATick) {
  putSeals({seal("s", kT0, kT0 + 2 * kHour)});
  start();
  struct Step {
    const char* what;
    std::int64_t wallMs;
    std::int64_t monoMs;
    double servedDelta;
    bool live;
  };
  const Step steps[] = {
      {"one second awake", 1'000, 1'000, 1'000, true},
      {"a tick held up for a minute", 60'000, 60'000, 5'000, true},
      {"the monotonic clock reads earlier", 1'000, -500, 0, true},
      {"an hour asleep", 3'600'000, 3'600'000, 5'000, true},
      // The wall end passed during sleep: the seal ends though it served far less than its length.
      {"another hour asleep", 3'600'000, 3'600'000, 5'000, false},
  };
  double servedBefore = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    fakes_.clock.jumpWallMs(s.wallMs);
    fakes_.clock.setContinuousMs(
        static_cast<std::uint64_t>(static_cast<std::int64_t>(fakes_.clock.continuousMs()) + s.monoMs));
    store().tick();
    EXPECT_EQ(!store().liveSeals().empty(), s.live);
    if (!s.live) {
      EXPECT_EQ(verdict("s"), "over") << "a seal that is over keeps no bookkeeping";
      EXPECT_EQ(served("s"), -1);
      continue;
    }
    EXPECT_EQ(served("s") - servedBefore, s.servedDelta);
    servedBefore = served("s");
  }
  // Sleep moves both clocks together: it is never taken for a wall-clock jump.
  for (const auto& line : fakes_.log.lines()) EXPECT_EQ(line.find("jumped"), std::string::npos) << line;
  EXPECT_EQ(state()["rebaseMs"], json::Value::object());
}

// A clock set either way by more than a second moves the wall times of the seals enforced so
// far: their end, their age bound and their future bound; only a move of more than five minutes
// is logged. A seal not live before the move (here "later", stamped an hour ahead) is judged on
// its own stamps.
TEST_F(SealStoreTest, WallMovesBeyondASecondRebaseTheEnforcedSeals) {
  struct Case {
    std::int64_t jumpMs;
    double rebase;  // -1: no entry
  };
  const Case cases[] = {
      {1'000, -1},
      {1'001, 1'001},
      {300'000, 300'000},
      {300'001, 300'001},
      {90'000'000, 90'000'000},    // a day later: its age bound moved with the clock
      {-1'000, -1},
      {-300'000, -300'000},
      {-600'000, -600'000},        // not taken for a seal stamped ahead of the clock
      {-90'000'000, -90'000'000},  // back a day
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.jumpMs);
    fakes_.log.clear();
    fs::remove(at("HardLockState.json"));
    putSeals({seal("s", kT0, kT0 + kHour), seal("later", kT0 + kHour, kT0 + 2 * kHour)});
    start();
    tickAfter(1'000);
    ASSERT_EQ(ids(store().liveSeals()), std::vector<std::string>{"s"});
    fakes_.clock.jumpWallMs(c.jumpMs);
    tickAfter(1'000);
    EXPECT_EQ(rebase("s"), c.rebase);
    EXPECT_EQ(rebase("later"), -1);
    EXPECT_EQ(ids(store().liveSeals()), std::vector<std::string>{"s"});
    // Served time runs on whatever the wall clock does.
    EXPECT_EQ(served("s"), 2'000);
    char line[96];
    std::snprintf(line, sizeof line, "wall clock jumped %s %lldms — rebasing seals", c.jumpMs > 0 ? "forward" : "back",
                  static_cast<long long>(c.jumpMs > 0 ? c.jumpMs : -c.jumpMs));
    EXPECT_EQ(logged(line), std::abs(c.jumpMs) > 300'000 ? 1u : 0u);
    fakes_.clock.setWallMs(static_cast<std::int64_t>(kT0));
  }
}

// Whatever the clock is made to do, a seal this helper enforces lasts as long in real time as it
// would have with the clock left alone: awake it ends on serving its length, and across sleep it
// ends once real time since its start passes its length, not before and not long after.
TEST_F(SealStoreTest, NoSequenceOfClockChangesMovesAnEnforcedSealsEnd) {
  constexpr double kLength = 30 * kMinute;
  constexpr std::int64_t kDay = 86'400'000;
  auto repeat = [](std::vector<std::int64_t> moves, int times) {
    std::vector<std::int64_t> out;
    for (int i = 0; i < times; ++i) out.insert(out.end(), moves.begin(), moves.end());
    return out;
  };
  struct Case {
    const char* what;
    std::vector<std::int64_t> moves;  // one wall-clock move before each one-second tick
    bool sleeps;                      // the rest of the seal passes asleep, else awake
  };
  const Case cases[] = {
      {"back a little over five minutes, forward a little under", repeat({-301'000, 299'000}, 8), false},
      {"the same, then asleep", repeat({-301'000, 299'000}, 8), true},
      {"forward a little under five minutes, back a little over", repeat({299'000, -301'000}, 8), true},
      {"three hours back, then a few minutes forward", {-3 * 3'600'000, 240'000}, false},
      {"three hours back, a few minutes forward, then asleep", {-3 * 3'600'000, 240'000}, true},
      {"small moves forward only", repeat({250'000}, 6), false},
      {"moves under a second forward", repeat({900}, 200), false},
      {"moves under a second back, then asleep", repeat({-900}, 200), true},
      {"a day back and forth", {-kDay, kDay, -kDay, kDay}, false},
      {"a day forward and back, then asleep", {kDay, -kDay}, true},
  };
  // One case; a failed assertion ends that case only.
  auto run = [&](const Case& c) {
    fakes_.clock.setWallMs(static_cast<std::int64_t>(kT0));
    fs::remove(at("HardLockState.json"));
    putSeals({seal("s", kT0, kT0 + kLength)});
    start();
    const double startMono = fakes_.clock.continuousMs();
    const auto elapsed = [&] { return fakes_.clock.continuousMs() - startMono; };
    tickAfter(1'000);
    ASSERT_EQ(ids(store().liveSeals()), std::vector<std::string>{"s"});
    for (std::int64_t move : c.moves) {
      fakes_.clock.jumpWallMs(move);
      tickAfter(1'000);
      ASSERT_EQ(store().sealApps(), std::set<std::string>{"com.example.Chat"}) << "after " << elapsed() << " ms";
    }
    if (c.sleeps) {
      // Asleep, one capped step a tick: only the real end can end the seal.
      fakes_.clock.advanceMs(static_cast<std::int64_t>(kLength - 2'000 - elapsed()));
      store().tick();
      EXPECT_EQ(ids(store().liveSeals()), std::vector<std::string>{"s"}) << "two seconds before its end";
      fakes_.clock.advanceMs(4'000);
      store().tick();
      EXPECT_TRUE(store().liveSeals().empty()) << "two seconds after its end";
      EXPECT_LT(served("s"), kLength / 2);
    } else {
      // Awake, served and real time run together: the seal ends the moment both reach its length.
      while (elapsed() < kLength + 10'000) {
        tickAfter(1'000);
        const bool live = !store().liveSeals().empty();
        if (live != (elapsed() < kLength)) {
          ADD_FAILURE() << (live ? "still live" : "ended") << " after " << elapsed() << " ms";
          break;
        }
      }
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    run(c);
    store_.reset();
  }
}

// Back a day, then forward two: the seal is enforced throughout and ends on serving its length.
TEST_F(SealStoreTest, ASealLiveAcrossClockChangesEndsOnServedTime) {
  putSeals({seal("s", kT0, kT0 + 10 * kMinute)});
  start();
  tickAfter(5'000);
  fakes_.clock.jumpWallMs(-24 * static_cast<std::int64_t>(kHour));
  for (int i = 0; i < 60; ++i) {
    tickAfter(5'000);
    ASSERT_EQ(store().sealApps(), std::set<std::string>{"com.example.Chat"}) << i;
  }
  fakes_.clock.jumpWallMs(48 * static_cast<std::int64_t>(kHour));
  int ticks = 0;
  while (!store().sealApps().empty() && ticks < 1'000) {
    tickAfter(5'000);
    ++ticks;
  }
  EXPECT_EQ(5'000 * (1 + 60 + ticks), 10 * kMinute) << "it ended on serving its ten minutes";
  EXPECT_EQ(verdict("s"), "over");

  // A seal met for the first time after the clock change keeps the plain bounds: stamped more
  // than five minutes ahead of the clock, it is not live.
  putSeals({seal("new", wall() + 10 * kMinute, wall() + kHour)});
  tickAfter(1'000);
  EXPECT_TRUE(store().liveSeals().empty());
}

TEST_F(SealStoreTest, AForwardJumpIsLoggedEvenWithNoSealLive) {
  start();
  fakes_.clock.jumpWallMs(400'000);
  tickAfter(1'000);
  EXPECT_EQ(logged("wall clock jumped forward 400000ms — rebasing seals"), 1u);
  EXPECT_EQ(state()["rebaseMs"], json::Value::object());
}

TEST_F(SealStoreTest, SettingTheClockBackDoesNotKeepASealPastItsLength) {
  putSeals({seal("s", kT0, kT0 + kHour)});
  start();
  tickAfter(5'000);
  fakes_.clock.jumpWallMs(-240'000);
  int ticks = 0;
  while (!store().liveSeals().empty() && ticks < 2'000) {
    tickAfter(5'000);
    ++ticks;
  }
  ASSERT_TRUE(store().liveSeals().empty());
  // It ended on serving its hour, four minutes before its wall end.
  EXPECT_EQ(verdict("s"), "over");
  EXPECT_EQ(wall(), kT0 + kHour - 240'000);
}

TEST_F(SealStoreTest, ARestartGoesOnFromTheStoredServedTimeAndServesNoDowntime) {
  putSeals({seal("s", kT0, kT0 + 12 * kHour)});
  start();
  tickAfter(1'000);
  tickAfter(1'000);
  ASSERT_EQ(served("s"), 2'000);
  // The helper is down for an hour, then starts again.
  store_.reset();
  fakes_.clock.advanceMs(static_cast<std::int64_t>(kHour));
  start();
  tickAfter(1'000);
  EXPECT_EQ(served("s"), 3'000) << "the downtime is not served";
  EXPECT_EQ(fakes_.log.lines().size(), 0u) << "no wall jump is seen across a restart";

  // Stored served time close to the seal's length: it ends on serving the rest, long before its
  // wall end.
  store_.reset();
  put("HardLockState.json", R"({"served":{"s":43198000}})");
  start();
  tickAfter(1'000);
  EXPECT_EQ(ids(store().liveSeals()), std::vector<std::string>{"s"});
  tickAfter(1'000);
  EXPECT_TRUE(store().liveSeals().empty());

  // A state file with keys of the wrong kind takes the defaults for those keys.
  store_.reset();
  put("HardLockState.json", R"({"served":{"s":"43198000"},"unlockedAtMs":"x"})");
  start();
  tickAfter(1'000);
  EXPECT_EQ(served("s"), 1'000);
  EXPECT_EQ(state()["unlockedAtMs"], 0.0);
  // One that cannot be read at all never resets served time: the seals are held as the verdicts
  // last published them.
  tickAfter(60'000);
  const std::string published = verdict("s");
  ASSERT_EQ(published.rfind("held ", 0), 0u) << published;
  const double left = store().verdicts().at("s").remainingMs;
  store_.reset();
  put("HardLockState.json", "not json");
  fakes_.clock.advanceMs(2'000);
  start();
  EXPECT_EQ(logged("hard-lock state unreadable — holding seals as last published"), 1u);
  tickAfter(1'000);
  EXPECT_EQ(ids(store().liveSeals()), std::vector<std::string>{"s"});
  EXPECT_NEAR(served("s"), 12 * kHour - left + 3'000, 1'000.0);
}

TEST_F(SealStoreTest, LivenessAndSuspensionBounds) {
  // W is the wall time of the tick; every seal is judged on its own.
  const double W = kT0 + 1'000;
  struct Case {
    const char* what;
    Seal s;
    double unlockedAt;
    std::vector<std::string> unlockedSeals;
    bool live;
    bool enforced;
  };
  const Case cases[] = {
      {"twelve hours and a second long", seal("s", W - 1, W - 1 + 43'201'000), 0, {}, true, true},
      {"a millisecond longer", seal("s", W - 1, W - 1 + 43'201'001), 0, {}, false, false},
      {"no length", seal("s", W - 1, W - 1), 0, {}, false, false},
      {"ended", seal("s", W - kHour, W), 0, {}, false, false},
      {"stamped five minutes ahead", seal("s", W + 300'000, W + kHour), 0, {}, true, true},
      {"stamped a millisecond further", seal("s", W + 300'001, W + kHour), 0, {}, false, false},
      {"suspended for thirty minutes",
       seal("s", W - 1, W + kHour, {"com.example.Chat"}, {"Chat.Example"}, W + 1'800'000), 0, {}, true, false},
      {"suspended a millisecond longer",
       seal("s", W - 1, W + kHour, {"com.example.Chat"}, {"Chat.Example"}, W + 1'800'001), 0, {}, true, true},
      {"suspension ending now", seal("s", W - 1, W + kHour, {"com.example.Chat"}, {"Chat.Example"}, W), 0, {}, true, true},
      {"released by the last manual unlock", seal("s", W - 10, W + kHour), W - 5, {"x", "s"}, false, false},
      // A file of an older helper that kept the unlock as a cut-off only: read into ids once.
      {"sealed before an older helper's unlock", seal("s", W - 10, W + kHour), W - 5, {"<none>"}, false, false},
      // Stamped before the unlock by a clock set back, but not among the seals it released.
      {"sealed before the last unlock, written after it", seal("s", W - 10, W + kHour), W - 5, {"x"}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fakes_.clock.setWallMs(static_cast<std::int64_t>(kT0));
    putSeals({c.s});
    json::Value helperState{{"unlockedAtMs", c.unlockedAt}, {"unlockedSeals", c.unlockedSeals}};
    if (c.unlockedSeals == std::vector<std::string>{"<none>"}) helperState.erase("unlockedSeals");
    put("HardLockState.json", helperState.dump());
    start();
    tickAfter(1'000);
    ASSERT_EQ(wall(), W);
    EXPECT_EQ(store().liveSeals().size(), c.live ? 1u : 0u);
    EXPECT_EQ(store().sealApps(), c.enforced ? std::set<std::string>{"com.example.Chat"} : std::set<std::string>{});
    EXPECT_EQ(store().sealDomains(), c.enforced ? StringList{"chat.example"} : StringList{});
  }
}

TEST_F(SealStoreTest, AppsKeepTheirCaseAndDomainsAreLowerCasedInSealOrder) {
  putSeals({seal("a", kT0, kT0 + kHour, {"com.Example.Chat", "com.example.chat"}, {"B.Example", "a.example"}),
            seal("b", kT0, kT0 + kHour, {"com.Example.Chat"}, {"b.example"})});
  start();
  tickAfter(1'000);
  EXPECT_EQ(store().sealApps(), (std::set<std::string>{"com.Example.Chat", "com.example.chat"}));
  EXPECT_EQ(store().sealDomains(), (StringList{"b.example", "a.example", "b.example"}));
}

TEST_F(SealStoreTest, TheFirstSealOfAnIdWinsAndHardLocksWinOverAdopted) {
  putSeals({seal("x", kT0, kT0 + kHour, {"first"}), seal("x", kT0, kT0 + kHour, {"second"})});
  putAdopted({seal("x", kT0, kT0 + kHour, {"adopted"}), seal("y", kT0, kT0 + kHour, {"other"})});
  start();
  tickAfter(1'000);
  EXPECT_EQ(store().sealApps(), (std::set<std::string>{"first", "other"}));
}

TEST_F(SealStoreTest, ReleasedIdsAndTheCutOffDropSealsAndTheirAdoptedEntries) {
  const double W = kT0 + 1'000;
  auto hardLocks = std::vector<Seal>{seal("a", W - 10 * kMinute, W + kHour), seal("b", W - 5 * kMinute, W + kHour)};
  putAdopted({seal("occ-1", W - kMinute, W + kHour), seal("occ-2", W - 2 * kMinute, W + kHour)});
  // A cut-off of 0 releases nothing.
  putSeals(hardLocks, {}, 0.0);
  start();
  tickAfter(1'000);
  EXPECT_EQ(ids(store().liveSeals()), (std::vector<std::string>{"a", "b", "occ-1", "occ-2"}));

  putSeals(hardLocks, {{"a", W}, {"occ-1", W}});
  tickAfter(1'000);
  EXPECT_EQ(ids(store().liveSeals()), (std::vector<std::string>{"b", "occ-2"}));
  EXPECT_EQ(adoptedIds(), std::vector<std::string>{"occ-2"});
  EXPECT_EQ(logged("dropped adopted seal(s) released by the app"), 1u);
  // The released occurrence is never adopted again.
  store().adoptHardWindows({window("occ-1", W - kMinute, W + kHour)});
  EXPECT_EQ(adoptedIds(), std::vector<std::string>{"occ-2"});

  // Everything sealed at or before the cut-off goes: b exactly at it (not adopted, so nothing is
  // dropped from the adopted file), then occ-2 exactly at a later one.
  putSeals(hardLocks, {{"a", W}, {"occ-1", W}}, W - 5 * kMinute);
  tickAfter(1'000);
  EXPECT_EQ(ids(store().liveSeals()), std::vector<std::string>{"occ-2"});
  EXPECT_EQ(adoptedIds(), std::vector<std::string>{"occ-2"});
  EXPECT_EQ(logged("dropped adopted seal(s) released by the app"), 1u);
  putSeals(hardLocks, {}, W - 2 * kMinute);
  tickAfter(1'000);
  EXPECT_TRUE(store().liveSeals().empty());
  EXPECT_EQ(adoptedIds(), std::vector<std::string>{});
  EXPECT_EQ(logged("dropped adopted seal(s) released by the app"), 2u);
  EXPECT_TRUE(store().appReleaseState().ids.contains("occ-2"));
  // An older file's cut-off is read into ids once: a seal written afterwards and stamped before
  // it (the clock set back) is enforced.
  putSeals({seal("new", W - 3 * kMinute, W + kHour)}, {}, W - 2 * kMinute);
  tickAfter(1'000);
  EXPECT_EQ(ids(store().liveSeals()), std::vector<std::string>{"new"});
  // A file that lists its releases by id has its cut-off for older readers only.
  start();
  put("HardLocks.json", R"({"version":1,"locks":[{"instanceId":"n2","label":"F","kind":"manual","apps":["x"],)"
                        R"("domains":[],"sealedAtMs":)" + std::to_string(static_cast<std::int64_t>(W - 3 * kMinute)) +
                            R"(,"endsAtMs":)" + std::to_string(static_cast<std::int64_t>(W + kHour)) +
                            R"(}],"releasedAllBeforeMs":)" + std::to_string(static_cast<std::int64_t>(W)) +
                            R"(,"releasedById":true})");
  tickAfter(1'000);
  EXPECT_EQ(ids(store().liveSeals()), std::vector<std::string>{"n2"});
}

TEST_F(SealStoreTest, TheReleaseStateComesFromAReadableVersionOneFileOnly) {
  start();
  EXPECT_TRUE(store().appReleaseState().ids.empty());
  putSeals({}, {{"a", 1}, {"b", 2}}, 1'500.0);
  auto state = store().appReleaseState();
  EXPECT_EQ(state.ids, (std::set<std::string>{"a", "b"}));
  put("HardLocks.json", sealFileText({}, {{"a", 1}}, 1'500.0, 2));
  EXPECT_TRUE(store().appReleaseState().ids.empty());
  EXPECT_TRUE(has("HardLocks.json")) << "asking for the release state deletes nothing";
}

TEST_F(SealStoreTest, ADamagedSealFileIsDeletedAndNothingIsEnforcedThatTick) {
  const std::string damaged[] = {
      "not json",
      sealFileText({seal("s", kT0, kT0 + kHour)}, {}, std::nullopt, 2),
      R"({"version":1,"locks":[{"instanceId":"s"}]})",
      R"({"version":1,"version":1,"locks":[]})",
  };
  for (const auto& text : damaged) {
    SCOPED_TRACE(text);
    fakes_.log.clear();
    fs::remove(at("HardLockState.json"));
    put("HardLocks.json", text);
    putAdopted({seal("occ", kT0, kT0 + 12 * kHour)});
    start();
    tickAfter(1'000);
    EXPECT_FALSE(has("HardLocks.json"));
    EXPECT_EQ(logged("seal file unreadable — deleting it and failing OPEN"), 1u);
    EXPECT_TRUE(store().liveSeals().empty());
    EXPECT_TRUE(has("AdoptedLocks.json"));
    // From the next tick the adopted seals hold again.
    tickAfter(1'000);
    EXPECT_EQ(ids(store().liveSeals()), std::vector<std::string>{"occ"});
  }

  fakes_.log.clear();
  putSeals({seal("s", kT0, kT0 + 12 * kHour)});
  put("AdoptedLocks.json", R"({"version":3,"locks":[]})");
  tickAfter(1'000);
  EXPECT_FALSE(has("AdoptedLocks.json"));
  EXPECT_EQ(logged("adopted seal file unreadable — deleting it"), 1u);
  EXPECT_EQ(ids(store().liveSeals()), std::vector<std::string>{"s"});
}

TEST_F(SealStoreTest, HardWindowsAreAdoptedOnceAsSchedulesAndEnforcedAtOnce) {
  start();
  const double W = wall();
  store().adoptHardWindows({window("w1", W - kMinute, W + 20 * kHour), window("w2", W - kMinute, W + kHour)});
  EXPECT_EQ(logged("adopted 2 hard schedule occurrence(s) as seals"), 1u);
  auto file = helper::decodeDocument<helper::SealFile>(read("AdoptedLocks.json"));
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->version, 1);
  EXPECT_FALSE(file->released.has_value());
  ASSERT_EQ(file->locks.size(), 2u);
  // Held at most twelve hours from the window's start.
  EXPECT_EQ(file->locks[0], (Seal{"w1", "Evening", "schedule", {"com.example.Game"}, {"Game.Example"}, W - kMinute,
                                  W - kMinute + 12 * kHour, std::nullopt, {}, {}, {}}));
  EXPECT_EQ(file->locks[1].endsAtMs, W + kHour);
  store().tick();
  EXPECT_EQ(ids(store().liveSeals()), (std::vector<std::string>{"w1", "w2"}));
  EXPECT_EQ(store().sealDomains(), (StringList{"game.example", "game.example"}));

  // Adopting nothing new leaves the file alone, and nothing is logged.
  const std::string before = read("AdoptedLocks.json");
  store().adoptHardWindows({window("w1", W - kMinute, W + 20 * kHour)});
  store().adoptHardWindows({});
  EXPECT_EQ(read("AdoptedLocks.json"), before);
  EXPECT_EQ(fakes_.log.lines().size(), 1u);
}

TEST_F(SealStoreTest, AdoptionSkipsKnownReleasedAndCutOffWindows) {
  const double W = kT0;
  // Files of older programs: the helper's unlock and the desktop program's release of everything
  // kept as cut-offs only. Each is read into ids once, from the occurrences present then.
  put("HardLockState.json", "{\"unlockedAtMs\":" + std::to_string(static_cast<std::int64_t>(W - 30 * kMinute)) + "}");
  putSeals({seal("sealed", W - kMinute, W + kHour)}, {{"released", W}}, W - 20 * kMinute);
  const std::vector<helper::ScheduleWindow> present = {
      window("sealed", W - kMinute, W + kHour),        // already a hard lock of the desktop program
      window("released", W - kMinute, W + kHour),      // released by it
      window("cut", W - 20 * kMinute, W + kHour),      // began at the cut-off
      window("unlocked", W - 30 * kMinute, W + kHour),  // began at the last manual unlock
      window("new", W - 20 * kMinute + 1, W + kHour),
  };
  put("Schedules.json", scheduleFileText(present));
  start();
  store().adoptHardWindows(present);
  EXPECT_EQ(adoptedIds(), std::vector<std::string>{"new"});
  EXPECT_EQ(logged("adopted 1 hard schedule occurrence(s) as seals"), 1u);
  // Written after that (the clock set back), an occurrence stamped before either cut-off is
  // adopted: nothing compares a stamp with them any more.
  store().adoptHardWindows({window("late", W - 40 * kMinute, W + kHour)});
  EXPECT_EQ(adoptedIds(), (std::vector<std::string>{"new", "late"}));
}

// An adopted seal leaves AdoptedLocks.json only once the helper is done with it (over by its
// verdict, or released by an unlock), however long ago its end is by the wall clock, and only
// when something new is adopted.
TEST_F(SealStoreTest, OldAdoptedEntriesArePrunedOnlyWhenSomethingNewIsAdopted) {
  const double W = kT0;
  putAdopted({seal("done", W - 2 * kHour, W + kHour), seal("moved", W - kHour, W + kHour),
              seal("unlocked", W - kHour, W + kHour), seal("ahead", W + 30 * kHour, W + 32 * kHour)});
  put("HardLockState.json", json::Value{{"served", {{"done", 3 * kHour}}}, {"unlockedSeals", {"unlocked"}}}.dump());
  start();
  tickAfter(1'000);
  // The clock moved ahead three days: "moved" is held on its own clock, whatever its wall end says.
  fakes_.clock.jumpWallMs(72 * static_cast<std::int64_t>(kHour));
  tickAfter(1'000);
  EXPECT_EQ(ids(store().liveSeals()), std::vector<std::string>{"moved"});
  EXPECT_EQ(verdict("done"), "over");
  const std::string before = read("AdoptedLocks.json");
  store().adoptHardWindows({window("done", W - kMinute, W + kHour)});
  EXPECT_EQ(read("AdoptedLocks.json"), before) << "nothing new: the file is left alone";
  store().adoptHardWindows({window("new", wall() - kMinute, wall() + kHour)});
  // "ahead", first met after the jump, is judged on its stamps: a day old, it is over.
  EXPECT_EQ(adoptedIds(), (std::vector<std::string>{"moved", "new"}));
}

// The bookkeeping outlives the files: a seal that leaves HardLocks.json for a while and comes back
// (the desktop program writing the same seal again) keeps its served time and its rebase, so a
// later clock jump does not end it.
TEST_F(SealStoreTest, BookkeepingIsKeptForTheHelpersLifetime) {
  putSeals({seal("a", kT0, kT0 + kHour), seal("b", kT0, kT0 + kHour)});
  start();
  tickAfter(1'000);
  fakes_.clock.jumpWallMs(2 * static_cast<std::int64_t>(kHour));
  tickAfter(1'000);
  ASSERT_EQ(rebase("a"), 2 * kHour);
  putSeals({seal("b", kT0, kT0 + kHour)});
  tickAfter(1'000);
  fs::remove(at("HardLocks.json"));
  tickAfter(1'000);
  EXPECT_EQ(served("a"), 2'000);
  EXPECT_EQ(rebase("a"), 2 * kHour);
  EXPECT_EQ(served("b"), 3'000);

  putSeals({seal("a", kT0, kT0 + kHour), seal("b", kT0, kT0 + kHour)});
  tickAfter(1'000);
  EXPECT_EQ(served("a"), 3'000);
  EXPECT_EQ(ids(store().liveSeals()), (std::vector<std::string>{"a", "b"}));
}

// A clock changed while no helper ran is found at the next start from the last tick kept in the
// state file: within one boot the time stopped counts and the rest of the change is a move; across
// a restart of the machine (or without a boot identity to compare) the downtime counts nothing,
// so the seal goes on from where it was. A move too small to rebase before the stop adds up with
// the one made meanwhile.
TEST_F(SealStoreTest, AClockChangedWhileStoppedIsRebasedAtStart) {
  struct Case {
    std::int64_t beforeStopMs;  // a move seen at a tick before the stop
    std::int64_t jumpMs;        // the move made while stopped
    bool reboot;
    double rebase;  // -1: no entry
  };
  const Case cases[] = {
      {0, 2 * static_cast<std::int64_t>(kHour), false, 2 * kHour},
      {0, -24 * static_cast<std::int64_t>(kHour), false, -24 * kHour},
      {0, 4 * 60'000, false, 4 * 60'000},
      {0, 600, false, -1},
      {600, 600, false, 1'200},
      {-700, 600, false, -1},
      // Across a restart of the machine the minute stopped is taken as a move too.
      {0, 2 * static_cast<std::int64_t>(kHour), true, 2 * kHour + 60'000},
      {0, -24 * static_cast<std::int64_t>(kHour), true, -24 * kHour + 60'000},
      {0, 0, true, 60'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.beforeStopMs << " then " << c.jumpMs << (c.reboot ? " reboot" : ""));
    fakes_.log.clear();
    fakes_.clock.setWallMs(static_cast<std::int64_t>(kT0));
    fakes_.clock.setBootSession("boot-1");
    fs::remove(at("HardLockState.json"));
    putSeals({seal("s", kT0, kT0 + kHour)});
    start();
    tickAfter(1'000);
    ASSERT_EQ(ids(store().liveSeals()), std::vector<std::string>{"s"});
    fakes_.clock.jumpWallMs(c.beforeStopMs);
    tickAfter(1'000);
    store_.reset();
    fakes_.clock.advanceMs(60'000);
    fakes_.clock.jumpWallMs(c.jumpMs);
    if (c.reboot) {
      fakes_.clock.setBootSession("boot-2");
      fakes_.clock.setContinuousMs(5'000);
    }
    start();
    tickAfter(1'000);
    EXPECT_EQ(ids(store().liveSeals()), std::vector<std::string>{"s"});
    EXPECT_EQ(rebase("s"), c.rebase);
    EXPECT_EQ(served("s"), 3'000) << "the downtime is not served";
    EXPECT_EQ(logged("wall clock moved forward 7200000ms while stopped — rebasing seals"),
              !c.reboot && c.jumpMs == 2 * static_cast<std::int64_t>(kHour) ? 1u : 0u);
  }
  // Without a boot identity nothing can be compared: the downtime counts nothing either.
  fakes_.clock.setWallMs(static_cast<std::int64_t>(kT0));
  fakes_.clock.setBootSession(std::nullopt);
  fs::remove(at("HardLockState.json"));
  start();
  tickAfter(1'000);
  store_.reset();
  fakes_.clock.jumpWallMs(2 * static_cast<std::int64_t>(kHour));
  start();
  tickAfter(1'000);
  EXPECT_EQ(ids(store().liveSeals()), std::vector<std::string>{"s"});
  EXPECT_EQ(state()["lastTick"]["bootSession"], nullptr);

  // A seal never enforced is judged on its stamps after a restart of the machine: stamped a day
  // ahead, it is not live.
  fakes_.clock.setBootSession("boot-3");
  fs::remove(at("HardLockState.json"));
  putSeals({seal("ahead", wall() + 24 * kHour, wall() + 25 * kHour)});
  start();
  tickAfter(1'000);
  EXPECT_TRUE(store().liveSeals().empty());
}

// HardLockState.json as the desktop program reads it: the examples in the contract folder are
// this writer's bytes.
TEST_F(SealStoreTest, StateFileContractExamples) {
  // Wall time with a fraction, as the helper keeps it.
  fakes_.clock.setWallNs(1'800'000'000'000'250'000);
  putSeals({seal("manual-1", kT0, kT0 + kHour), seal("run-2", kT0 - kHour, kT0 - kMinute)});
  start();
  tickAfter(1'000);
  fakes_.clock.jumpWallMs(600'000);
  tickAfter(1'000);
  put("UNLOCK", "");
  for (int i = 0; i < 120; ++i) tickAfter(1'000);
  contracts::expect_golden("HardLockState.pending.json", read("HardLockState.json"));
  EXPECT_EQ(state()["unlockRemainingMs"], 480'000.0);

  for (int i = 0; i < 480; ++i) tickAfter(1'000);
  ASSERT_FALSE(has("UNLOCK"));
  tickAfter(1'000);
  contracts::expect_golden("HardLockState.unlocked.json", read("HardLockState.json"));
  EXPECT_EQ(state()["unlockRemainingMs"], nullptr);
  EXPECT_EQ(state()["unlockedAtMs"], wall() - 1'000);
}

// An idle store does not rewrite its state every second: only on a change, once a minute, when the
// wall clock moved against the monotonic one, or when the file went away.
TEST_F(SealStoreTest, AnIdleStateIsRewrittenOnlyWhenItMatters) {
  start();
  tickAfter(1'000);
  const auto updated = [&] { return state()["updatedAtMs"].get<double>(); };
  const double first = updated();
  for (int i = 0; i < 30; ++i) tickAfter(1'000);
  EXPECT_EQ(updated(), first) << "nothing changed";

  fakes_.clock.jumpWallMs(3'600'000);
  tickAfter(1'000);
  EXPECT_EQ(updated(), wall()) << "a clock change is recorded at once";
  const double moved = updated();
  fs::remove(at("HardLockState.json"));
  tickAfter(1'000);
  EXPECT_EQ(updated(), wall()) << "a removed file is written again";

  const double rewritten = updated();
  EXPECT_GT(rewritten, moved);
  for (int i = 0; i < 120; ++i) tickAfter(1'000);
  EXPECT_EQ(updated(), rewritten) << "an idle state is never rewritten for the time alone";

  putSeals({seal("s", wall() - 1'000, wall() + kHour)});
  tickAfter(1'000);
  EXPECT_EQ(updated(), wall());
  tickAfter(1'000);
  EXPECT_EQ(updated(), wall()) << "served time of a live seal is kept every tick";
  EXPECT_EQ(state()["served"]["s"], 2'000.0);
}

TEST_F(SealStoreTest, StateFileKeysWhenIdle) {
  start();
  json::Value s = state();
  ASSERT_TRUE(s.is_object());
  EXPECT_EQ(s["version"], 1);
  EXPECT_EQ(s["updatedAtMs"], kT0);
  EXPECT_EQ(s["boots"], json::Value::array({kT0}));
  EXPECT_EQ(s["unlockServedMs"], 0.0);
  EXPECT_EQ(s["unlockStartedAtMs"], nullptr);
  EXPECT_EQ(s["unlockRemainingMs"], nullptr);
  EXPECT_EQ(s["sealsDisabledUntilMs"], 0.0);
  EXPECT_EQ(s["unlockedAtMs"], 0.0);
  EXPECT_EQ(s["unlockedSeals"], json::Value::array());
  EXPECT_EQ(s["sealsDisabledRemainingMs"], 0.0);
  EXPECT_EQ(s["pauses"], json::Value::object());
  EXPECT_EQ(s["lastTick"], (json::Value{{"bootSession", "boot-1"},
                                        {"wallMs", kT0},
                                        {"continuousMs", 1'000'000.0},
                                        {"unrebasedMs", 0.0},
                                        {"enforcedSeals", json::Value::array()}}));
  EXPECT_FALSE(has("HardLockState.json.tmp"));
}

}  // namespace

// Fifty thousand seals served one batch after another: each record goes once its seal is over and
// the desktop program has taken it out, so the state stays the size of the bounded id lists.
TEST_F(SealStoreTest, FiftyThousandSealsServedKeepTheStateFlat) {
  start();
  std::size_t sizeAfterCap = 0;
  int next = 0;
  for (int round = 0; round < 200; ++round) {
    std::vector<Seal> batch;
    for (int i = 0; i < 250; ++i) {
      const std::string n = std::to_string(100'000 + next++);  // ids of one length
      const std::string id = "seal-" + n;
      batch.push_back(seal(id, wall() - 1'000, wall() + 1'500));
    }
    putSeals(batch);
    tickAfter(1'000);
    ASSERT_EQ(store().liveSeals().size(), 250u) << round;
    tickAfter(1'000);
    ASSERT_TRUE(store().liveSeals().empty()) << round;
    ASSERT_EQ(verdict(batch.front().instanceId), "over");
    // The desktop program takes them out once it has read the verdict.
    std::map<std::string, double> ended;
    for (const auto& s : batch) ended[s.instanceId] = wall();
    helper::SealFile file;
    file.version = 1;
    file.ended = ended;
    put("HardLocks.json", helper::encodeDocument(file).value());
    tickAfter(1'000);
    ASSERT_EQ(store().verdicts().size(), 0u);
    if (round == 10) sizeAfterCap = fs::file_size(at("HardLockState.json"));
  }
  ASSERT_EQ(next, 50'000);
  const auto size = fs::file_size(at("HardLockState.json"));
  EXPECT_LE(size, sizeAfterCap + 1'000) << "flat once the ended ids reached their cap";
  EXPECT_LT(size, 200'000u);
  EXPECT_EQ(state()["served"], json::Value::object());
  EXPECT_EQ(state()["endedSeals"].size(), helper::SealStore::kMaxEndedSeals);
  EXPECT_LT(fs::file_size(at("HardLockVerdicts.json")), 200u);
}
