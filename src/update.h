// Updates, as far as start-up needs them. Not built yet: start-up finds no pending update, and
// the update loop does not run. The real module replaces these bodies and fills `UpdateState`.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "shell/app.h"

namespace update {

// The shared update state held in the shell's managed state; every reader and writer takes
// `mutex`.
struct UpdateState {
  std::mutex mutex;
  std::string stage = "idle";
};

struct Reconciled {
  bool start_hidden = false;  // an update restarted the program while its window was hidden
  bool just_updated = false;  // the update was applied by this start
};

// Finishes or records a pending update at start-up.
Reconciled reconcile(const shell::AppHandle& app);

// Re-arms the helper so the updated build runs, unless something is enforced.
void refresh_helper_after_update();

// Starts the background update loop on a thread of its own; returns at once.
void spawn_update_loop(const shell::AppHandle& app, std::shared_ptr<UpdateState> state);

}  // namespace update
