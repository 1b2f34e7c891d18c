#include "platform/run_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(PollRunLoop, RunsPostedWorkInOrderAndStopsFromACallback) {
  auto loop = platform::makePollRunLoop();
  std::vector<int> seen;
  loop->post([&] { seen.push_back(1); });
  loop->post([&] {
    seen.push_back(2);
    loop->post([&] {
      seen.push_back(3);
      loop->stop();
    });
  });
  loop->run();
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
}

TEST(PollRunLoop, PostFromAnotherThreadWakesTheLoop) {
  auto loop = platform::makePollRunLoop();
  std::atomic<bool> ran{false};
  std::thread other([&] {
    loop->post([&] {
      ran = true;
      loop->stop();
    });
  });
  loop->run();
  other.join();
  EXPECT_TRUE(ran.load());
}

TEST(PollRunLoop, RepeatingTimerFiresUntilItCancelsItself) {
  auto loop = platform::makePollRunLoop();
  int fires = 0;
  platform::RunLoop::TimerId id = 0;
  id = loop->addRepeatingTimer(std::chrono::milliseconds(1), [&] {
    if (++fires == 3) {
      loop->cancelTimer(id);
      loop->post([&] { loop->stop(); });
    }
  });
  loop->run();
  EXPECT_EQ(fires, 3);
}

}  // namespace
