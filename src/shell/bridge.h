// The IPC bridge between the page and native code: invocations of named commands with a JSON
// object of arguments, answered once with a JSON value or rejected with a JSON value (an error
// string for command failures); the command table that routes them to synchronous bodies on the
// main thread or asynchronous bodies run as tasks; the framework commands of the page-side API
// (window operations, application information, event listening, restart), gated by the
// configuration's permission table; and the checks every message from the page passes.
//
// The message channel exists only in a script world of the bridge's own (kBridgeWorld), where
// the channel script runs in the top frame of window "main" alone: neither page scripts nor the
// scripts of any frame can post to it or see the bridge token it holds (bridge_script.cpp). A
// message is answered only while that window shows the page's own origin (page_source.h), when it
// is at most kMaxBridgeMessageBytes of UTF-8 (measured before it is copied) and carries this
// process's bridge token. No payload is ever logged: arguments carry passwords and tokens; refusals are
// logged merged (RefusalLog), so a flood of them cannot push the log's history out.
//
// Replies keep the key order of what the body answered: records (`json::Ordered`) reach the page
// with their keys in declared order, generic values (`Json`) with their keys sorted.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <cstdint>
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
// A call refused because too many calls of its off-main-thread lane are already waiting.
std::string busy(std::string_view command);
}  // namespace ipc_error

// A thread of its own that runs jobs away from the main thread, one at a time in the order they
// were handed over, with at most `capacity` of them waiting: past that a job is not taken. The
// thread starts with the first job and ends after the lane is dropped and its jobs are done. Any
// thread may submit.
class SerialLane {
 public:
  explicit SerialLane(std::size_t capacity);
  ~SerialLane();
  SerialLane(const SerialLane&) = delete;
  SerialLane& operator=(const SerialLane&) = delete;
  // False, and the job dropped, when `capacity` jobs are already waiting.
  bool submit(std::function<void()> job);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Where a serial command runs: its lane (by default one of its own; commands that must not run at
// the same time, such as two writers of one file, name the same lane), and whether a call that
// comes while another call of it with the same arguments is waiting or running shares that call's
// answer rather than running the body again (for commands that only read).
struct SerialOptions {
  std::string lane = {};  // empty: the command's own
  bool shares_answer = false;
};

// Name → body. Synchronous bodies run on the calling (main) thread before `dispatch` returns;
// asynchronous bodies are handed whole to `spawn` and run there, so an asynchronous command does
// no work on the main thread. Serial bodies (a command that would hold the window for more than a
// frame: files, tools, the keychain) run whole on their lane, away from the main thread, one at a
// time and in call order; a slow body holds only the calls of its own lane. When
// `serial_capacity` calls already wait on a lane (or share one answer), the call is refused at once
// (ipc_error::busy). A body answers with a value (generic or record) or an error string, which
// reaches the page unchanged as the rejection.
class CommandTable {
 public:
  using Result = std::expected<Reply, std::string>;
  using Body = std::function<Result(const Invocation&)>;
  using Spawn = std::function<void(std::function<void()>)>;
  static constexpr std::size_t kSerialLaneCapacity = 64;

  explicit CommandTable(Spawn spawn_async, std::size_t serial_capacity = kSerialLaneCapacity);
  void add_sync(std::string name, Body body);
  void add_async(std::string name, Body body);
  void add_serial(std::string name, Body body, SerialOptions options = {});
  bool contains(std::string_view name) const;
  // The shell's invoke handler: exact, case-sensitive lookup.
  bool dispatch(const Invocation& invocation) const;

  // The calls of one shared-answer command waiting for the answer of the one body run.
  struct Sharing;

 private:
  enum class Runs { sync, async, serial };
  struct Entry {
    Runs runs;
    Body body;
    std::shared_ptr<SerialLane> lane;    // serial only
    std::shared_ptr<Sharing> sharing;    // serial commands that share answers only
  };
  Spawn spawn_;
  std::size_t serial_capacity_;
  std::unordered_map<std::string, std::shared_ptr<SerialLane>> lanes_;
  std::unordered_map<std::string, Entry> entries_;
};

// A message from the page as the injected script sends it: JSON text of
// {"token": ..., "cmd": ..., "args": {...}} or {"token", "cmd", "bytes": base64}.
struct BridgeRequest {
  std::string command;
  Payload payload;
};
// The longest message the bridge takes, in UTF-8 bytes, counted alike on both sides: the largest
// the page sends is the share card as a PNG data URL (a 906 x 990 picture, at most about 5 MB as
// Base64), with room to spare.
inline constexpr std::size_t kMaxBridgeMessageBytes = 16 * 1024 * 1024;
// The refusal of a longer message, as the page's own refusals read; its log line says less.
inline constexpr std::string_view kTooLargeText = "invoke: the message is too large";
inline constexpr std::string_view kTooLargeReason = "message too large";
// The script world of the channel script and the message channel.
inline constexpr const char* kBridgeWorld = "kelvane-bridge";

// Parses and checks one message. Errors name what was wrong, never the content.
std::expected<BridgeRequest, std::string> parse_bridge_request(std::string_view text, std::string_view token);

// True when `url` is a document of `origin` ("kelvane-app://localhost/index.html").
bool is_page_url(std::string_view url, std::string_view origin);
// A message as it arrives from the page: its length in UTF-8 bytes, measured where it lies (none
// when it is not text), and the way to copy it out, taken only once that length is within the
// limit: a message too large is refused before any copy of it is made.
struct IncomingMessage {
  std::optional<std::size_t> utf8_bytes;
  std::function<std::string()> copy;
};
// Checks one message posted to the bridge: the main window shows `shown_url`, which must be a
// document of `origin`; the message must be text of at most kMaxBridgeMessageBytes, parse and
// carry `token`. The error names what was wrong (kTooLargeReason for the size), never the content.
std::expected<BridgeRequest, std::string> accept_page_message(std::string_view shown_url, const IncomingMessage& message,
                                                              std::string_view origin, std::string_view token);
// The same for a message already copied out (none when it was not a string).
std::expected<BridgeRequest, std::string> accept_page_message(std::string_view shown_url,
                                                              std::optional<std::string_view> text,
                                                              std::string_view origin, std::string_view token);
// What the page is answered for a refused message: the size refusal in the page's own words, any
// other as a bare "refused" (a frame or a stray script learns nothing from it).
std::string_view refusal_reply(std::string_view reason);
// A fresh per-process token: 32 random bytes as hex.
std::string make_bridge_token();
// The channel script, injected at document start into the top frame of `origin` in kBridgeWorld:
// it alone holds `token` and posts to native code.
std::string channel_script(std::string_view token, std::string_view origin);
// A script expression: a function (string, limit) → the string's length in UTF-8 bytes, counting
// no further than just past `limit`. The channel script counts with it before a message leaves;
// native code counts with it, in the message's own context, before it copies one.
std::string_view utf8_length_function();
// The page script, injected at document start into the top frame of `origin` in the page's own
// world: `window.__KELVANE__`, which reaches native code only through the channel script.
// `page_settings` (an object of strings) becomes the page's read-only `window.__KELVANE__.settings`.
std::string page_script(std::string_view origin, const json::Ordered& page_settings);

// Merges the log lines of one kind of refusal (bridge messages, navigations, downloads): the first
// refusal in a window of `window` gives a line at once; later ones in that window are only counted,
// and the next line says how many there were. A page can refuse itself in a loop; the log's history
// must not go with it. One thread (the main thread) uses it.
class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RefusalLog(std::chrono::milliseconds window = std::chrono::seconds(10),
                      std::string subject = "ipc message refused")
      : window_(window), subject_(std::move(subject)) {}
  // The line to log for a refusal at `now`, or nothing while the window is still open.
  std::optional<std::string> note(std::string_view reason, Clock::time_point now);

 private:
  std::chrono::milliseconds window_;
  std::string subject_;
  std::optional<Clock::time_point> last_line_;
  std::uint64_t unlogged_ = 0;
};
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
