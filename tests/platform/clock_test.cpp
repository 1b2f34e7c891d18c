/*
 * Pins how wall time becomes milliseconds and that the continuous clock is independent of it,
 * mostly on a manual clock.
 */
#include "platform/clock.h"
#include "platform/fake/manual_clock.h"

#include <gtest/gtest.h>

namespace {

TEST(Clock, DesktopWallTimeTruncatesAndClampsBefore1970) {
  platform::fake::ManualClock c;
  c.setWallNs(1'700'000'000'123'999'999);
  EXPECT_EQ(c.wallMsWhole(), 1'700'000'000'123.0);
  // Doubles of this size are about 0.00024 apart, hence the tolerance.
  EXPECT_NEAR(c.wallMsFraction(), 1'700'000'000'123.999999, 1e-3);
  c.setWallNs(-5'000'000);
  EXPECT_EQ(c.wallMsWhole(), 0.0);
}

TEST(Clock, ManualClockMovesWallAndContinuousIndependently) {
  platform::fake::ManualClock c(1000, 50);
  // Only the wall clock jumps, 1000 to 700; advanceMs moves both.
  c.jumpWallMs(-300);
  EXPECT_EQ(c.wallMsWhole(), 700.0);
  EXPECT_EQ(c.continuousMs(), 50u);
  c.advanceMs(10);
  EXPECT_EQ(c.wallMsWhole(), 710.0);
  EXPECT_EQ(c.continuousMs(), 60u);
}

TEST(Clock, ContinuousClockNeverGoesBack) {
  auto a = platform::ContinuousClock::nowNs();
  auto b = platform::systemClock().continuousNs();
  EXPECT_LE(a, b);
  EXPECT_GT(platform::systemClock().wallMsWhole(), 1.6e12);
}

}  // namespace
