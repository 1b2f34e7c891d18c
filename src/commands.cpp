/*
 * Builds the command table, whose task runner hands work to rt::spawn and drops the returned
 * handle. Both commands are synchronous and answer nullptr on success. The one with an argument
 * reads it through bool_arg and returns that error before touching any state, so a bad payload
 * leaves the guard as it was.
 */
#include "commands.h"

#include <variant>

#include "lib/startup.h"
#include "shell/runtime.h"

namespace commands {

namespace {

using shell::CommandTable;
using shell::Invocation;
using shell::Json;
namespace ipc_error = shell::ipc_error;

// One required boolean argument of the payload.
std::expected<bool, std::string> bool_arg(const Invocation& inv, std::string_view key) {
  const Json* args = std::get_if<Json>(&inv.payload());
  if (!args) return std::unexpected(ipc_error::invalid_args(inv.command(), key, ipc_error::byte_payload(inv.command(), key)));
  // An array or scalar payload takes end() and is then reported as a missing key.
  auto it = args->is_object() ? args->find(key) : args->end();
  if (!args->is_object() || it == args->end()) {
    return std::unexpected(ipc_error::invalid_args(inv.command(), key, ipc_error::missing_key(inv.command(), key)));
  }
  // Nothing is converted: 1 or "true" is refused, and the error names the kind found.
  if (!it->is_boolean()) {
    return std::unexpected(ipc_error::invalid_args(
        inv.command(), key, std::string("expected a boolean, found ") + std::string(json::field::kind_name(*it))));
  }
  return it->get<bool>();
}

}  // namespace

CommandTable make_table() {
  CommandTable table([](std::function<void()> task) { (void)rt::spawn(std::move(task)); });

  table.add_sync("show_window", [](const Invocation& inv) -> CommandTable::Result {
    lib::show_main(inv.app());
    return nullptr;
  });

  table.add_sync("set_close_guard", [](const Invocation& inv) -> CommandTable::Result {
    auto locked = bool_arg(inv, "locked");
    if (!locked) return std::unexpected(locked.error());
    auto guard = inv.app().try_state<lib::CloseGuard>();
    if (!guard) return std::unexpected(ipc_error::unmanaged_state(inv.command(), "guard"));
    // Relaxed order suffices for the flag alone; it publishes no other writes to a reader.
    guard->value.store(*locked, std::memory_order_relaxed);
    return nullptr;
  });

  return table;
}

}  // namespace commands
