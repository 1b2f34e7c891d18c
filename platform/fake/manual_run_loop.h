// A run loop for tests: nothing runs until the test says so. `fireTimers()` fires every timer
// once (one turn in which each timer is due), `runPosted()` runs the work posted so far.
// `run()` runs posted work until `stop()` or until nothing is left; it never waits.
//
// Threads: the test's thread only.
#pragma once

#include <deque>
#include <map>
#include <memory>

#include "platform/run_loop.h"

namespace platform::fake {

class ManualRunLoop final : public RunLoop {
 public:
  TimerId addRepeatingTimer(std::chrono::milliseconds interval, Callback fn) override {
    TimerId id = next_++;
    timers_.emplace(id, Timer{interval, std::make_shared<Callback>(std::move(fn))});
    return id;
  }
  void cancelTimer(TimerId id) override { timers_.erase(id); }
  void post(Callback fn) override { posted_.push_back(std::move(fn)); }
  void run() override {
    stopped_ = false;
    while (!stopped_ && !posted_.empty()) runOne();
  }
  void stop() override { stopped_ = true; }

  // Runs the work posted before this call (work it posts in turn waits for the next call).
  void runPosted() {
    auto n = posted_.size();
    for (std::size_t i = 0; i < n && !posted_.empty(); ++i) runOne();
  }
  // Fires each timer once, in the order they were added.
  void fireTimers() {
    std::vector<TimerId> ids;
    for (const auto& [id, t] : timers_) ids.push_back(id);
    for (TimerId id : ids) {
      auto it = timers_.find(id);
      if (it == timers_.end()) continue;
      auto fn = it->second.fn;
      (*fn)();
    }
  }
  std::size_t timerCount() const { return timers_.size(); }
  // The interval of the only timer, or of the first one added.
  std::chrono::milliseconds firstInterval() const {
    return timers_.empty() ? std::chrono::milliseconds(0) : timers_.begin()->second.interval;
  }
  bool stopped() const { return stopped_; }

 private:
  struct Timer {
    std::chrono::milliseconds interval;
    std::shared_ptr<Callback> fn;
  };
  void runOne() {
    auto fn = std::move(posted_.front());
    posted_.pop_front();
    fn();
  }
  std::map<TimerId, Timer> timers_;
  std::deque<Callback> posted_;
  TimerId next_ = 1;
  bool stopped_ = false;
};

}  // namespace platform::fake
