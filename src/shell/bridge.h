// The IPC bridge between the page and native code: invocations of named commands with a JSON
// object of arguments, answered once with a JSON value or rejected with a JSON value (an error
// string for command failures); the command table that routes them to synchronous bodies on the
// main thread or asynchronous bodies run as tasks; the framework commands of the page-side API
// (window operations, application information, event listening, restart), gated by the
// configuration's permission table; and the checks every message from the page passes.
//
// A message is answered only when it comes from the top frame of window "main" showing the page's
// own origin and carries this process's bridge token, which only the injected bridge script knows
// (cross-origin frames can reach the message channel but not the token). No payload is ever
// logged: arguments carry passwords and tokens.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "shell/app.h"

namespace shell {

// The arguments of an invocation: normally a JSON object, exceptionally raw bytes.
using Bytes = std::string;
using Payload = std::variant<Json, Bytes>;

// One call from the page. Copies share one reply channel, which takes exactly one answer: the
// first `resolve` or `reject` wins, later ones are ignored. An invocation dropped unanswered is
// rejected so the page's promise never hangs. Any thread may answer.
class Invocation {
 public:
  using Sender = std::function<void(bool ok, Json value)>;
  Invocation(std::string command, Payload payload, AppHandle app, std::string window_label, Sender send);

  const std::string& command() const { return state_->command; }
  const Payload& payload() const { return state_->payload; }
  const AppHandle& app() const { return state_->app; }
  const std::string& window_label() const { return state_->window_label; }

  void resolve(Json value) const { answer(true, std::move(value)); }
  void reject(Json value) const { answer(false, std::move(value)); }
  bool answered() const { return state_->answered.load(); }

 private:
  struct State {
    State(std::string c, Payload p, AppHandle a, std::string w, Sender s)
        : command(std::move(c)), payload(std::move(p)), app(std::move(a)), window_label(std::move(w)), send(std::move(s)) {}
    std::string command;
    Payload payload;
    AppHandle app;
    std::string window_label;
    Sender send;
    std::atomic<bool> answered{false};
    ~State();
  };
  void answer(bool ok, Json value) const;
  std::shared_ptr<State> state_;
};

// Answers whether it knew the command; a known command is always answered through the
// invocation, an unknown one is left for the shell to reject as not found.
using InvokeHandler = std::function<bool(const Invocation&)>;

// The shell's own rejection texts. Their wording is ours; each names the command (and the key).
namespace ipc_error {
std::string not_found(std::string_view command);
std::string not_allowed(std::string_view command);
std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason);
std::string missing_key(std::string_view command, std::string_view key);
std::string byte_payload(std::string_view command, std::string_view key);
std::string unmanaged_state(std::string_view command, std::string_view argument);
}  // namespace ipc_error

// Name → body. Synchronous bodies run on the calling (main) thread before `dispatch` returns;
// asynchronous bodies are handed whole to `spawn` and run there, so an asynchronous command does
// no work on the main thread. A body answers with a JSON value or an error string, which reaches
// the page unchanged as the rejection.
class CommandTable {
 public:
  using Result = std::expected<Json, std::string>;
  using Body = std::function<Result(const Invocation&)>;
  using Spawn = std::function<void(std::function<void()>)>;

  explicit CommandTable(Spawn spawn_async);
  void add_sync(std::string name, Body body);
  void add_async(std::string name, Body body);
  bool contains(std::string_view name) const;
  // The shell's invoke handler: exact, case-sensitive lookup.
  bool dispatch(const Invocation& invocation) const;

 private:
  struct Entry {
    bool async;
    Body body;
  };
  Spawn spawn_;
  std::unordered_map<std::string, Entry> entries_;
};

// A message from the page as the injected script sends it: JSON text of
// {"token": ..., "cmd": ..., "args": {...}} or {"token", "cmd", "bytes": base64}.
struct BridgeRequest {
  std::string command;
  Payload payload;
};
// Parses and checks one message. Errors name what was wrong, never the content.
std::expected<BridgeRequest, std::string> parse_bridge_request(std::string_view text, std::string_view token);

// True when `url` is a document of the page's own origin.
bool is_page_url(std::string_view url);
// A fresh per-process token: 32 random bytes as hex.
std::string make_bridge_token();
// The script injected at document start into the top frame of the page's own origin.
std::string bridge_script(std::string_view token);
// The script that hands one event to the page's listeners.
std::string event_script(std::string_view event, const Json& payload);
// The text sent back for one answer; the bridge script resolves or rejects from it.
std::string reply_text(bool ok, const Json& value);

// Handles a framework command ("plugin:..."): checks it against the permission table of the
// calling window and runs it on the main thread. False when the name is not a framework command.
bool handle_framework_command(const Invocation& invocation);

}  // namespace shell
