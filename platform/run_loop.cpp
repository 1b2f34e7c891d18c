#include "platform/run_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

namespace platform {
namespace {

class PollRunLoop final : public RunLoop {
 public:
  PollRunLoop() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // Without its wake-up descriptor the loop could never see posted work or a stop request.
    if (wake_fd_ < 0) std::abort();
  }

  ~PollRunLoop() override {
    for (auto& [id, t] : timers_) ::close(t.fd);
    ::close(wake_fd_);
  }

  TimerId addRepeatingTimer(std::chrono::milliseconds interval, Callback fn) override {
    int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (fd < 0) std::abort();
    auto ms = interval.count() > 0 ? interval.count() : 1;
    itimerspec spec{};
    spec.it_interval.tv_sec = ms / 1000;
    spec.it_interval.tv_nsec = (ms % 1000) * 1'000'000;
    spec.it_value = spec.it_interval;
    ::timerfd_settime(fd, 0, &spec, nullptr);
    TimerId id = next_id_++;
    timers_.emplace(id, Timer{fd, std::make_shared<Callback>(std::move(fn))});
    return id;
  }

  void cancelTimer(TimerId id) override {
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    ::close(it->second.fd);
    timers_.erase(it);
  }

  void post(Callback fn) override {
    {
      std::lock_guard lock(mutex_);
      posted_.push_back(std::move(fn));
    }
    wake();
  }

  void run() override {
    stopped_ = false;
    while (!stopped_) {
      std::vector<pollfd> fds;
      std::vector<TimerId> ids;
      fds.push_back({wake_fd_, POLLIN, 0});
      for (const auto& [id, t] : timers_) {
        fds.push_back({t.fd, POLLIN, 0});
        ids.push_back(id);
      }
      int n = ::poll(fds.data(), fds.size(), -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        std::abort();
      }
      if (fds[0].revents & POLLIN) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto r = ::read(wake_fd_, &count, sizeof count);
        runPosted();
      }
      for (std::size_t i = 1; i < fds.size() && !stopped_; ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        auto it = timers_.find(ids[i - 1]);
        if (it == timers_.end()) continue;  // cancelled by an earlier callback of this turn
        std::uint64_t expirations = 0;
        [[maybe_unused]] auto r = ::read(it->second.fd, &expirations, sizeof expirations);
        // Hold the callback while it runs: it may cancel its own timer.
        auto fn = it->second.fn;
        (*fn)();
      }
    }
  }

  void stop() override {
    stopped_ = true;
    wake();
  }

 private:
  struct Timer {
    int fd;
    std::shared_ptr<Callback> fn;
  };

  void wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(wake_fd_, &one, sizeof one);
  }

  void runPosted() {
    std::deque<Callback> batch;
    {
      std::lock_guard lock(mutex_);
      batch.swap(posted_);
    }
    while (!batch.empty() && !stopped_) {
      auto fn = std::move(batch.front());
      batch.pop_front();
      fn();
    }
    if (!batch.empty()) {
      // Stopped part-way: keep what was not run for a later run().
      std::lock_guard lock(mutex_);
      for (auto it = batch.rbegin(); it != batch.rend(); ++it) posted_.push_front(std::move(*it));
    }
  }

  int wake_fd_;
  std::atomic<bool> stopped_{false};
  std::map<TimerId, Timer> timers_;
  TimerId next_id_ = 1;
  std::mutex mutex_;
  std::deque<Callback> posted_;
};

}  // namespace

std::unique_ptr<RunLoop> makePollRunLoop() { return std::make_unique<PollRunLoop>(); }

}  // namespace platform
