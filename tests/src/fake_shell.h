// An in-memory shell backend for unit tests: one window "main", dialogs, a tray and exit requests
// are recorded instead of drawn. The thread that creates the backend plays the main thread; work
// posted to it waits in a queue until the test calls `drain()` on that thread. Every window call
// made off the main thread is counted as a violation.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/app.h"

namespace testsupport {

class FakeBackend;

class FakeWindow final : public shell::Window {
 public:
  explicit FakeWindow(FakeBackend& backend) : backend_(backend) {}
  const std::string& label() const override { return label_; }
  shell::Status show() override;
  shell::Status hide() override;
  shell::Status minimize() override;
  shell::Status unminimize() override;
  shell::Status set_focus() override;
  shell::Status toggle_maximize() override { return touch("toggle_maximize"); }
  shell::Status start_dragging() override { return touch("start_dragging"); }
  shell::Status close() override { return touch("close"); }
  shell::Status set_badge_count(std::optional<std::int64_t> count) override {
    badge = count;
    return touch("set_badge_count");
  }
  bool is_visible() const override { return visible; }
  bool is_minimized() const override { return minimized; }

  bool visible = true;
  bool minimized = false;
  std::optional<std::int64_t> badge;
  std::optional<std::string> focus_error;  // set_focus fails with this when set
  std::vector<std::string> calls;

 private:
  shell::Status touch(const std::string& op);
  FakeBackend& backend_;
  std::string label_ = "main";
};

class FakeBackend final : public shell::Backend {
 public:
  FakeBackend() : main_thread_(std::this_thread::get_id()) {}

  bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
  shell::Status post_to_main(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    if (loop_ended) return std::unexpected("the main loop has ended");
    queue_.push_back(std::move(fn));
    return {};
  }
  // Runs queued work on the calling (main) thread until the queue is empty.
  void drain() {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) return;
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      fn();
    }
  }
  std::shared_ptr<shell::Window> window(std::string_view label) override {
    note_main_thread();
    return label == "main" ? main_window : nullptr;
  }
  shell::Status emit(std::string_view event, const shell::Json& payload) override {
    events.emplace_back(std::string(event), payload);
    return {};
  }
  shell::Status build_tray(shell::TraySpec spec) override {
    note_main_thread();
    if (tray_error) return std::unexpected(*tray_error);
    tray = std::move(spec);
    return {};
  }
  void message_dialog(shell::MessageDialog dialog) override {
    note_main_thread();
    dialogs.push_back(std::move(dialog));
  }
  shell::Status activate() override {
    note_main_thread();
    ++activations;
    return {};
  }
  void request_exit(std::optional<int> code) override { exit_requests.push_back(code); }
  shell::Status restart() override {
    ++restarts;
    return {};
  }

  void note_main_thread() {
    if (!on_main_thread()) ++off_main_thread_calls;
  }
  // The tray's actions, queued work and dialogs the program hands the backend hold handles of the
  // app, whose core holds the backend: the fake's owner lets go of them as it goes, or the two would
  // keep each other alive past the test.
  void forget_handlers() {
    {
      std::lock_guard lock(mutex_);
      queue_.clear();
    }
    tray.reset();
    dialogs.clear();
  }

  std::shared_ptr<FakeWindow> main_window = std::make_shared<FakeWindow>(*this);
  std::vector<shell::MessageDialog> dialogs;
  std::optional<shell::TraySpec> tray;
  std::optional<std::string> tray_error;
  std::vector<std::optional<int>> exit_requests;
  std::vector<std::pair<std::string, shell::Json>> events;
  int activations = 0;
  int restarts = 0;
  bool loop_ended = false;
  std::atomic<int> off_main_thread_calls{0};

 private:
  std::thread::id main_thread_;
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
};

inline shell::Status FakeWindow::touch(const std::string& op) {
  backend_.note_main_thread();
  calls.push_back(op);
  return {};
}
inline shell::Status FakeWindow::show() {
  visible = true;
  return touch("show");
}
inline shell::Status FakeWindow::hide() {
  visible = false;
  return touch("hide");
}
inline shell::Status FakeWindow::minimize() {
  minimized = true;
  return touch("minimize");
}
inline shell::Status FakeWindow::unminimize() {
  minimized = false;
  return touch("unminimize");
}
inline shell::Status FakeWindow::set_focus() {
  auto r = touch("set_focus");
  if (focus_error) return std::unexpected(*focus_error);
  return r;
}

// A context with the given configuration text and no assets, for handles in tests.
inline std::shared_ptr<shell::Context> test_context() {
  auto ctx = std::make_shared<shell::Context>();
  ctx->config.product_name = "Kelvane";
  ctx->config.version = "0.2.16";
  ctx->config.identifier = "in.kelvane.desktop";
  ctx->config.windows.push_back(shell::WindowConfig{});
  ctx->config.windows.back().label = "main";
  ctx->config.permissions["main"] = {"plugin:app|version", "plugin:window|minimize", "plugin:window|set_badge_count",
                                     "plugin:event|listen", "plugin:menu|new"};
  shell::IconRgba icon{};
  icon[0] = 7;
  ctx->default_icon = icon;
  return ctx;
}

// A handle over a fake backend; the test keeps the backend to inspect it.
struct FakeApp {
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  shell::AppHandle app = [this] {
    auto core = std::make_shared<shell::AppCore>();
    core->context = test_context();
    core->backend = backend;
    return shell::AppHandle(core);
  }();
  FakeApp() = default;
  FakeApp(const FakeApp&) = delete;
  FakeApp& operator=(const FakeApp&) = delete;
  ~FakeApp() { backend->forget_handlers(); }
};

}  // namespace testsupport
