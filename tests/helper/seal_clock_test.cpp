// Hard locks against the clock: in each sequence the wall clock is moved, the helper stopped or
// the machine restarted, and the seal blocks for exactly its length of elapsed time (to within a
// tick), a pause and the boot guard last their elapsed length, and the manual unlock still
// releases what existed when it fired.
#include <functional>

#include "seal_test_support.h"

namespace {

using namespace sealtest;

constexpr std::int64_t kSec = 1'000;
constexpr std::int64_t kMin = 60'000;
constexpr std::int64_t kH = 3'600'000;
constexpr std::int64_t kDay = 24 * kH;

// A span of elapsed time (ms since the sequence began) during which Chat was blocked.
struct Span {
  double from;
  double to;
};

std::ostream& operator<<(std::ostream& out, const Span& s) { return out << "[" << s.from << ", " << s.to << ")"; }

class SealClockTest : public SealStoreFixture {
 protected:
  double elapsed_ = 0;
  double tickMs_ = 1'000;
  std::vector<Span> spans_;
  bool blocked_ = false;
  int boots_ = 1;

  // The helper running awake for `ms`, one tick every tickMs_.
  void run(double ms) {
    for (double done = 0; done < ms; done += tickMs_) {
      fakes_.clock.advanceMs(static_cast<std::int64_t>(tickMs_));
      elapsed_ += tickMs_;
      store().tick();
      sample();
    }
  }
  void sample() {
    const bool now = store().sealApps().contains("com.example.Chat");
    if (now && !blocked_) spans_.push_back({elapsed_, -1});
    if (!now && blocked_) spans_.back().to = elapsed_;
    blocked_ = now;
  }
  void move(std::int64_t ms) { fakes_.clock.jumpWallMs(ms); }
  // The helper stopped; time passes with it stopped; the helper started again.
  void down() {
    store_.reset();
    if (blocked_) spans_.back().to = elapsed_;
    blocked_ = false;
  }
  void pass(std::int64_t ms) {
    fakes_.clock.advanceMs(ms);
    elapsed_ += static_cast<double>(ms);
  }
  void up() { start(); }
  // A restart of the machine while the helper is down: another boot, continuous time from zero.
  void reboot() {
    fakes_.clock.setBootSession("boot-" + std::to_string(++boots_));
    fakes_.clock.setContinuousMs(10'000);
  }

  // A 30-minute seal, the clock set back ten minutes five minutes in, the machine restarted a
  // minute later (down for two minutes, the clock moved by `whileDown` meanwhile).
  void moveBackThenRestartTheMachine(std::int64_t whileDown) {
    putSeals({sealNow("s", 30 * kMin)});
    up();
    run(5 * kMin);
    move(-10 * kMin);
    run(kMin);
    down();
    pass(2 * kMin);
    move(whileDown);
    reboot();
    up();
    run(40 * kMin);
  }

  // A seal as the desktop program writes it now: stamped on the wall clock and placed on the
  // continuous clock of this boot.
  // The seal "s" (an hour, sealed at the start) as the desktop program writes it during a break of
  // `breakMs` that began at `startWall` / `startContinuous`: its end moved later by the break, the
  // suspension `stamp`, and its record of the break.
  Seal onBreak(double startWall, double startContinuous, double breakMs, double stamp) {
    Seal s = seal("s", kT0, kT0 + kH + breakMs);
    s.sealedBootSession = "boot-1";
    s.sealedContinuousMs = 1'000'000;
    s.suspendUntilMs = stamp;
    s.pause = helper::SealPause{startWall, startWall + breakMs, startContinuous, "boot-1", false};
    return s;
  }
  // The 90-second seal "s" sealed at the start, as the desktop program writes it during a break of
  // 20 s that began at `startWall` / `startContinuous` (its end 20 s later, the suspension and its
  // record), and after the page ended the break (`ended`: the end kept, no suspension, the record
  // marked ended).
  Seal shortSealOnBreak(double startWall, double startContinuous, bool ended) {
    Seal s = seal("s", kT0, kT0 + 110 * kSec);
    s.sealedBootSession = "boot-1";
    s.sealedContinuousMs = 1'000'000;
    if (!ended) s.suspendUntilMs = startWall + 20 * kSec;
    s.pause = helper::SealPause{startWall, startWall + 20 * kSec, startContinuous, "boot-1", ended};
    return s;
  }
  double continuous() const { return static_cast<double>(fakes_.clock.continuousNs()) / 1'000'000.0; }
  // The helper running awake for `ms`, the desktop program writing `seal()` before every tick.
  void runWriting(double ms, const std::function<Seal()>& seal) {
    for (double done = 0; done < ms; done += tickMs_) {
      putSeals({seal()});
      run(tickMs_);
    }
  }

  Seal sealNow(std::string id, double lengthMs, std::optional<double> suspendUntil = std::nullopt) {
    Seal s = seal(std::move(id), wall(), wall() + lengthMs);
    s.suspendUntilMs = suspendUntil;
    s.sealedBootSession = fakes_.clock.bootSession();
    s.sealedContinuousMs = static_cast<double>(fakes_.clock.continuousNs()) / 1'000'000.0;
    return s;
  }
};

TEST_F(SealClockTest, ASealBlocksForItsLengthOfElapsedTimeWhateverTheClockDoes) {
  struct Case {
    const char* what;
    double tickMs;
    std::function<void()> drive;
    std::vector<Span> blocked;
  };
  const Case cases[] = {
      {"a ten-minute pause with the clock set back 50 s after 30 s, then back 9 minutes every 9 minutes",
       5'000,
       [this] {
         putSeals({sealNow("s", kH)});
         up();
         run(10 * kMin);
         // The desktop program's pause: the end moves ten minutes later, blocking is suspended.
         Seal paused = sealNow("s", 0, wall() + 10 * kMin);
         paused.sealedAtMs = kT0;
         paused.endsAtMs = kT0 + kH + 10 * kMin;
         paused.sealedContinuousMs = 1'000'000;
         putSeals({paused});
         run(30 * kSec);
         move(-50 * kSec);
         for (int i = 0; i < 5; ++i) {
           run(9 * kMin);
           move(-9 * kMin);
         }
         run(20 * kMin);
       },
       {{0, 10 * kMin}, {20 * kMin, kH + 10 * kMin}}},
      {"a pause with the clock set forward past its end and back again",
       5'000,
       [this] {
         putSeals({sealNow("s", kH, wall() + 10 * kMin)});
         up();
         run(2 * kMin);
         move(15 * kMin);
         run(2 * kMin);
         move(-15 * kMin);
         run(kH);
       },
       {{10 * kMin, kH}}},
      {"the manual unlock, then the clock set back ten minutes, then a new seal",
       5'000,
       [this] {
         putSeals({sealNow("a", kH)});
         up();
         run(kMin);
         put("UNLOCK", "");
         run(10 * kMin);
         move(-10 * kMin);
         // The seal released sent again, and a new one stamped before the unlock by the clock.
         putSeals({sealNow("a", kH), sealNow("b", 30 * kMin)});
         run(40 * kMin);
       },
       {{0, 11 * kMin}, {11 * kMin, 41 * kMin}}},
      {"the boot guard, then the clock set back a day",
       5'000,
       [this] {
         putSeals({sealNow("s", 30 * kMin)});
         for (int i = 0; i < 8; ++i) {
           if (i > 0) {
             down();
             pass(kSec);
           }
           up();
         }
         run(kMin);
         move(-kDay);
         run(40 * kMin);
       },
       {{7 * kSec + 10 * kMin, 30 * kMin}}},
      {"the clock set back, then the machine restarted with the clock left moved",
       5'000,
       [this] { moveBackThenRestartTheMachine(0); },
       // The downtime of a restart of the machine counts nothing.
       {{0, 6 * kMin}, {8 * kMin, 32 * kMin}}},
      {"the clock set back, then the machine restarted with the clock put right",
       5'000,
       [this] { moveBackThenRestartTheMachine(10 * kMin); },
       {{0, 6 * kMin}, {8 * kMin, 32 * kMin}}},
      // Ticks a minute apart: served time, capped per tick, stays behind and the seal's own clock
      // ends it.
      {"37 hours ahead on a 12-hour seal",
       60'000,
       [this] {
         putSeals({sealNow("s", 12 * kH)});
         up();
         run(kH);
         move(37 * kH);
         run(12 * kH);
       },
       {{0, 12 * kH}}},
      {"a seal written just before the clock moved a day ahead",
       5'000,
       [this] {
         up();
         run(kMin);
         putSeals({sealNow("s", kH)});
         move(kDay);
         run(70 * kMin);
       },
       {{kMin, kMin + kH}}},
      // One break is one pause, whatever stamps the desktop program writes for it.
      {"a 20-second break, the clock set back a day 5 s in, its stamp clipped to now + 30 min on every write",
       1'000,
       [this] {
         putSeals({sealNow("s", kH)});
         up();
         run(10 * kMin);
         const double w = wall(), c = continuous();
         putSeals({onBreak(w, c, 20 * kSec, w + 20 * kSec)});
         run(5 * kSec);
         move(-kDay);
         runWriting(2 * kMin, [&] { return onBreak(w, c, 20 * kSec, wall() + 30 * kMin); });
         run(kH);
       },
       {{0, 10 * kMin}, {10 * kMin + 20 * kSec, kH + 20 * kSec}}},
      {"a 20-second break written while the helper is stopped, the clock set back a minute",
       1'000,
       [this] {
         putSeals({sealNow("s", kH)});
         up();
         run(10 * kMin);
         down();
         const double w = wall(), c = continuous();
         putSeals({onBreak(w, c, 20 * kSec, w + 20 * kSec)});
         pass(10 * kSec);
         move(-kMin);
         up();
         run(kH);
       },
       // The break began when the desktop program recorded it: ten seconds of it are left.
       {{0, 10 * kMin}, {10 * kMin + 20 * kSec, kH + 20 * kSec}}},
      {"a 150-second break, the seal absent from the file for a tick after each set-back",
       1'000,
       [this] {
         putSeals({sealNow("s", kH)});
         up();
         run(10 * kMin);
         const double w = wall(), c = continuous();
         const Seal paused = onBreak(w, c, 150 * kSec, w + 150 * kSec);
         putSeals({paused});
         for (int i = 0; i < 5; ++i) {
           run(10 * kSec);
           move(-kMin);
           fs::remove(at("HardLocks.json"));
           run(kSec);
           putSeals({paused});
         }
         run(kH);
       },
       {{0, 10 * kMin}, {10 * kMin + 150 * kSec, kH + 150 * kSec}}},
      {"a restart of the machine 10 s into a 20-second break keeps the taken part taken",
       1'000,
       [this] {
         putSeals({sealNow("s", kH)});
         up();
         run(10 * kMin);
         const double w = wall(), c = continuous();
         putSeals({onBreak(w, c, 20 * kSec, w + 20 * kSec)});
         run(10 * kSec);
         down();
         pass(kMin);
         reboot();
         up();
         run(kH);
       },
       // The downtime counts nothing; ten seconds of the break are left after it.
       {{0, 10 * kMin}, {10 * kMin + kMin + 20 * kSec, kH + kMin + 20 * kSec}}},
      // What a break took is what the helper paused of it: the desktop program keeps the break's
      // extension in the seal's end and marks its record ended when the page ends the break.
      {"a 90-second seal, a 20-second break ended by a restart of the machine 12 s in, the clock set back 60 s",
       1'000,
       [this] {
         putSeals({sealNow("s", 90 * kSec)});
         up();
         run(10 * kSec);
         const double w = wall(), c = continuous();
         putSeals({shortSealOnBreak(w, c, false)});
         run(12 * kSec);
         down();
         pass(5 * kSec);
         move(-60 * kSec);
         reboot();
         up();
         // The page, reading its wall clock, ends the break with nothing taken.
         putSeals({shortSealOnBreak(w, c, true)});
         run(2 * kMin);
       },
       // Twelve seconds of the break were taken: the seal holds 90 s of enforcement, 107 s after
       // it began with the 5 s the machine was down.
       {{0, 10 * kSec}, {27 * kSec, 107 * kSec}}},
      {"a 20-second break ended 5 s in",
       1'000,
       [this] {
         putSeals({sealNow("s", 90 * kSec)});
         up();
         run(10 * kSec);
         const double w = wall(), c = continuous();
         putSeals({shortSealOnBreak(w, c, false)});
         run(5 * kSec);
         putSeals({shortSealOnBreak(w, c, true)});
         run(2 * kMin);
       },
       {{0, 10 * kSec}, {15 * kSec, 95 * kSec}}},
      {"a 20-second break begun and ended while the helper was stopped",
       1'000,
       [this] {
         putSeals({sealNow("s", 90 * kSec)});
         up();
         run(5 * kSec);
         down();
         pass(5 * kSec);
         const double w = wall(), c = continuous();
         putSeals({shortSealOnBreak(w, c, false)});
         pass(5 * kSec);
         putSeals({shortSealOnBreak(w, c, true)});
         pass(30 * kSec);
         up();
         run(2 * kMin);
       },
       // The helper never paused it, so it gives the whole break back: the seal ends on its own
       // clock, as with no break (the time the helper was stopped counts on it).
       {{0, 5 * kSec}, {45 * kSec, 90 * kSec}}},
      {"a seal written while the helper was down, the clock then set a day back",
       5'000,
       [this] {
         up();
         run(kMin);
         down();
         pass(kMin);
         putSeals({sealNow("s", kH)});
         pass(kMin);
         move(-kDay);
         up();
         run(70 * kMin);
       },
       {{3 * kMin, 2 * kMin + kH}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    store_.reset();
    for (const char* name : {"HardLocks.json", "HardLockState.json", "UNLOCK"}) fs::remove(at(name));
    fakes_.clock.setWallMs(static_cast<std::int64_t>(kT0));
    fakes_.clock.setContinuousMs(1'000'000);
    fakes_.clock.setBootSession("boot-1");
    elapsed_ = 0;
    tickMs_ = c.tickMs;
    spans_.clear();
    blocked_ = false;
    c.drive();
    if (spans_.size() != c.blocked.size()) {
      ADD_FAILURE() << "blocked " << ::testing::PrintToString(spans_);
      continue;
    }
    for (std::size_t i = 0; i < spans_.size(); ++i) {
      // Blocking starts at the first tick of the span and ends at the first tick after it.
      EXPECT_NEAR(spans_[i].from, c.blocked[i].from, c.tickMs) << "span " << i;
      EXPECT_NEAR(spans_[i].to, c.blocked[i].to, c.tickMs) << "span " << i;
    }
  }
}

}  // namespace
