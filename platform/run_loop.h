// The main run loop of a background process: repeating timers and posted work, all run one after
// another on the thread that called `run()` (the role the platform's main run loop and main
// operation queue play for the helper). Nothing a callback does is ever interleaved with another
// callback.
//
// Threads: `post` and `stop` may be called from any thread; everything else only from the loop's
// thread (or before `run()` starts). Callbacks always run on the loop's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace platform {

class RunLoop {
 public:
  using Callback = std::function<void()>;
  using TimerId = std::uint64_t;

  virtual ~RunLoop() = default;

  // Runs `fn` every `interval`, the first time one interval from now. A fire that comes late (the
  // loop was busy, the machine slept) runs once; missed fires are not caught up.
  virtual TimerId addRepeatingTimer(std::chrono::milliseconds interval, Callback fn) = 0;
  // Stops a timer or a watch; unknown ids are ignored. A timer may cancel itself from its own
  // callback.
  virtual void cancelTimer(TimerId id) = 0;
  // Runs `fn` whenever `fd` has something to read, until cancelled with cancelTimer (the descriptor
  // stays the caller's, and must outlive the watch). `fn` must read what is pending, or it runs
  // again at the next turn. None when this loop cannot wait for descriptors: the caller polls.
  virtual std::optional<TimerId> addReadableWatch(int fd, Callback fn) {
    (void)fd;
    (void)fn;
    return std::nullopt;
  }
  // Runs `fn` on a later turn of the loop, after the callbacks already queued.
  virtual void post(Callback fn) = 0;
  // Runs callbacks until `stop()`; returns after the callback during which `stop` was called.
  virtual void run() = 0;
  virtual void stop() = 0;
};

// The Linux loop: epoll over one timerfd per timer (CLOCK_MONOTONIC), the descriptors watched and
// an eventfd for posts.
std::unique_ptr<RunLoop> makePollRunLoop();

}  // namespace platform
