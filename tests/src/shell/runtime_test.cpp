#include "shell/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Generous bound for waits that should end almost at once; reaching it means a hang.
constexpr auto kBound = 10s;

// A counter that the test thread can wait on, with a deadline.
class Counter {
 public:
  // Notifies under the lock: a waiter that sees the new value may destroy the counter at once.
  void add(int n = 1) {
    std::lock_guard lock(m_);
    value_ += n;
    cv_.notify_all();
  }
  bool wait_at_least(int n) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, kBound, [&] { return value_ >= n; });
  }
  int value() {
    std::lock_guard lock(m_);
    return value_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int value_ = 0;
};

// Tracks how many holders are inside a section at once.
struct Occupancy {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  void enter() {
    int now = ++inside;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
  }
  void leave() { --inside; }
};

TEST(Runtime, SpawnRunsOnAnotherThreadAndCarriesResultsAndErrors) {
  auto id = rt::spawn([] { return std::this_thread::get_id(); });
  auto got = rt::await_for(id, kBound);
  ASSERT_TRUE(got.has_value());
  EXPECT_NE(*got, std::this_thread::get_id());

  auto failing = rt::spawn([]() -> int { throw std::runtime_error("boom"); });
  ASSERT_EQ(failing.wait_for(kBound), std::future_status::ready);
  EXPECT_THROW(failing.get(), std::runtime_error);

  auto blocking = rt::spawn_blocking([] { return std::string("done"); });
  EXPECT_EQ(rt::await_for(blocking, kBound), "done");

  // A dropped future does not stop or wait for the task.
  Counter ran;
  { (void)rt::spawn([&] { ran.add(); }); }
  EXPECT_TRUE(ran.wait_at_least(1));
}

TEST(Runtime, BlockedTasksDoNotStarveOthers) {
  constexpr int kTasks = 40;
  rt::Notify release;
  Counter started, finished;
  auto ticket = release.ticket();
  for (int i = 0; i < kTasks; ++i) {
    (void)rt::spawn([&] {
      started.add();
      release.wait(ticket);
      finished.add();
    });
  }
  // Every task is running at once, each blocked on the same wait.
  ASSERT_TRUE(started.wait_at_least(kTasks));
  EXPECT_EQ(finished.value(), 0);
  auto extra = rt::spawn_blocking([] { return 1; });
  EXPECT_EQ(rt::await_for(extra, kBound), 1) << "blocking work still runs";
  release.notify_waiters();
  EXPECT_TRUE(finished.wait_at_least(kTasks));
}

TEST(Runtime, NotifyOneIsKeptOnceNotifyWaitersIsNot) {
  rt::Notify n;
  n.notify_waiters();  // nobody waits: nothing is kept
  EXPECT_FALSE(n.wait_for(0ms));

  n.notify_one();
  n.notify_one();  // with nobody waiting, one wake-up is kept, not two
  EXPECT_TRUE(n.wait_for(0ms));
  EXPECT_FALSE(n.wait_for(0ms));

  auto t = n.ticket();
  EXPECT_FALSE(n.fired_since(t));
  n.notify_waiters();
  EXPECT_TRUE(n.fired_since(t));
  EXPECT_TRUE(n.wait_for(t, 0ms)) << "a ticket taken before the wake-up sees it";
  EXPECT_FALSE(n.wait_for(0ms)) << "a fresh wait does not";
}

TEST(Runtime, NotifyOneWakesOneWaiterOfMany) {
  rt::Notify n;
  Counter waiting, woken;
  std::vector<std::future<void>> tasks;
  for (int i = 0; i < 3; ++i) {
    tasks.push_back(rt::spawn([&] {
      auto t = n.ticket();
      waiting.add();
      n.wait(t);
      woken.add();
    }));
  }
  ASSERT_TRUE(waiting.wait_at_least(3));
  n.notify_one();
  ASSERT_TRUE(woken.wait_at_least(1));
  n.notify_one();
  ASSERT_TRUE(woken.wait_at_least(2));
  EXPECT_EQ(woken.value(), 2);
  n.notify_waiters();
  ASSERT_TRUE(woken.wait_at_least(3));
  for (auto& f : tasks) EXPECT_TRUE(rt::await_for(f, kBound));
}

TEST(Runtime, AsyncMutexExcludesAndMayBeReleasedElsewhere) {
  rt::AsyncMutex m;
  Occupancy occ;
  long shared = 0;  // deliberately unsynchronised: only the mutex protects it
  std::vector<std::future<void>> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.push_back(rt::spawn([&] {
      for (int i = 0; i < 300; ++i) {
        auto g = m.lock();
        occ.enter();
        long v = shared;
        std::this_thread::yield();
        shared = v + 1;
        occ.leave();
      }
    }));
  }
  for (auto& f : tasks) ASSERT_TRUE(rt::await_for(f, kBound));
  EXPECT_EQ(occ.most.load(), 1);
  EXPECT_EQ(shared, 8 * 300);

  // Held by the test thread, handed to a task, released there.
  auto guard = m.lock();
  EXPECT_TRUE(m.is_locked());
  EXPECT_FALSE(m.try_lock().has_value());
  EXPECT_FALSE(m.lock_for(1ms).has_value());
  auto handoff = rt::spawn([g = std::move(guard)]() mutable { g.release(); });
  ASSERT_TRUE(rt::await_for(handoff, kBound));
  EXPECT_TRUE(m.lock_for(kBound).has_value());
  EXPECT_FALSE(m.is_locked()) << "the guard of lock_for went out of scope";
}

TEST(Runtime, SemaphoreNeverLetsMoreHoldersInThanPermits) {
  rt::Semaphore sem(3);
  Occupancy occ;
  std::vector<std::future<void>> tasks;
  for (int t = 0; t < 12; ++t) {
    tasks.push_back(rt::spawn([&] {
      for (int i = 0; i < 100; ++i) {
        auto p = sem.acquire();
        occ.enter();
        std::this_thread::yield();
        occ.leave();
      }
    }));
  }
  for (auto& f : tasks) ASSERT_TRUE(rt::await_for(f, kBound));
  EXPECT_LE(occ.most.load(), 3);
  EXPECT_EQ(sem.available(), 3u);

  std::vector<rt::Semaphore::Permit> held;
  for (int i = 0; i < 3; ++i) held.push_back(sem.acquire());
  EXPECT_FALSE(sem.try_acquire().has_value());
  EXPECT_FALSE(sem.acquire_for(1ms).has_value());
  auto waiter = rt::spawn([&] { auto p = sem.acquire(); });
  EXPECT_EQ(waiter.wait_for(0ms), std::future_status::timeout);
  held.pop_back();  // one permit back: the waiting task gets it
  ASSERT_TRUE(rt::await_for(waiter, kBound));
  EXPECT_EQ(sem.available(), 1u);
  sem.add_permits(2);
  EXPECT_EQ(sem.available(), 3u);
  held.clear();
  EXPECT_EQ(sem.available(), 5u);
}

TEST(Runtime, JobsReachTheMainThreadOnlyThroughTheDispatcher) {
  rt::set_main_dispatcher(nullptr);
  EXPECT_FALSE(rt::run_on_main([] {}));

  std::mutex m;
  std::deque<rt::Job> queued;
  rt::set_main_dispatcher([&](rt::Job job) {
    std::lock_guard lock(m);
    queued.push_back(std::move(job));
    return true;
  });
  std::thread::id ran_on;
  auto posted = rt::spawn([&] { return rt::run_on_main([&] { ran_on = std::this_thread::get_id(); }); });
  EXPECT_EQ(rt::await_for(posted, kBound), true);
  {
    std::lock_guard lock(m);
    ASSERT_EQ(queued.size(), 1u);
    queued.front()();  // this test's thread plays the main loop
  }
  EXPECT_EQ(ran_on, std::this_thread::get_id());

  rt::set_main_dispatcher([](rt::Job) { return false; });
  EXPECT_FALSE(rt::run_on_main([] {}));
  rt::set_main_dispatcher(nullptr);
}

}  // namespace
