#include "platform/run_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

namespace platform {
namespace {

// The descriptors wait in one epoll set that lives as long as the loop: a turn of the loop costs
// one wait, however many timers there are (the helper's launch poll turns it ten times a second).
class PollRunLoop final : public RunLoop {
 public:
  PollRunLoop()
      : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), epoll_fd_(::epoll_create1(EPOLL_CLOEXEC)) {
    // Without its wake-up descriptor the loop could never see posted work or a stop request.
    if (wake_fd_ < 0 || epoll_fd_ < 0) std::abort();
    watch(wake_fd_, kWakeKey);
  }

  ~PollRunLoop() override {
    for (auto& [id, t] : timers_)
      if (t.owned) ::close(t.fd);
    ::close(epoll_fd_);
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
    watch(fd, id);
    timers_.emplace(id, Timer{fd, std::make_shared<Callback>(std::move(fn))});
    return id;
  }

  std::optional<TimerId> addReadableWatch(int fd, Callback fn) override {
    TimerId id = next_id_;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = id;
    if (fd < 0 || ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) return std::nullopt;
    ++next_id_;
    timers_.emplace(id, Timer{fd, std::make_shared<Callback>(std::move(fn)), false});
    return id;
  }

  void cancelTimer(TimerId id) override {
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
    if (it->second.owned) ::close(it->second.fd);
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
    epoll_event events[16];
    std::vector<TimerId> due;
    while (!stopped_) {
      int n = ::epoll_wait(epoll_fd_, events, 16, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        std::abort();
      }
      bool woken = false;
      due.clear();
      for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == kWakeKey) woken = true;
        else due.push_back(static_cast<TimerId>(events[i].data.u64));
      }
      // Posted work first, then the timers and watches in the order they were made, whatever order the
      // kernel reported them in.
      std::sort(due.begin(), due.end());
      if (woken) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto r = ::read(wake_fd_, &count, sizeof count);
        runPosted();
      }
      for (TimerId id : due) {
        if (stopped_) break;
        auto it = timers_.find(id);
        if (it == timers_.end()) continue;  // cancelled by an earlier callback of this turn
        if (it->second.owned) {
          std::uint64_t expirations = 0;
          [[maybe_unused]] auto r = ::read(it->second.fd, &expirations, sizeof expirations);
        }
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
  // A timer's timerfd (owned), or a descriptor watched for reading (the caller's).
  struct Timer {
    int fd;
    std::shared_ptr<Callback> fn;
    bool owned = true;
  };

  // Timer ids start at 1: 0 names the wake-up descriptor.
  static constexpr std::uint64_t kWakeKey = 0;

  void watch(int fd, std::uint64_t key) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = key;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) std::abort();
  }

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
  int epoll_fd_;
  std::atomic<bool> stopped_{false};
  std::map<TimerId, Timer> timers_;
  TimerId next_id_ = 1;
  std::mutex mutex_;
  std::deque<Callback> posted_;
};

}  // namespace

std::unique_ptr<RunLoop> makePollRunLoop() { return std::make_unique<PollRunLoop>(); }

}  // namespace platform
