// The desktop program's spine: start-up (`run`, the setup step), the window "main", the tray and
// the quit guard that keeps the program running while blocking is protected.
//
// The quit guard: while the page holds the close guard (`CloseGuard`, set through the command
// set_close_guard) or a study room holds a hard lock, closing the window and quitting are refused
// with a warning dialog. Once the tray is built, closing the window only hides it. An exit with an
// explicit status code is never refused.
//
// Threads: everything here runs on the main thread except `show_main`, which may be called from
// any thread and moves itself there.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.h"

namespace lib {

// The close guard the page sets while any active owner is hard-locked. Plain atomic loads and
// stores: nothing else is ordered against it.
struct CloseGuard {
  std::atomic<bool> value{false};
};

// Set once `build_tray` has built the tray icon; never reset. Arms close-to-tray.
inline std::atomic<bool> TRAY_READY{false};

inline constexpr const char* kRefusalTitle = "You can't quit Kelvane while a blocking session is active";
inline constexpr const char* kRefusalMessage =
    "Kelvane needs to run in order to block your distracting apps and websites.";

// ---- decisions (pure) ----
// `room_lock` answers whether a study room holds a hard lock; it is asked only when the answer
// matters, never while the close guard is set.

enum class ExitDecision { proceed, refuse, hide };
ExitDecision decide_exit(std::optional<int> code, bool guard, const std::function<bool()>& room_lock, bool tray_ready);

enum class CloseDecision { hide, refuse, close };
CloseDecision decide_close(bool tray_ready, bool guard, const std::function<bool()>& room_lock);

enum class TrayQuitDecision { refuse, exit };
TrayQuitDecision decide_tray_quit(bool guard, const std::function<bool()>& room_lock);

// ---- start-up ----

// Assembles the shell, builds the application context on a deep stack, runs setup and the event
// loop until the process exits. Returns at once when the installer check asks the process to end.
void run();

// The setup step, run once on the main thread when the shell is ready; an error ends start-up.
shell::Status setup(const shell::AppHandle& app);

// ---- handlers ----

void on_window_event(const shell::AppHandle& app, shell::CloseRequest& request);
void on_run_event(const shell::AppHandle& app, shell::RunEvent& event);
void on_second_start(const shell::AppHandle& app, std::vector<std::string> args, std::string cwd);

// Builds the tray icon with its two items; sets TRAY_READY on success.
shell::Status build_tray(const shell::AppHandle& app);
void on_tray_menu(const shell::AppHandle& app, const std::string& item_id);
void on_tray_pointer(const shell::AppHandle& app, const shell::TrayPointerEvent& event);

// Shows the refusal dialog without waiting for it.
void refuse_quit(const shell::AppHandle& app);

// Brings the window "main" forward; never fails (problems are logged). Any thread.
void show_main(const shell::AppHandle& app);

// Brings the application in front of the others. Main thread.
void activate_app(const shell::AppHandle& app);

}  // namespace lib
