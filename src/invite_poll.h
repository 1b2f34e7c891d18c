// Invitations between the user's own devices, as far as start-up needs them. Not built yet: the
// retired launch agent is not looked for and the invitation poll loop does not run. The real
// module replaces these bodies.
#pragma once

#include "shell/app.h"

namespace invite_poll {

// Boots out the retired invitation-poll launch agent and deletes its files. Runs to completion on
// the caller's thread; failures are logged, never returned.
void remove_poll_agent();

// Starts the invitation poll loop as a detached task and returns at once.
void spawn_poll_loop(const shell::AppHandle& app);

}  // namespace invite_poll
