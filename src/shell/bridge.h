// The IPC bridge between the page and native code: invocations of named commands with a JSON
// object of arguments, answered once with a JSON value or rejected with a JSON value (an error
// string for command failures); the command table that routes them to synchronous bodies on the
// main thread or asynchronous bodies run as tasks; the framework commands of the page-side API
// (window operations, application information, event listening, restart), gated by the
// configuration's permission table; and the checks every message from the page passes.
//
// A message is answered only when it comes from the top frame of window "main" showing the page's
// own origin (page_source.h) and carries this process's bridge token, which only the injected
// bridge script knows (cross-origin frames can reach the message channel but not the token). No
// payload is ever logged: arguments carry passwords and tokens.
//
// Replies keep the key order of what the body answered: records (`json::Ordered`) reach the page
// with their keys in declared order, generic values (`Json`) with their keys sorted.
#pragma once

#include <atomic>
#include <concepts>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>

#include "shell/app.h"

namespace shell {

// The arguments of an invocation: normally a JSON object, exceptionally raw bytes.
using Bytes = std::string;
using Payload = std::variant<Json, Bytes>;

// What a command answers: a generic JSON value, or a record whose keys stay in declared order.
class Reply {
 public:
  Reply(json::Ordered record) : value_(std::move(record)) {}
  template <class T>
    requires(!std::same_as<std::remove_cvref_t<T>, Reply> && !std::same_as<std::remove_cvref_t<T>, json::Ordered> &&
             std::is_constructible_v<Json, T>)
  Reply(T&& value) : value_(Json(std::forward<T>(value))) {}

  // Compact JSON text in the value's own key order (invalid UTF-8 replaced).
  std::string text() const;
  // The same value as a generic one (keys sorted), for callers that inspect it.
  Json json() const;
  operator Json() const { return json(); }

 private:
  std::variant<Json, json::Ordered> value_;
};

// One call from the page. Copies share one reply channel, which takes exactly one answer: the
// first `resolve` or `reject` wins, later ones are ignored. An invocation dropped unanswered is
// rejected so the page's promise never hangs. Any thread may answer.
class Invocation {
 public:
  using Sender = std::function<void(bool ok, Reply value)>;
  Invocation(std::string command, Payload payload, AppHandle app, std::string window_label, Sender send);

  const std::string& command() const { return state_->command; }
  const Payload& payload() const { return state_->payload; }
  const AppHandle& app() const { return state_->app; }
  const std::string& window_label() const { return state_->window_label; }

  void resolve(Reply value) const { answer(true, std::move(value)); }
  void reject(Json value) const { answer(false, Reply(std::move(value))); }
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
  void answer(bool ok, Reply value) const;
  std::shared_ptr<State> state_;
};

// Answers whether it knew the command; a known command is always answered through the
// invocation, an unknown one is left for the shell to reject as not found.
using InvokeHandler = std::function<bool(const Invocation&)>;

// The shell's own rejection texts. Their wording is ours; each names the command (and the key).
namespace ipc_error {
std::string not_found(std::string_view command);
std::string not_allowed(std::string_view command);
std::string not_supported(std::string_view command);
std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason);
std::string missing_key(std::string_view command, std::string_view key);
std::string byte_payload(std::string_view command, std::string_view key);
std::string unmanaged_state(std::string_view command, std::string_view argument);
}  // namespace ipc_error

// Name → body. Synchronous bodies run on the calling (main) thread before `dispatch` returns;
// asynchronous bodies are handed whole to `spawn` and run there, so an asynchronous command does
// no work on the main thread. A body answers with a value (generic or record) or an error string,
// which reaches the page unchanged as the rejection.
class CommandTable {
 public:
  using Result = std::expected<Reply, std::string>;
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

// True when `url` is a document of `origin` ("kelvane-app://localhost/index.html").
bool is_page_url(std::string_view url, std::string_view origin);
// Checks one message posted to the bridge: the main window shows `shown_url`, which must be a
// document of `origin`; `text` (none when the message was not a string) must parse and carry
// `token`. The error names what was wrong, never the content.
std::expected<BridgeRequest, std::string> accept_page_message(std::string_view shown_url,
                                                              std::optional<std::string_view> text,
                                                              std::string_view origin, std::string_view token);
// A fresh per-process token: 32 random bytes as hex.
std::string make_bridge_token();
// The script injected at document start into the top frame of `origin`. `page_settings` (an
// object of strings) becomes the page's read-only `window.__KELVANE__.settings`.
std::string bridge_script(std::string_view token, std::string_view origin, const json::Ordered& page_settings);
// The script that hands one event to the page's listeners.
std::string event_script(std::string_view event, const Json& payload);
// The text sent back for one answer; the bridge script resolves or rejects from it.
std::string reply_text(bool ok, const Reply& value);

// Whether the page of a window may run a framework command: refused when the configuration does
// not grant it to that window, unsupported when it is granted but this shell does not implement it.
enum class FrameworkAccess { granted, refused, unsupported };
FrameworkAccess framework_access(const AppConfig& config, std::string_view window_label, std::string_view command);
// The framework commands this shell implements (every one of them granted to "main").
const std::set<std::string, std::less<>>& implemented_framework_commands();

// Handles a framework command ("plugin:..."): refuses one not granted to the calling window,
// answers "not supported here" for a granted one this shell does not implement, and runs the
// others on the main thread. False when the name is not a framework command.
bool handle_framework_command(const Invocation& invocation);

}  // namespace shell
