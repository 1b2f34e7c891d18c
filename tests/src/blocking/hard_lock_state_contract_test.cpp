// The desktop program reads the helper's HardLockState.json examples from the contract folder:
// a pending manual unlock shows its remaining time, a fired one its moment.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "blocking/hardlock.h"
#include "contracts/golden.h"
#include "platform/fake/manual_clock.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// Each example goes byte for byte into a temporary HOME and is read twice, by the decoder alone
// and through the view, so both must carry the same two values.
TEST(HardLockStateContract, TheDesktopReadsTheHelpersStateExamples) {
  struct Case {
    const char* file;
    std::optional<double> remaining;
    double unlockedAt;
  };
  // Times are in ms: 480'000 is eight minutes left. The .25 is exact in a double, so plain
  // equality works.
  const Case cases[] = {
      {"HardLockState.pending.json", 480'000.0, 0},
      {"HardLockState.unlocked.json", std::nullopt, 1'800'001'202'000.25},
  };
  testsupport::TempDir home;
  // Must come before any read, as the support directory is found through HOME.
  testsupport::ScopedEnv env("HOME", home.path().string());
  const fs::path support = home.path() / "Library" / "Application Support" / "in.kelvane.desktop";
  fs::create_directories(support);
  platform::fake::ManualClock clock;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string text = contracts::read_golden(c.file);
    ASSERT_FALSE(text.empty());
    // The temporary stream closes at the end of this statement, so the text is written out before
    // the read below; trunc drops the previous example.
    std::ofstream(support / "HardLockState.json", std::ios::binary | std::ios::trunc) << text;
    hardlock::HelperState state = hardlock::read_helper_state();
    EXPECT_EQ(state.unlockRemainingMs, c.remaining);
    EXPECT_EQ(state.unlockedAtMs, c.unlockedAt);
    hardlock::HardLockView view = hardlock::hard_lock_state(clock);
    EXPECT_EQ(view.unlockRemainingMs, c.remaining);
    EXPECT_EQ(view.unlockedAtMs, c.unlockedAt);
  }
}

}  // namespace
