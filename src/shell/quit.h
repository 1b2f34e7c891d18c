// The program's one intent to quit, whatever asks for it: the window's close, Ctrl+Q, the tray's
// "Quit Kelvane", an exit request, a quit signal. It is noted the moment it is asked, on whichever
// thread asks, before any lock and before the main loop decides on it; from then on nothing
// replaces the process image (an update's restart) until the ask is decided:
//
// - An `Ask` is pending while it lives. The main loop decides it: `confirm` when the quit goes
//   ahead (final, never undone); an ask refused by the quit guard, or turned into hiding the
//   window, ends with its `Ask` and the program goes on.
// - A quit signal, or an exit with an explicit code, cannot be refused: it is final at once.
// - `begin_restart` marks the restart as under way, only when no quit is pending or final (it
//   waits a bounded while for pending asks to be decided). An ask or a quit signal that comes
//   while the restart is under way ends the process at once: a quit is never carried into the new
//   image, and an update already swapped in runs at the next start.
//
// Every function may be called from any thread; `note_signal` is async-signal-safe.
#pragma once

#include <chrono>

namespace shell::quit {

class Ask {
 public:
  // Notes the ask (ends the process at once when a restart is under way).
  Ask();
  // The ask is decided: the quit went ahead (`confirm`) or was refused.
  ~Ask();
  Ask(const Ask&) = delete;
  Ask& operator=(const Ask&) = delete;
};

// The quit goes ahead: from now on no restart begins.
void confirm();
// Whether the quit goes ahead.
bool confirmed();
// Whether a quit is pending or confirmed.
bool asked();
// Waits up to `wait` for the pending asks to be decided; true when the program goes on (no quit
// confirmed, none pending).
bool going_on(std::chrono::milliseconds wait);

// For the moment before the process replaces its image: false, and nothing changed, when a quit is
// confirmed or still pending after up to `wait` for it to be decided; from true on, an ask or a
// quit signal ends the process.
bool begin_restart(std::chrono::milliseconds wait);
// The image could not be replaced: asks are noted again.
void end_restart();

// For a quit signal's handler: notes a confirmed quit. False when a restart is under way: the
// handler then ends the process by the signal's default action.
bool note_signal() noexcept;

// Forgets every ask, for tests that run several rounds in one process.
void reset_for_tests();

}  // namespace shell::quit
