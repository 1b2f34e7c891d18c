// The program's one intent to quit against an update's restart: an ask from any source holds the
// restart until it is decided, a confirmed quit or a quit signal forbids it, and an ask that comes
// while the restart is under way ends the process.
#include "shell/quit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace quit = shell::quit;

class Quit : public testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    quit::reset_for_tests();
  }
  void TearDown() override { quit::reset_for_tests(); }
};

// An ask pending when the restart comes holds it until the main loop decides: a refused ask (the
// quit guard, or a close that only hides the window) lets the restart go on, a confirmed one
// stops it.
TEST_F(Quit, APendingAskHoldsTheRestartUntilItIsDecided) {
  for (const bool goes_ahead : {false, true}) {
    SCOPED_TRACE(goes_ahead ? "confirmed" : "refused");
    quit::reset_for_tests();
    std::optional<quit::Ask> ask(std::in_place);
    EXPECT_TRUE(quit::asked());
    EXPECT_FALSE(quit::confirmed());
    auto restart = std::async(std::launch::async, [] { return quit::begin_restart(60s); });
    auto other = std::async(std::launch::async, [] { return quit::going_on(60s); });
    EXPECT_EQ(restart.wait_for(100ms), std::future_status::timeout) << "the restart went on under a pending ask";
    if (goes_ahead) quit::confirm();
    ask.reset();
    ASSERT_EQ(restart.wait_for(30s), std::future_status::ready);
    ASSERT_EQ(other.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(restart.get(), !goes_ahead);
    EXPECT_EQ(other.get(), !goes_ahead);
    EXPECT_EQ(quit::asked(), goes_ahead);
    if (!goes_ahead) quit::end_restart();
  }
}

// Whatever asked, the restart never begins once a quit is asked and not refused; a main loop that
// never decides counts as a quit once the wait is over.
TEST_F(Quit, NoRestartBeginsAfterAQuit) {
  std::optional<quit::Ask> undecided;  // held for the rest of its case
  struct Case {
    const char* what;
    std::function<void()> ask;
  } cases[] = {
      {"confirmed", [] { quit::confirm(); }},
      {"a quit signal", [] { EXPECT_TRUE(quit::note_signal()); }},
      {"an ask never decided", [&] { undecided.emplace(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    quit::reset_for_tests();
    c.ask();
    EXPECT_TRUE(quit::asked());
    EXPECT_FALSE(quit::begin_restart(20ms));
    EXPECT_FALSE(quit::going_on(20ms));
    // Still no restart under way: a second ask is noted as usual, and the process goes on.
    { const quit::Ask again; }
    EXPECT_TRUE(quit::asked());
  }
  undecided.reset();
  // With nothing asked the restart begins at once, and once it failed asks are noted again.
  quit::reset_for_tests();
  EXPECT_TRUE(quit::begin_restart(0ms));
  quit::end_restart();
  { const quit::Ask ask; }
  EXPECT_FALSE(quit::asked());
  EXPECT_TRUE(quit::going_on(0ms));
}

// Once the restart is under way, a quit from any source ends the process rather than being lost
// to the new image.
TEST_F(Quit, AQuitWhileTheRestartIsUnderWayEndsTheProcess) {
  EXPECT_EXIT(
      {
        if (!quit::begin_restart(0ms)) std::_Exit(3);
        const quit::Ask ask;
        std::_Exit(4);
      },
      testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        if (!quit::begin_restart(0ms)) std::_Exit(3);
        quit::confirm();
        std::_Exit(4);
      },
      testing::ExitedWithCode(0), "");
  // A signal's handler is told, and ends the process by the signal's default action itself.
  ASSERT_TRUE(quit::begin_restart(0ms));
  EXPECT_FALSE(quit::note_signal());
  quit::end_restart();
}

// A quit and the restart racing on two threads: exactly one of them wins, every time.
TEST_F(Quit, AQuitAndTheRestartRacingNeverBothWin) {
  int restarts = 0, quits = 0;
  for (int round = 0; round < 5000; ++round) {
    quit::reset_for_tests();
    std::atomic<bool> go{false};
    std::thread asker([&] {
      while (!go.load()) {
      }
      if (quit::note_signal()) ++quits;
    });
    go.store(true);
    const bool restarted = quit::begin_restart(0ms);
    asker.join();
    restarts += restarted ? 1 : 0;
  }
  EXPECT_EQ(restarts + quits, 5000);
}

}  // namespace
