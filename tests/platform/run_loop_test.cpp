#include "platform/run_loop.h"

#include <fcntl.h>
#include <unistd.h>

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

// A watched descriptor runs its callback each time it has data, never while it has none, and no
// more once cancelled; the descriptor stays open, the caller's.
TEST(PollRunLoop, AWatchedDescriptorRunsItsCallbackWhenReadable) {
  auto loop = platform::makePollRunLoop();
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_NONBLOCK | O_CLOEXEC), 0);
  std::vector<char> read;
  int turns = 0;
  auto watch = loop->addReadableWatch(pipe[0], [&] {
    char c;
    while (::read(pipe[0], &c, 1) == 1) read.push_back(c);
    ++turns;
  });
  ASSERT_TRUE(watch);
  // Each write after the loop has drained the pipe wakes it once; after the cancel, a write does not.
  std::vector<char> writes{'a', 'b', 'c'};
  std::size_t next = 0;
  auto timer = loop->addRepeatingTimer(std::chrono::milliseconds(5), [&] {
    if (next < writes.size()) {
      ASSERT_EQ(::write(pipe[1], &writes[next++], 1), 1);
    } else if (next == writes.size()) {
      loop->cancelTimer(*watch);
      ASSERT_EQ(::write(pipe[1], "d", 1), 1);
      ++next;
    } else if (++next > writes.size() + 4) {
      loop->stop();
    }
  });
  loop->run();
  loop->cancelTimer(timer);
  EXPECT_EQ(read, (std::vector<char>{'a', 'b', 'c'}));
  EXPECT_EQ(turns, 3);
  char c = 0;
  EXPECT_EQ(::read(pipe[0], &c, 1), 1) << "the descriptor must stay open";
  EXPECT_EQ(c, 'd');
  ::close(pipe[0]);
  ::close(pipe[1]);
  EXPECT_FALSE(loop->addReadableWatch(-1, [] {}));
}

}  // namespace
