// The IPC command table: the 69 commands the page may invoke by name, each with its parameters
// (in declared order, from the application handle, a managed state or a payload key), the thread
// its body runs on (synchronous bodies on the main thread before the table returns, asynchronous
// ones as detached tasks of the runtime that decode their arguments inside the task), and its
// body. Apart from the close guard the table owns no behaviour: each body lives with its module,
// and a body's error text reaches the page unchanged.
//
// Commands whose module is not built yet are registered all the same, with their arguments and
// their thread, and answer `not_available_text` once their arguments decode (see
// `not_yet_available`).
//
// Threads: `make_table` and `all` may be called from any thread; the table dispatches on the
// main thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/command_args.h"
#include "shell/bridge.h"

namespace commands {

// sync: on the main thread before the table returns; async: a detached task; serial: on a lane
// away from the main thread, one at a time in call order (a body that would hold the window longer
// than a frame). Each serial command has a lane of its own, so that a slow tool holds only the
// commands that run it; the writers of the helper's launch items share one. A serial command that
// only reads shares the answer of a call already under way.
enum class Runs { sync, async, serial };

struct Command {
  std::string name;
  Runs runs;
  std::vector<command_args::ParamInfo> params;
  bool available = true;  // false: the body's module is not built yet
  shell::CommandTable::Body body;
  shell::SerialOptions serial = {};  // serial commands only
};

// Every command, in the order the owning modules group them.
const std::vector<Command>& all();

// The names of the commands that answer `not_available_text`.
std::vector<std::string> not_yet_available();
// "{name} is not available in this build yet"
std::string not_available_text(std::string_view name);

// Adds the commands to `table`, each as synchronous, asynchronous or serial as it is declared.
void install(shell::CommandTable& table, const std::vector<Command>& commands);

// The program's table: all commands, asynchronous bodies spawned on the runtime.
shell::CommandTable make_table();

}  // namespace commands
