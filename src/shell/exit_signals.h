// The quit signals (SIGTERM, SIGINT, SIGHUP): each is noted the moment it arrives, whichever
// thread the system hands it to, and then handled on the main loop. The note lets a thread about
// to replace the process image (an update's restart) see a quit that the main loop has not come
// round to yet, and from `hand_over` on a quit signal ends the process by its default action, so a
// quit asked at any moment ends the program rather than being carried into the new image.
//
// `watch` belongs to the main thread (once); the others may be called from any thread.
#pragma once

#include <functional>

namespace shell::exit_signals {

// Installs the handlers; `on_signal` runs on the main loop once for each quit signal received.
void watch(std::function<void()> on_signal);
// Whether a quit signal has arrived since `watch`.
bool received();
// For the moment before the process replaces its image: from now on a quit signal takes its
// default action and ends the process. Answers false, and changes nothing, when one has already
// arrived.
bool hand_over();
// Undoes `hand_over` when the image could not be replaced.
void take_back();

}  // namespace shell::exit_signals
