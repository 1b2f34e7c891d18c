// Hard locks, the manual unlock and schedule windows written by the desktop program's own
// writers, enforced by the real helper with no block configuration at all: a seal survives a
// helper restart and a wall-clock jump, the manual unlock ends it, a schedule window blocks on its
// own.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>

#include "blocking/hardlock.h"
#include "blocking/schedules.h"
#include "helper_e2e_support.h"

namespace {

using e2e::eventually;
using e2e::HelperE2E;
using namespace std::chrono_literals;

hardlock::HardLock seal(double now, double lengthMs) {
  hardlock::HardLock lock;
  lock.instanceId = "manual-1";
  lock.label = "Deep work";
  lock.kind = "manual";
  lock.apps = {"com.example.blocked"};
  lock.domains = {"blocked.test"};
  lock.sealedAtMs = now;
  lock.endsAtMs = now + lengthMs;
  return lock;
}

TEST_F(HelperE2E, AHardLockKeepsBlockingAcrossARestartAndAWallClockJump) {
  ASSERT_TRUE(std::filesystem::exists(kFakeTimeLibrary)) << "libfaketime is needed (tools/setup-deps.sh)";
  makeApp("Blocked.app", "com.example.blocked");
  const double now = platform::systemClock().wallMsWhole();
  ASSERT_TRUE(hardlock::set_hard_locks({seal(now, 3'600'000)}).has_value());
  ASSERT_FALSE(std::filesystem::exists(support() / "BlockConfig.json"));

  startHelper(true);
  const pid_t first = startApp("com.example.blocked");
  EXPECT_TRUE(eventually([&] { return !alive(first); }));
  // The count is written just after the kill: stopping the helper in between would lose it.
  EXPECT_TRUE(eventually([&] { return appCount("com.example.blocked") == 1; }));

  stopHelper();
  startHelper(true);
  const pid_t second = startApp("com.example.blocked");
  EXPECT_TRUE(eventually([&] { return !alive(second); })) << "after a restart";

  // Two hours later by the wall clock, past the seal's end on the wall: it has not served its hour.
  jumpWallClock("+2h");
  ASSERT_TRUE(eventually([&] { return health().value("updatedAtMs", 0.0) > now + 7'000'000; }));
  ASSERT_TRUE(heartbeats(1));
  const pid_t third = startApp("com.example.blocked");
  EXPECT_TRUE(eventually([&] { return !alive(third); })) << "after the wall clock jumped";
  // Counted across both runs.
  EXPECT_TRUE(eventually([&] { return appCount("com.example.blocked") == 3; })) << appCount("com.example.blocked");
}

// A helper with a movable wall clock enforcing one seal of `lengthMs` from now on Blocked.app,
// seen killing it once. Returns the seal's start.
class SealedHelper : public HelperE2E {
 protected:
  double startSealed(double lengthMs) {
    EXPECT_TRUE(std::filesystem::exists(kFakeTimeLibrary)) << "libfaketime is needed (tools/setup-deps.sh)";
    makeApp("Blocked.app", "com.example.blocked");
    const double now = platform::systemClock().wallMsWhole();
    EXPECT_TRUE(hardlock::set_hard_locks({seal(now, lengthMs)}).has_value());
    startHelper(true);
    const pid_t first = startApp("com.example.blocked");
    EXPECT_TRUE(eventually([&] { return !alive(first); }));
    return now;
  }
};

// The desktop program's seal file is briefly gone (rewritten, or deleted by hand) after the clock
// was set forward: the seal comes back with its served time and its rebase, and stays enforced.
TEST_F(SealedHelper, ASealThatLeavesAndComesBackKeepsItsRebase) {
  const double now = startSealed(3'600'000);

  jumpWallClock("+2h");
  ASSERT_TRUE(eventually([&] { return health().value("updatedAtMs", 0.0) > now + 7'000'000; }));
  ASSERT_TRUE(heartbeats(1));
  const std::string bytes = e2e::slurp(support() / "HardLocks.json");
  std::filesystem::remove(support() / "HardLocks.json");
  ASSERT_TRUE(heartbeats(2));
  std::ofstream(support() / "HardLocks.tmp", std::ios::binary) << bytes;
  std::filesystem::rename(support() / "HardLocks.tmp", support() / "HardLocks.json");
  ASSERT_TRUE(heartbeats(1));
  const pid_t second = startApp("com.example.blocked");
  EXPECT_TRUE(eventually([&] { return !alive(second); })) << "the seal came back without its rebase";
  EXPECT_GT(fileJson("HardLockState.json")["rebaseMs"].value("manual-1", 0.0), 7'000'000);
}

// The clock set back a day and then forward two during a short seal: it is enforced throughout and
// ends once it has served its length.
TEST_F(SealedHelper, ASealHoldsAcrossClockChangesAndEndsOnServedTime) {
  constexpr double kLengthMs = 25'000;
  const double now = startSealed(kLengthMs);

  jumpWallClock("-1d");
  ASSERT_TRUE(eventually([&] { return health().value("updatedAtMs", now) < now - 80'000'000; }));
  ASSERT_TRUE(heartbeats(1));
  const pid_t back = startApp("com.example.blocked");
  EXPECT_TRUE(eventually([&] { return !alive(back); })) << "a day back";

  jumpWallClock("+1d");
  ASSERT_TRUE(eventually([&] { return health().value("updatedAtMs", 0.0) > now + 80'000'000; }));
  ASSERT_TRUE(heartbeats(1));
  const pid_t forward = startApp("com.example.blocked");
  EXPECT_TRUE(eventually([&] { return !alive(forward); })) << "a day forward";

  // Served time runs on: once it reaches the seal's length, the helper gives the seal over.
  ASSERT_TRUE(eventually(
      [&] {
        const json::Value seals = fileJson("HardLockVerdicts.json").value("seals", json::Value::object());
        return seals.contains("manual-1") && seals["manual-1"].value("held", true) == false;
      },
      std::chrono::seconds(40)));
  ASSERT_TRUE(heartbeats(1));
  const pid_t after = startApp("com.example.blocked");
  ASSERT_TRUE(heartbeats(2));
  EXPECT_TRUE(alive(after)) << "the seal outlived its served length";
}

// The clock set back a little over five minutes and forward a little under, again and again, as
// someone wanting out of a hard lock would: the seal stays enforced and its end has moved with
// the clock's net change only.
TEST_F(SealedHelper, BackAndForthClockChangesDoNotWearASealDown) {
  startSealed(600'000);
  int offsetSeconds = 0;
  for (int round = 0; round < 2; ++round) {
    for (int move : {-301, 299}) {
      offsetSeconds += move;
      jumpWallClock((offsetSeconds >= 0 ? "+" : "") + std::to_string(offsetSeconds));
      // The helper's heartbeat shows the moved clock.
      ASSERT_TRUE(eventually([&] {
        const double expected = platform::systemClock().wallMsWhole() + offsetSeconds * 1000.0;
        return std::abs(health().value("updatedAtMs", 0.0) - expected) < 2'500;
      })) << offsetSeconds;
    }
  }
  ASSERT_TRUE(heartbeats(1));
  const pid_t app = startApp("com.example.blocked");
  EXPECT_TRUE(eventually([&] { return !alive(app); })) << "the seal wore down";
  EXPECT_NEAR(fileJson("HardLockState.json")["rebaseMs"].value("manual-1", 0.0), offsetSeconds * 1000.0, 1'500);
}

// The clock moved while no helper ran (the same boot): the next helper finds the change from the
// last tick it recorded and the seal holds, forward and back.
TEST_F(SealedHelper, AClockMovedWhileTheHelperIsStoppedDoesNotEndASeal) {
  startSealed(3'600'000);
  ASSERT_TRUE(heartbeats(1));

  for (const char* offset : {"+2h", "-1d"}) {
    SCOPED_TRACE(offset);
    stopHelper();
    jumpWallClock(offset);
    startHelper(true);
    const pid_t app = startApp("com.example.blocked");
    EXPECT_TRUE(eventually([&] { return !alive(app); }));
    ASSERT_TRUE(heartbeats(1));
  }
  EXPECT_NE(helperLog().find("while stopped — rebasing seals"), std::string::npos);
}

// The desktop program's clock moved with the helper's: wall time is real time plus an offset; the
// continuous clock and the boot are the machine's.
class OffsetClock final : public platform::Clock {
 public:
  std::atomic<std::int64_t> offsetMs{0};
  std::int64_t wallNs() const override { return platform::systemClock().wallNs() + offsetMs.load() * 1'000'000; }
  std::uint64_t continuousNs() const override { return platform::systemClock().continuousNs(); }
  std::optional<std::string> bootSession() const override { return platform::systemClock().bootSession(); }
};

// The page's hard lock sent through the desktop program's set_hard_locks on every reconcile (here
// every 300 ms), on a wall clock that moves with the helper's.
class PageSendsSeals : public HelperE2E {
 protected:
  void TearDown() override {
    stop_ = true;
    if (ticks_.joinable()) ticks_.join();
    HelperE2E::TearDown();
  }
  void startTicks(hardlock::HardLock lock) {
    setLock(std::move(lock));
    ticks_ = std::thread([this] {
      while (!stop_) {
        hardlock::HardLock sent;
        {
          std::lock_guard guard(mutex_);
          sent = lock_;
        }
        [[maybe_unused]] auto ignored = hardlock::set_hard_locks({sent}, clock_);
        std::this_thread::sleep_for(300ms);
      }
    });
  }
  void setLock(hardlock::HardLock lock) {
    std::lock_guard guard(mutex_);
    lock_ = std::move(lock);
  }
  hardlock::HardLock lock() {
    std::lock_guard guard(mutex_);
    return lock_;
  }
  // Both programs' wall clocks moved by `seconds` more.
  void moveClocks(std::int64_t seconds) {
    offsetSeconds_ += seconds;
    clock_.offsetMs = offsetSeconds_ * 1'000;
    jumpWallClock((offsetSeconds_ >= 0 ? "+" : "") + std::to_string(offsetSeconds_));
  }
  double now() const { return clock_.wallMsWhole(); }

  OffsetClock clock_;

 private:
  std::mutex mutex_;
  hardlock::HardLock lock_;
  std::atomic<bool> stop_{false};
  std::thread ticks_;
  std::int64_t offsetSeconds_ = 0;
};

// A break set back a minute by the clock still ends after its length of elapsed time; the helper
// restarted with the clock 37 hours ahead finds the seal still in HardLocks.json and enforces it.
TEST_F(PageSendsSeals, ABreakAndARestartWithTheClockMovedRunOnElapsedTime) {
  ASSERT_TRUE(std::filesystem::exists(kFakeTimeLibrary)) << "libfaketime is needed (tools/setup-deps.sh)";
  makeApp("Blocked.app", "com.example.blocked");
  jumpWallClock("+0");
  startTicks(seal(now(), 12 * 3'600'000.0));
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(support() / "HardLocks.json"); }));
  startHelper(true);
  const pid_t first = startApp("com.example.blocked");
  EXPECT_TRUE(eventually([&] { return !alive(first); }));

  // A ten-second break: the page moves the end ten seconds later and suspends blocking until then.
  hardlock::HardLock paused = lock();
  paused.endsAtMs += 10'000;
  paused.suspendUntilMs = now() + 10'000;
  setLock(paused);
  const auto breakEnds = std::chrono::steady_clock::now() + 10s;
  ASSERT_TRUE(heartbeats(2));
  const pid_t during = startApp("com.example.blocked");
  ASSERT_TRUE(heartbeats(1));
  EXPECT_TRUE(alive(during)) << "the break suspends blocking";
  // The clock set back a minute: the page goes on sending the same break, which by the wall clock
  // would now last another minute.
  moveClocks(-60);
  std::this_thread::sleep_until(breakEnds + 2s);
  EXPECT_TRUE(eventually([&] { return !alive(during); })) << "the break outlasted its ten seconds";

  // The helper restarted with the clock 37 hours ahead, the page still sending the seal.
  stopHelper();
  moveClocks(37 * 3'600 + 60);
  ASSERT_TRUE(eventually([&] { return hardlock::read_seals().locks.size() == 1 && now() > lock().endsAtMs + 86'400'000; }));
  startHelper(true);
  ASSERT_TRUE(heartbeats(1));
  const pid_t later = startApp("com.example.blocked");
  EXPECT_TRUE(eventually([&] { return !alive(later); })) << "the seal did not survive the restart";
  EXPECT_EQ(hardlock::read_seals().locks.size(), 1u) << "the desktop program pruned a seal the helper still holds";
}

// A ten-second break with the clock set back a day five seconds in, the page sending the same break
// on every reconcile: one pause of ten seconds, then blocking again.
TEST_F(PageSendsSeals, ABreakWithADaysSetBackIsOnePauseOfItsLength) {
  ASSERT_TRUE(std::filesystem::exists(kFakeTimeLibrary)) << "libfaketime is needed (tools/setup-deps.sh)";
  makeApp("Blocked.app", "com.example.blocked");
  jumpWallClock("+0");
  startTicks(seal(now(), 3'600'000.0));
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(support() / "HardLocks.json"); }));
  startHelper(true);
  const pid_t first = startApp("com.example.blocked");
  EXPECT_TRUE(eventually([&] { return !alive(first); }));

  hardlock::HardLock paused = lock();
  paused.endsAtMs += 10'000;
  paused.suspendUntilMs = now() + 10'000;
  setLock(paused);
  const auto breakEnds = std::chrono::steady_clock::now() + 10s;
  ASSERT_TRUE(heartbeats(2));
  const pid_t during = startApp("com.example.blocked");
  moveClocks(-86'400);
  ASSERT_TRUE(heartbeats(1));
  EXPECT_TRUE(alive(during)) << "the break suspends blocking";
  std::this_thread::sleep_until(breakEnds + 2s);
  EXPECT_TRUE(eventually([&] { return !alive(during); })) << "the break outlasted its ten seconds";
  const pid_t later = startApp("com.example.blocked");
  EXPECT_TRUE(eventually([&] { return !alive(later); })) << "a second pause began";
}

// The helper stopped like a machine asleep across the seal's end, the clock set back a day
// meanwhile: once it runs again it gives the seal over, and the desktop program's view (what
// refuses a new manual hard lock and holds updates) releases it with it, not a sleep later.
TEST_F(PageSendsSeals, AfterASleepLikeStopTheViewReleasesTheSealWithTheHelper) {
  ASSERT_TRUE(std::filesystem::exists(kFakeTimeLibrary)) << "libfaketime is needed (tools/setup-deps.sh)";
  makeApp("Blocked.app", "com.example.blocked");
  jumpWallClock("+0");
  startTicks(seal(now(), 8'000));
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(support() / "HardLocks.json"); }));
  startHelper(true);
  const pid_t first = startApp("com.example.blocked");
  EXPECT_TRUE(eventually([&] { return !alive(first); }));
  EXPECT_EQ(hardlock::hard_lock_state(clock_).count, 1u);

  ::kill(helperPid(), SIGSTOP);
  moveClocks(-86'400);
  std::this_thread::sleep_for(10s);
  ::kill(helperPid(), SIGCONT);
  ASSERT_TRUE(heartbeats(2));
  EXPECT_EQ(hardlock::hard_lock_state(clock_).count, 0u) << "the view held a seal the helper gave over";
  EXPECT_TRUE(eventually([&] { return hardlock::read_seals().locks.empty(); })) << "pruned on the verdict";
  const pid_t after = startApp("com.example.blocked");
  ASSERT_TRUE(heartbeats(2));
  EXPECT_TRUE(alive(after)) << "the helper released it";
}

TEST_F(HelperE2E, TheManualUnlockEndsAHardLock) {
  makeApp("Blocked.app", "com.example.blocked");
  const double now = platform::systemClock().wallMsWhole();
  ASSERT_TRUE(hardlock::set_hard_locks({seal(now, 3'600'000)}).has_value());
  // An unlock asked for almost ten minutes of helper time ago: 596 s served, 4 s to go.
  std::ofstream(support() / "HardLockState.json")
      << json::dump_pretty(json::Value{{"version", 1},
                                       {"updatedAtMs", now},
                                       {"served", json::Value::object()},
                                       {"rebaseMs", json::Value::object()},
                                       {"unlockServedMs", 596'000.0},
                                       {"boots", json::Value::array()},
                                       {"sealsDisabledUntilMs", 0.0},
                                       {"unlockedAtMs", 0.0},
                                       {"unlockStartedAtMs", now - 600'000}});
  ASSERT_TRUE(hardlock::request_unlock().has_value());
  const pid_t blocked = startApp("com.example.blocked");
  startHelper();
  EXPECT_TRUE(eventually([&] { return !alive(blocked); })) << "the seal holds until the unlock fires";

  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(support() / "HardLocks.json"); }));
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(support() / "UNLOCK"); }));
  // The helper's state file follows the removal of the seals at the end of the same tick.
  EXPECT_TRUE(eventually([&] { return hardlock::hard_lock_state().unlockedAtMs >= now; }));
  auto view = hardlock::hard_lock_state();
  EXPECT_GE(view.unlockedAtMs, now);
  EXPECT_FALSE(view.unlockRemainingMs.has_value());
  EXPECT_EQ(view.count, 0u);

  const pid_t again = startApp("com.example.blocked");
  ASSERT_TRUE(heartbeats(2));
  EXPECT_TRUE(alive(again)) << "nothing blocks it any more";
}

TEST_F(HelperE2E, AScheduleWindowBlocksOnItsOwn) {
  makeApp("Blocked.app", "com.example.blocked");
  makeApp("Hard.app", "com.example.hard");
  const double now = platform::systemClock().wallMsWhole();
  schedules::ScheduleWindow soft{"occ-soft", "Mornings", now - 60'000, now + 3'600'000, {"com.example.blocked"}, {},
                                 false};
  schedules::ScheduleWindow hard{"occ-hard", "Evenings", now - 60'000, now + 3'600'000, {"com.example.hard"}, {},
                                 true};
  ASSERT_TRUE(schedules::set_schedule_windows({soft, hard}).has_value());
  startHelper();
  const pid_t blocked = startApp("com.example.blocked");
  const pid_t sealed = startApp("com.example.hard");
  EXPECT_TRUE(eventually([&] { return !alive(blocked); }));
  EXPECT_TRUE(eventually([&] { return !alive(sealed); }));
  // The hard window became a seal of the helper's own.
  EXPECT_TRUE(eventually([&] {
    return e2e::slurp(support() / "AdoptedLocks.json").find("occ-hard") != std::string::npos;
  }));
  EXPECT_FALSE(std::filesystem::exists(support() / "BlockConfig.json"));
}

}  // namespace
