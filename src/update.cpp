/*
 * Empty bodies for start-up to call; reconcile reports both flags as false.
 */
#include "update.h"

namespace update {

Reconciled reconcile(const shell::AppHandle&) { return {}; }

void refresh_helper_after_update() {}

void spawn_update_loop(const shell::AppHandle&, std::shared_ptr<UpdateState>) {}

}  // namespace update
