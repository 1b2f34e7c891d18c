// The quit signals (SIGTERM, SIGINT, SIGHUP): each is noted as a confirmed quit (shell/quit.h) the
// moment it arrives, whichever thread the system hands it to, and then handled on the main loop.
// The note lets a thread about to replace the process image (an update's restart) see a quit that
// the main loop has not come round to yet; one that arrives while the restart is under way ends
// the process by its default action, so it is never carried into the new image.
//
// `watch` belongs to the main thread (once).
#pragma once

#include <functional>

namespace shell::exit_signals {

// Installs the handlers; `on_signal` runs on the main loop once for each quit signal received.
void watch(std::function<void()> on_signal);

}  // namespace shell::exit_signals
