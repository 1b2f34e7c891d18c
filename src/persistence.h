// Keeping the enforcement helper running. Making launchd keep it (a background item, else a
// launch agent) is not built yet: `ensure_login_item` answers that nothing is armed, so start-up
// starts the helper directly with `spawn_helper`.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace persistence {

// Makes sure launchd keeps the helper running and records the helper's status; true when
// persistence is armed.
bool ensure_login_item();

// Starts the helper executable (paths::helper) directly as a child, without arguments, and
// returns its pid. The child is reaped when it ends, so a helper that exits never lingers as a
// zombie that liveness checks would count as running. Failures are logged.
std::optional<pid_t> spawn_helper();
// The same for a given executable.
std::optional<pid_t> spawn_helper_at(const std::filesystem::path& executable);

}  // namespace persistence
