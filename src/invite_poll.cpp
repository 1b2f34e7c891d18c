/*
 * Both start-up hooks return at once and have no effect.
 */
#include "invite_poll.h"

namespace invite_poll {

void remove_poll_agent() {}

void spawn_poll_loop(const shell::AppHandle&) {}

}  // namespace invite_poll
