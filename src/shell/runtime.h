// The desktop program's asynchronous runtime: detached tasks, a separate pool for blocking work,
// and the waiting primitives the tasks share (notify, semaphore, asynchronous mutex).
//
// Tasks are plain threads taken from a growable pool: a task may block for as long as it likes
// (an HTTP request, a held room mutex) without starving the others, and an idle thread goes away
// after a while. Long-lived loops are ordinary tasks that never return.
//
// Thread rules:
//  - `spawn`, `spawn_blocking`, `run_on_main` and every primitive here may be called from any
//    thread, including the main thread.
//  - Never wait on a primitive, or on a task's future, from the main thread: the window would
//    freeze, and a task that needs the main thread would deadlock.
//  - GTK and WebKit belong to the main thread. A task that needs them posts a job with
//    `run_on_main`; the shell installs the dispatcher that carries jobs to its event loop.
//  - An exception escaping a task is logged and stored in the task's future; it never reaches
//    another thread on its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace rt {

using Job = std::move_only_function<void()>;

namespace detail {
// Queues a job on the task pool or the blocking pool; false when no thread could be started to
// run it (the job is then dropped).
bool submit_task(Job job);
bool submit_blocking(Job job);
void log_task_failure(std::exception_ptr error);

template <typename F>
auto package(F&& f, bool (*submit)(Job)) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
  using R = std::invoke_result_t<std::decay_t<F>>;
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  bool queued = submit([promise, fn = std::forward<F>(f)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        promise->set_value();
      } else {
        promise->set_value(fn());
      }
    } catch (...) {
      log_task_failure(std::current_exception());
      promise->set_exception(std::current_exception());
    }
  });
  if (!queued) promise->set_exception(std::make_exception_ptr(std::runtime_error("failed to spawn task")));
  return future;
}
}  // namespace detail

// Runs `f` as a detached task. The future may be dropped: the task runs on regardless.
template <typename F>
auto spawn(F&& f) {
  return detail::package(std::forward<F>(f), &detail::submit_task);
}

// Runs blocking work (a wait on the system, a slow tool) on the blocking pool, away from tasks.
template <typename F>
auto spawn_blocking(F&& f) {
  return detail::package(std::forward<F>(f), &detail::submit_blocking);
}

// Pauses the calling task.
void sleep_for(std::chrono::milliseconds duration);

// Waits for a task's result at most `timeout`; nothing when it is not ready by then.
template <typename T>
std::optional<T> await_for(std::future<T>& future, std::chrono::milliseconds timeout) {
  if (future.wait_for(timeout) != std::future_status::ready) return std::nullopt;
  return future.get();
}
inline bool await_for(std::future<void>& future, std::chrono::milliseconds timeout) {
  if (future.wait_for(timeout) != std::future_status::ready) return false;
  future.get();
  return true;
}

// ---- main thread ----

// Carries a job to the main thread's event loop and returns without waiting for it; answers
// false when the job cannot be scheduled. Set once by the shell before it starts tasks.
using MainDispatcher = std::function<bool(Job)>;
void set_main_dispatcher(MainDispatcher dispatcher);
// Posts `job` to the main thread. False (and the job dropped) when no dispatcher is installed
// or the dispatcher refused it.
bool run_on_main(Job job);

// ---- primitives ----

// Wakes waiting tasks. `notify_waiters` reaches only the tasks waiting at that moment (a wait
// begun later is not woken by it); `notify_one` wakes one waiter, or, when none waits, lets the
// next wait return at once. A task that must not miss a `notify_waiters` issued between checking
// its condition and waiting takes a ticket first and waits on it.
class Notify {
 public:
  using Ticket = std::uint64_t;

  void notify_one();
  void notify_waiters();

  // The moment from which a later `notify_waiters` counts for `wait(ticket)`.
  Ticket ticket() const;
  // Whether `notify_waiters` was called since the ticket was taken (for work that cannot wait
  // here, such as a transfer polling for cancellation).
  bool fired_since(Ticket ticket) const;

  void wait();
  void wait(Ticket ticket);
  // True when woken, false when the time ran out.
  bool wait_for(std::chrono::milliseconds timeout);
  bool wait_for(Ticket ticket, std::chrono::milliseconds timeout);

 private:
  bool wait_until(Ticket ticket, std::optional<std::chrono::steady_clock::time_point> deadline);
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t generation_ = 0;     // bumped by notify_waiters
  std::uint64_t one_shots_ = 0;      // notify_one wake-ups not yet taken
  std::uint64_t waiters_ = 0;
};

// A counting semaphore whose permits are returned when their `Permit` goes away, on whichever
// thread that happens. The semaphore must outlive its permits. Waiters are served in no
// particular order.
class Semaphore {
 public:
  class Permit {
   public:
    Permit(Permit&& other) noexcept : sem_(std::exchange(other.sem_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        sem_ = std::exchange(other.sem_, nullptr);
      }
      return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }
    // Gives the permit back now.
    void release();

   private:
    friend class Semaphore;
    explicit Permit(Semaphore* sem) : sem_(sem) {}
    Semaphore* sem_;
  };

  explicit Semaphore(std::size_t permits) : available_(permits) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  Permit acquire();
  std::optional<Permit> try_acquire();
  std::optional<Permit> acquire_for(std::chrono::milliseconds timeout);
  void add_permits(std::size_t n);
  std::size_t available() const;

 private:
  void give_back();
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t available_;
};

// A mutex without data that a task may hold across waits and release on any thread (a
// semaphore with one permit, unlike std::mutex, which must be unlocked by its locking thread).
class AsyncMutex {
 public:
  using Guard = Semaphore::Permit;
  AsyncMutex() : sem_(1) {}
  Guard lock() { return sem_.acquire(); }
  std::optional<Guard> try_lock() { return sem_.try_acquire(); }
  std::optional<Guard> lock_for(std::chrono::milliseconds timeout) { return sem_.acquire_for(timeout); }
  bool is_locked() const { return sem_.available() == 0; }

 private:
  Semaphore sem_;
};

}  // namespace rt
