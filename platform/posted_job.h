// A job handed from one thread to a GLib main context on another (g_idle_add, invoking on a
// context). GLib is not built for ThreadSanitizer, so the locking inside its hand-off is invisible
// to the sanitizer and every such job would read as a data race. The job is therefore published
// with a release store when it is made and taken with an acquire load where it runs, which orders
// the two the same way for the sanitizer as GLib already does for the processor.
#pragma once

#include <atomic>
#include <functional>
#include <utility>

namespace platform {

class PostedJob {
 public:
  explicit PostedJob(std::function<void()> fn) : fn_(std::move(fn)) { ready_.store(true, std::memory_order_release); }
  PostedJob(const PostedJob&) = delete;
  PostedJob& operator=(const PostedJob&) = delete;

  void run() {
    if (ready_.load(std::memory_order_acquire)) fn_();
  }

  // The two callbacks of a GLib source whose data is a `new PostedJob`.
  static int runSource(void* data) {
    static_cast<PostedJob*>(data)->run();
    return 0;  // G_SOURCE_REMOVE
  }
  static void destroy(void* data) {
    auto* job = static_cast<PostedJob*>(data);
    (void)job->ready_.load(std::memory_order_acquire);  // also when it never ran
    delete job;
  }

 private:
  std::function<void()> fn_;
  std::atomic<bool> ready_{false};
};

}  // namespace platform
