// The IPC command table: every command the page invokes by name, with the thread its body runs on.
// Today it holds the window and close-guard commands; the other commands join it here.
#pragma once

#include "shell/bridge.h"

namespace commands {

// Synchronous bodies run on the main thread; asynchronous ones as detached tasks of the runtime.
shell::CommandTable make_table();

}  // namespace commands
