#include "shell/runtime.h"

#include <algorithm>
#include <deque>
#include <string>
#include <thread>

#include "store/log.h"

namespace rt {

namespace {

constexpr std::string_view kTarget = "kelvane_lib::runtime";

// A growable pool of detached threads. A job never waits for a busy thread while the pool is
// below its ceiling: when more jobs are queued than threads are idle, a new thread starts. A
// thread idle for `keep_alive` ends.
class Pool {
 public:
  Pool(std::size_t max_threads, std::chrono::seconds keep_alive)
      : max_threads_(max_threads), keep_alive_(keep_alive) {}

  bool submit(Job job) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(job));
    if (queue_.size() > idle_ && threads_ < max_threads_) {
      try {
        std::thread([this] { work(); }).detach();
        ++threads_;
      } catch (const std::system_error&) {
        if (threads_ == 0) {  // nobody would ever run it
          queue_.pop_back();
          return false;
        }
      }
    }
    lock.unlock();
    cv_.notify_one();
    return true;
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      while (queue_.empty()) {
        ++idle_;
        bool woke = cv_.wait_for(lock, keep_alive_, [this] { return !queue_.empty(); });
        --idle_;
        if (!woke) {
          --threads_;
          return;
        }
      }
      Job job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job();  // jobs built by `package` catch their own exceptions
      job = nullptr;  // destroy captured state before taking the lock again
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  const std::size_t max_threads_;
  const std::chrono::seconds keep_alive_;
};

// Both pools live until the process ends: detached threads still use them during exit.
Pool& task_pool() {
  static Pool* pool = new Pool(1024, std::chrono::seconds(10));
  return *pool;
}

Pool& blocking_pool() {
  static Pool* pool = new Pool(256, std::chrono::seconds(10));
  return *pool;
}

std::mutex& dispatcher_mutex() {
  static auto* m = new std::mutex;
  return *m;
}

MainDispatcher& dispatcher() {
  static auto* d = new MainDispatcher;
  return *d;
}

}  // namespace

namespace detail {

bool submit_task(Job job) { return task_pool().submit(std::move(job)); }
bool submit_blocking(Job job) { return blocking_pool().submit(std::move(job)); }

void log_task_failure(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    klog::error(kTarget, "task failed: {}", e.what());
  } catch (...) {
    klog::error(kTarget, "task failed with a non-standard exception");
  }
}

}  // namespace detail

void sleep_for(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

void set_main_dispatcher(MainDispatcher d) {
  std::lock_guard lock(dispatcher_mutex());
  dispatcher() = std::move(d);
}

bool run_on_main(Job job) {
  MainDispatcher d;
  {
    std::lock_guard lock(dispatcher_mutex());
    d = dispatcher();
  }
  if (!d) return false;
  return d(std::move(job));
}

// ---- Notify ----

void Notify::notify_one() {
  {
    std::lock_guard lock(mutex_);
    // One wake-up per waiter at most; with nobody waiting, one is kept for the next wait.
    if (one_shots_ < std::max<std::uint64_t>(waiters_, 1)) ++one_shots_;
  }
  cv_.notify_all();  // the first waiter to take the lock consumes the wake-up
}

void Notify::notify_waiters() {
  {
    std::lock_guard lock(mutex_);
    ++generation_;
  }
  cv_.notify_all();
}

Notify::Ticket Notify::ticket() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

bool Notify::fired_since(Ticket ticket) const {
  std::lock_guard lock(mutex_);
  return generation_ != ticket;
}

void Notify::wait() { wait_until(ticket(), std::nullopt); }
void Notify::wait(Ticket t) { wait_until(t, std::nullopt); }

bool Notify::wait_for(std::chrono::milliseconds timeout) {
  return wait_until(ticket(), std::chrono::steady_clock::now() + timeout);
}
bool Notify::wait_for(Ticket t, std::chrono::milliseconds timeout) {
  return wait_until(t, std::chrono::steady_clock::now() + timeout);
}

bool Notify::wait_until(Ticket t, std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock lock(mutex_);
  auto woken = [&] { return generation_ != t || one_shots_ > 0; };
  ++waiters_;
  bool ok = deadline ? cv_.wait_until(lock, *deadline, woken) : (cv_.wait(lock, woken), true);
  --waiters_;
  if (!ok) return false;
  if (generation_ == t) --one_shots_;  // woken by notify_one: take that wake-up
  return true;
}

// ---- Semaphore ----

void Semaphore::Permit::release() {
  if (sem_ != nullptr) std::exchange(sem_, nullptr)->give_back();
}

Semaphore::Permit Semaphore::acquire() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return available_ > 0; });
  --available_;
  return Permit(this);
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
  std::lock_guard lock(mutex_);
  if (available_ == 0) return std::nullopt;
  --available_;
  return Permit(this);
}

std::optional<Semaphore::Permit> Semaphore::acquire_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, timeout, [this] { return available_ > 0; })) return std::nullopt;
  --available_;
  return Permit(this);
}

void Semaphore::add_permits(std::size_t n) {
  {
    std::lock_guard lock(mutex_);
    available_ += n;
  }
  cv_.notify_all();
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

void Semaphore::give_back() {
  {
    std::lock_guard lock(mutex_);
    ++available_;
  }
  cv_.notify_one();
}

}  // namespace rt
