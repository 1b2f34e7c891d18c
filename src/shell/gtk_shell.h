// The desktop shell on GTK 3 and WebKitGTK: the configured windows, each showing the page from the
// embedded assets through the page's own URI scheme; the IPC bridge; events to the page; non-modal
// message dialogs; the tray (a status-notifier icon); exit, restart and the main loop. The web view
// shows the page's document in its main frame and nothing else, never the page in a frame, and
// saves nothing: every download is refused (page_source.h decides on each response).
//
// Created and run on the main thread. The `Backend` methods follow the threading rules of app.h.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "shell/app.h"
#include "shell/bridge.h"
#include "shell/host_trust.h"

namespace shell {

struct ShellHandlers {
  WindowEventFn on_window_event;
  InvokeHandler invoke;
  bool dialogs = false;  // message dialogs may be shown
  bool process = false;  // the page may restart the program
  json::Ordered page_settings = json::Ordered::object();  // the page's window.__KELVANE__.settings
  std::vector<HostTrust> trusted_hosts;                   // page hosts signed by an extra root
};

class GtkShell final : public Backend {
 public:
  // Initialises GTK, creates the windows of the configuration (not yet shown) and starts loading
  // the page. Fails when no display can be opened.
  static std::expected<std::shared_ptr<GtkShell>, std::string> create(std::shared_ptr<AppCore> core,
                                                                        ShellHandlers handlers);
  ~GtkShell() override;

  // Shows the windows that are visible by configuration and were not hidden meanwhile, reports
  // the ready event and runs the main loop until the process exits.
  [[noreturn]] void run(RunEventFn on_run_event);

  bool on_main_thread() const override;
  Status post_to_main(std::function<void()> fn) override;
  std::shared_ptr<Window> window(std::string_view label) override;
  Status emit(std::string_view event, const Json& payload) override;
  Status build_tray(TraySpec spec) override;
  void message_dialog(MessageDialog dialog) override;
  Status activate() override;
  void request_exit(std::optional<int> code) override;
  Status restart() override;

  struct Impl;

 private:
  explicit GtkShell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The arguments this process was started with, read once at start-up.
const std::vector<std::string>& process_args();

}  // namespace shell
