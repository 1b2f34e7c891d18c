// A loaded machine for a test: cores kept busy by spinning threads, and a scope in which the
// programs a test starts run on those cores only.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <thread>
#include <vector>

namespace testsupport {

// The first `count` of the cores this process may use.
inline cpu_set_t first_cores(int count) {
  cpu_set_t allowed, cores;
  CPU_ZERO(&allowed);
  CPU_ZERO(&cores);
  ::sched_getaffinity(0, sizeof allowed, &allowed);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    CPU_SET(cpu, &cores);
    ++taken;
  }
  return cores;
}

// A loaded machine for the scope: each of `cores` kept busy by a spinning thread pinned to it.
class BusyCores {
 public:
  explicit BusyCores(const cpu_set_t& cores) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &cores)) continue;
      spinners_.emplace_back([this, cpu] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one);
        while (!stop_.load(std::memory_order_relaxed)) {
        }
      });
    }
  }
  ~BusyCores() {
    stop_.store(true);
    for (auto& t : spinners_) t.join();
  }
  BusyCores(const BusyCores&) = delete;
  BusyCores& operator=(const BusyCores&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> spinners_;
};

// For the scope, the calling thread (and every process it starts meanwhile) runs on `cores` only.
class PinnedTo {
 public:
  explicit PinnedTo(const cpu_set_t& cores) {
    ::sched_getaffinity(0, sizeof old_, &old_);
    ::sched_setaffinity(0, sizeof cores, &cores);
  }
  ~PinnedTo() { ::sched_setaffinity(0, sizeof old_, &old_); }
  PinnedTo(const PinnedTo&) = delete;
  PinnedTo& operator=(const PinnedTo&) = delete;

 private:
  cpu_set_t old_;
};

}  // namespace testsupport
