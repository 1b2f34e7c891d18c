// The application shell as the rest of the program sees it: a copyable handle (`AppHandle`) to the
// running application — its configuration, managed state, the window "main", events to the page,
// dialogs, the tray, exit and restart — over a backend that owns the toolkit (GTK and WebKit in the
// program, an in-memory fake in tests).
//
// Threads: GTK and WebKit are touched only on the main thread. `Window`, `build_tray`,
// `message_dialog` and `activate` must be called on the main thread; everything else on
// `AppHandle` may be called from any thread (`emit`, `exit` and `request_exit` post their work to
// the main thread and return at once).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "platform/json.h"
#include "shell/context.h"

namespace shell {

namespace fs = std::filesystem;
using Json = json::Value;
using Status = std::expected<void, std::string>;

// One native window. Main thread only.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status minimize() = 0;
  virtual Status unminimize() = 0;
  // Gives the window the keyboard focus; fails when it cannot take it (not shown).
  virtual Status set_focus() = 0;
  virtual Status toggle_maximize() = 0;
  // Starts moving the window with the pointer button that is down on the page.
  virtual Status start_dragging() = 0;
  // Asks to close the window: the window-event handler sees a close request and may cancel it.
  virtual Status close() = 0;
  // The Dock badge; nothing removes it.
  virtual Status set_badge_count(std::optional<std::int64_t> count) = 0;
  virtual bool is_visible() const = 0;
  virtual bool is_minimized() const = 0;
};

struct MessageDialog {
  enum class Kind { info, warning, error };
  Kind kind = Kind::info;
  std::string title;
  std::string message;
  // Called on the main thread when the dialog's button is pressed or the dialog is closed.
  std::function<void()> on_answer;
};

struct TrayItem {
  std::string id;
  std::string label;
  bool enabled = true;
};

struct TrayPointerEvent {
  enum class Button { left, right, middle };
  enum class State { down, up };
  Button button = Button::left;
  State state = State::up;
};

struct TraySpec {
  std::string id;
  std::string tooltip;
  std::vector<TrayItem> items;
  std::optional<IconRgba> icon;
  bool menu_on_left_click = false;
  std::function<void(const std::string& item_id)> on_menu;        // main thread
  std::function<void(const TrayPointerEvent& event)> on_pointer;  // main thread
};

// A request to close a window, handed to the window-event handler.
struct CloseRequest {
  Window& window;
  bool prevented = false;
  void prevent_close() { prevented = true; }
};

// An application event, handed to the run-event handler.
struct RunEvent {
  enum class Kind { ready, reopen, exit_requested, exit };
  Kind kind;
  // For exit_requested: the explicit status code, when the exit carries one. Such an exit cannot
  // be prevented.
  std::optional<int> code;
  bool prevented = false;
  void prevent_exit() { prevented = true; }
};

// What the toolkit provides. Implemented by the GTK shell and by the fake in tests.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual bool on_main_thread() const = 0;
  // Queues `fn` to run on the main thread; fails once the main loop has ended.
  virtual Status post_to_main(std::function<void()> fn) = 0;
  virtual std::shared_ptr<Window> window(std::string_view label) = 0;
  virtual Status emit(std::string_view event, const Json& payload) = 0;
  virtual Status build_tray(TraySpec spec) = 0;
  virtual void message_dialog(MessageDialog dialog) = 0;
  virtual Status activate() = 0;
  virtual void request_exit(std::optional<int> code) = 0;
  virtual Status restart() = 0;
};

// The managed values of the application, one per type.
class StateRegistry {
 public:
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return values_.emplace(std::type_index(typeid(T)), std::move(value)).second;
  }
  template <class T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

struct AppCore {
  std::shared_ptr<const Context> context;
  std::shared_ptr<Backend> backend;
  StateRegistry states;
};

class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  const AppConfig& config() const { return core_->context->config; }
  const Context& context() const { return *core_->context; }
  const std::optional<IconRgba>& default_window_icon() const { return core_->context->default_icon; }

  // $HOME/Library/Application Support/<identifier>: the support directory shared with the helper.
  // Computed, not created. Error: "HOME is not set".
  std::expected<fs::path, std::string> app_data_dir() const;
  // $HOME/Library/Logs/<identifier>. Computed, not created. Error: "HOME is not set".
  std::expected<fs::path, std::string> app_log_dir() const;

  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    return core_->states.manage<T>(std::move(value));
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    return core_->states.try_get<T>();
  }
  // A managed value that must exist; its absence is a programming error and stops the program.
  template <class T>
  T& state() const {
    auto value = try_state<T>();
    if (!value) fatal(std::string("state not managed: ") + typeid(T).name());
    return *value;
  }

  bool on_main_thread() const { return core_->backend->on_main_thread(); }
  Status run_on_main_thread(std::function<void()> fn) const { return core_->backend->post_to_main(std::move(fn)); }

  // Main thread only. Null when no window has that label.
  std::shared_ptr<Window> get_window(std::string_view label) const { return core_->backend->window(label); }
  // Sends an event to every listener of the page; any thread.
  Status emit(std::string_view event, const Json& payload) const { return core_->backend->emit(event, payload); }
  // Main thread only.
  Status build_tray(TraySpec spec) const { return core_->backend->build_tray(std::move(spec)); }
  // Shows a dialog without waiting for it; main thread only.
  void message_dialog(MessageDialog dialog) const { core_->backend->message_dialog(std::move(dialog)); }
  // Brings the application in front of the others; main thread only.
  Status activate() const { return core_->backend->activate(); }

  // Ends the process with `code`; never refused. Any thread.
  void exit(int code) const { core_->backend->request_exit(code); }
  // Asks to quit without a code; the run-event handler may refuse. Any thread.
  void request_exit() const { core_->backend->request_exit(std::nullopt); }
  // Replaces the process with a fresh start of the same executable and arguments.
  Status restart() const { return core_->backend->restart(); }

  const std::shared_ptr<AppCore>& core() const { return core_; }

 private:
  std::shared_ptr<AppCore> core_;
};

using SetupFn = std::function<Status(const AppHandle&)>;
using WindowEventFn = std::function<void(const AppHandle&, CloseRequest&)>;
using RunEventFn = std::function<void(const AppHandle&, RunEvent&)>;
using SecondStartFn = std::function<void(const AppHandle&, std::vector<std::string> args, std::string cwd)>;

// The per-user folders of a program with this identifier under `home`, in their macOS form.
fs::path app_data_dir_in(const fs::path& home, std::string_view identifier);
fs::path app_log_dir_in(const fs::path& home, std::string_view identifier);
fs::path app_cache_dir_in(const fs::path& home, std::string_view identifier);
// HOME, when set and not empty.
std::optional<fs::path> home_dir();

}  // namespace shell
