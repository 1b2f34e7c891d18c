// Assembles the application shell: plug-ins (single instance, URL schemes, message dialogs,
// updater, process control), managed state, the setup step, the window-event handler and the IPC
// handler; then builds it from the application context and runs it. Main thread only.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "shell/app.h"
#include "shell/bridge.h"
#include "shell/gtk_shell.h"

namespace shell {

class App {
 public:
  // `start_warnings`: what went wrong while the shell was built, logged once setup has started
  // the log.
  App(AppHandle handle, std::shared_ptr<GtkShell> shell, SetupFn setup, std::vector<std::string> start_warnings = {})
      : handle_(std::move(handle)), shell_(std::move(shell)), setup_(std::move(setup)),
        start_warnings_(std::move(start_warnings)) {}
  const AppHandle& handle() const { return handle_; }
  // Runs the setup step (a failure ends the process with its message), shows the window, reports
  // the ready event and runs the event loop until the process exits.
  [[noreturn]] void run(RunEventFn on_run_event);

 private:
  AppHandle handle_;
  std::shared_ptr<GtkShell> shell_;
  SetupFn setup_;
  std::vector<std::string> start_warnings_;
};

class Builder {
 public:
  Builder();

  // A later start of the program hands its arguments to this one, which calls `on_second_start`
  // on the main thread; the later process then exits with status 0.
  Builder& single_instance(SecondStartFn on_second_start);
  // Registers the configuration's URL schemes with the desktop, so links open the program.
  Builder& deep_link();
  Builder& dialogs();
  // Update checks and installs are driven by the updates module; the shell only carries the
  // configured endpoint and key.
  Builder& updater();
  // Lets the page restart the program.
  Builder& process();

  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    if (!core_->states.manage<T>(std::move(value))) fatal(std::string("state managed twice: ") + typeid(T).name());
    return *this;
  }
  // Values the page reads as `window.__KELVANE__.settings` (an object of strings), fixed for the
  // life of the process.
  Builder& page_settings(json::Ordered values);
  // A page host whose certificate the web view accepts when it verifies against an extra root.
  Builder& trust_host(HostTrust trust);
  Builder& setup(SetupFn setup);
  Builder& on_window_event(WindowEventFn handler);
  Builder& invoke_handler(InvokeHandler handler);

  // Claims the single instance (a later start hands over and exits here, before any window, log
  // or store is touched), registers URL schemes and creates the shell with its window.
  std::expected<App, std::string> build(Context context);

 private:
  std::shared_ptr<AppCore> core_;
  SecondStartFn on_second_start_;
  bool single_instance_ = false, deep_link_ = false, dialogs_ = false, updater_ = false, process_ = false;
  SetupFn setup_;
  json::Ordered page_settings_ = json::Ordered::object();
  std::vector<HostTrust> trusted_hosts_;
  WindowEventFn on_window_event_;
  InvokeHandler invoke_;
};

// The desktop entry that routes `schemes` links to `exe` (Linux has no bundle to declare them).
std::string url_scheme_desktop_entry(std::string_view name, const fs::path& exe, const std::vector<std::string>& schemes);

}  // namespace shell
