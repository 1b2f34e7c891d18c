/*
 * Turns a message from the page into a call of a native command and carries the single answer
 * back. accept_page_message checks origin, kind and size before parse_bridge_request checks the
 * token and yields a command with its payload. An Invocation carrying these can be offered to
 * handle_framework_command, which takes names starting with "plugin:", or to
 * CommandTable::dispatch; both return false, without answering, for a name they do not take.
 * Bodies run at once, through the given spawn function or on a SerialLane thread, and the copies
 * of an Invocation share one atomic flag that lets a single answer through. reply_text and
 * event_script build the text that travels to the page.
 */
#include "shell/bridge.h"

#include <sys/random.h>

#include <array>
#include <cstdint>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lib/base64.h"
#include "store/log.h"

namespace shell {

namespace {
constexpr std::string_view kTarget = "kelvane_lib::shell";
}

// ---- invocation ----------------------------------------------------------------------------

Invocation::Invocation(std::string command, Payload payload, AppHandle app, std::string window_label, Sender send)
    : state_(std::make_shared<State>(std::move(command), std::move(payload), std::move(app), std::move(window_label),
                                     std::move(send))) {}

// Runs when the last copy of the invocation goes, on whichever thread held it. The exchange makes
// this a no-op after a normal answer, so a body that merely forgets its invocation still gets the
// call rejected.
Invocation::State::~State() {
  if (!answered.exchange(true) && send) {
    send(false, Reply(fmt::format("command {} ended without a reply", command)));
  }
}

std::string Reply::text() const {
  // Each JSON type names its own error handler through decltype, so one lambda serves both
  // alternatives. With "replace", a string holding invalid UTF-8 still gives text; the library's
  // default would throw in the middle of an answer.
  return std::visit(
      [](const auto& v) { return v.dump(-1, ' ', false, std::remove_cvref_t<decltype(v)>::error_handler_t::replace); },
      value_);
}

Json Reply::json() const {
  if (const Json* generic = std::get_if<Json>(&value_)) return *generic;
  return Json(std::get<json::Ordered>(value_));
}

void Invocation::answer(bool ok, Reply value) const {
  // The exchange is one atomic step: of two threads answering together exactly one sees false and
  // goes on to send.
  if (state_->answered.exchange(true)) return;
  if (state_->send) state_->send(ok, std::move(value));
}

// ---- rejection texts -----------------------------------------------------------------------

namespace ipc_error {
std::string not_found(std::string_view command) { return fmt::format("command {} not found", command); }
std::string not_allowed(std::string_view command) {
  return fmt::format("command {} is not allowed for this window", command);
}
std::string not_supported(std::string_view command) {
  return fmt::format("command {} is not supported here", command);
}
std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}
std::string missing_key(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}
std::string byte_payload(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but received a byte payload", command, key);
}
std::string unmanaged_state(std::string_view command, std::string_view argument) {
  return fmt::format("state for argument `{}` of command `{}` is not managed", argument, command);
}
std::string busy(std::string_view command) {
  return fmt::format("command {} refused: too many calls are waiting; try again in a moment", command);
}
}  // namespace ipc_error

// ---- serial lane ---------------------------------------------------------------------------

struct SerialLane::State {
  std::mutex mutex;
  std::condition_variable wake;
  // Waiting jobs only: the running one has already been taken out. With a capacity of 64, one job
  // can run while 64 wait, and the next is refused.
  std::deque<std::function<void()>> jobs;
  std::size_t capacity = 0;
  bool running = false;  // the thread has started and not yet ended
  bool dropped = false;
};

SerialLane::SerialLane(std::size_t capacity) : state_(std::make_shared<State>()) { state_->capacity = capacity; }

// Does not wait for the thread. It only marks the lane and wakes the thread, which works off the
// jobs still queued and then ends by itself.
SerialLane::~SerialLane() {
  std::lock_guard lock(state_->mutex);
  state_->dropped = true;
  state_->wake.notify_all();
}

bool SerialLane::submit(std::function<void()> job) {
  // Held until the end, including while the thread starts. The new thread stops at its own lock
  // until `running` is set below, so it can neither miss the job nor clear the flag before it is
  // set.
  std::lock_guard lock(state_->mutex);
  if (state_->jobs.size() >= state_->capacity) return false;
  state_->jobs.push_back(std::move(job));
  if (!state_->running) {
    try {
      // The thread holds the state by shared pointer and not the lane itself: being detached, it
      // may outlive the lane.
      std::thread([state = state_] {
        std::unique_lock held(state->mutex);
        for (;;) {
          state->wake.wait(held, [&] { return !state->jobs.empty() || state->dropped; });
          // Tested after the wait, so an empty queue here means the lane was dropped. While jobs
          // remain the loop goes on, dropped or not.
          if (state->jobs.empty()) break;
          auto next = std::move(state->jobs.front());
          state->jobs.pop_front();
          // The job runs without the lock, so submitting never waits for a slow body, and a job
          // may itself submit to this lane.
          held.unlock();
          next();
          held.lock();
        }
        state->running = false;
      }).detach();
    } catch (const std::system_error&) {
      // The system gave no thread, so the job just pushed is taken back and reported as refused.
      // `running` stays false, and the next submit tries to start a thread again.
      state_->jobs.pop_back();
      return false;
    }
    state_->running = true;
  }
  state_->wake.notify_one();
  return true;
}

// ---- command table -------------------------------------------------------------------------

struct CommandTable::Sharing {
  std::mutex mutex;
  bool in_flight = false;         // a call is waiting on the lane or running
  Payload payload;                // its arguments
  std::vector<Invocation> joined;  // later calls with the same arguments, answered with it

  // Ends the call under way: the calls that joined it, to be answered as it was.
  std::vector<Invocation> finish() {
    std::lock_guard lock(mutex);
    in_flight = false;
    payload = Payload();
    return std::exchange(joined, {});
  }
};

CommandTable::CommandTable(Spawn spawn_async, std::size_t serial_capacity)
    : spawn_(std::move(spawn_async)), serial_capacity_(serial_capacity) {}

// Assigning by key means that adding a name a second time replaces the earlier entry, whatever way
// it ran.
void CommandTable::add_sync(std::string name, Body body) {
  entries_[std::move(name)] = Entry{Runs::sync, std::move(body), nullptr, nullptr};
}
void CommandTable::add_async(std::string name, Body body) {
  entries_[std::move(name)] = Entry{Runs::async, std::move(body), nullptr, nullptr};
}
void CommandTable::add_serial(std::string name, Body body, SerialOptions options) {
  // Copied before `name` is moved below. Lane names and command names share one space: a command
  // "a" without a lane and a command "b" with lane "a" run on the same thread, one after the
  // other.
  const std::string lane_name = options.lane.empty() ? name : options.lane;
  std::shared_ptr<SerialLane>& lane = lanes_[lane_name];
  if (!lane) lane = std::make_shared<SerialLane>(serial_capacity_);
  entries_[std::move(name)] =
      Entry{Runs::serial, std::move(body), lane, options.shares_answer ? std::make_shared<Sharing>() : nullptr};
}
// The map has no lookup by view, so a string is built for the key.
bool CommandTable::contains(std::string_view name) const { return entries_.contains(std::string(name)); }

namespace {

// Turns a thrown standard exception into an ordinary error result, so the call is still answered
// and the lane's thread survives. The exception's own text goes neither to the log nor to the
// page; both get fixed wording.
CommandTable::Result body_result(const CommandTable::Body& body, const Invocation& invocation) {
  try {
    return body(invocation);
  } catch (const std::exception& e) {
    klog::error(kTarget, "command {} failed unexpectedly", invocation.command());
    return std::unexpected(std::string("internal error"));
  }
}

void answer(const Invocation& invocation, const CommandTable::Result& result) {
  if (result) {
    // The result is copied, not moved, because one result may answer several joined calls.
    invocation.resolve(*result);
  } else {
    invocation.reject(Json(result.error()));
  }
}

void run_body(const CommandTable::Body& body, const Invocation& invocation) {
  answer(invocation, body_result(body, invocation));
}

}  // namespace

bool CommandTable::dispatch(const Invocation& invocation) const {
  auto it = entries_.find(invocation.command());
  if (it == entries_.end()) return false;
  const Entry& entry = it->second;
  switch (entry.runs) {
    case Runs::sync:
      run_body(entry.body, invocation);
      break;
    case Runs::async:
      // The body and the invocation are copied into the task, which therefore needs nothing from
      // this table once it is handed over.
      spawn_([body = entry.body, invocation] { run_body(body, invocation); });
      break;
    case Runs::serial: {
      const std::shared_ptr<Sharing>& sharing = entry.sharing;
      if (sharing) {
        std::unique_lock lock(sharing->mutex);
        // Payloads compare by value: with sorted keys, {"a":1,"b":2} equals {"b":2,"a":1}. A byte
        // payload never equals a JSON one.
        if (sharing->in_flight && sharing->payload == invocation.payload()) {
          // The answer of the call under way is as fresh as this call can ask for.
          if (sharing->joined.size() >= serial_capacity_) {
            lock.unlock();
            invocation.reject(Json(ipc_error::busy(invocation.command())));
          } else {
            sharing->joined.push_back(invocation);
          }
          break;
        }
        if (!sharing->in_flight) {
          // This call leads: its answer goes to every call that joins it until it is answered.
          sharing->in_flight = true;
          sharing->payload = invocation.payload();
          // Must be released before submit: the refusal path below calls finish(), which takes the
          // same mutex and would deadlock. Other calls may join from here on, even before the job
          // is on the lane.
          lock.unlock();
          const bool taken = entry.lane->submit([body = entry.body, invocation, sharing] {
            const Result result = body_result(body, invocation);
            // Closes the run before the first answer goes out. A page that gets its answer and
            // calls again at once thus starts a fresh run instead of joining one whose result is
            // already fixed.
            const std::vector<Invocation> joined = sharing->finish();
            answer(invocation, result);
            for (const Invocation& other : joined) answer(other, result);
          });
          if (!taken) {
            // Calls may have joined between the unlock and the refusal. They have no job that
            // would answer them, so they are refused together with the leader.
            const std::vector<Invocation> joined = sharing->finish();
            invocation.reject(Json(ipc_error::busy(invocation.command())));
            for (const Invocation& other : joined) other.reject(Json(ipc_error::busy(other.command())));
          }
          break;
        }
        // Under way with other arguments: this call runs on its own.
      }
      // Reached by commands that do not share answers, and by a sharing command whose arguments
      // differ from those under way. The latter run does not touch `sharing`, so later calls can
      // join only the leader.
      if (!entry.lane->submit([body = entry.body, invocation] { run_body(body, invocation); })) {
        invocation.reject(Json(ipc_error::busy(invocation.command())));
      }
      break;
    }
  }
  return true;
}

// ---- message checks ------------------------------------------------------------------------

namespace {

// Gathers the differences of all bytes before deciding, so for equal lengths the time taken does
// not show where the first mismatch lies.
bool same_token(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

std::expected<BridgeRequest, std::string> parse_bridge_request(std::string_view text, std::string_view token) {
  auto doc = json::parse_strict(text);
  if (!doc || !doc->is_object()) return std::unexpected("message is not a JSON object");
  auto tok = doc->find("token");
  if (tok == doc->end() || !tok->is_string() || !same_token(tok->get_ref<const std::string&>(), token)) {
    return std::unexpected("message without the bridge token");
  }
  auto cmd = doc->find("cmd");
  if (cmd == doc->end() || !cmd->is_string()) return std::unexpected("message without a command name");
  // Without "bytes" or "args" the payload stays an empty object. If both are present, "bytes" wins
  // and "args" is ignored. The type of "args" is not checked here, so a body must test it before
  // reading keys.
  BridgeRequest request{cmd->get<std::string>(), Json::object()};
  if (auto bytes = doc->find("bytes"); bytes != doc->end()) {
    if (!bytes->is_string()) return std::unexpected("bytes must be base64 text");
    auto decoded = base64::decode(bytes->get_ref<const std::string&>());
    if (!decoded) return std::unexpected("bytes are not base64");  // the detail would quote the payload
    request.payload = Bytes(std::move(*decoded));
  } else if (auto args = doc->find("args"); args != doc->end()) {
    request.payload = std::move(*args);
  }
  return request;
}

bool is_page_url(std::string_view url, std::string_view origin) {
  if (origin.empty() || !url.starts_with(origin)) return false;
  const std::string_view rest = url.substr(origin.size());
  // "kelvane-app://localhost.evil/" or "kelvane-app://localhost:1/" is another origin.
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::expected<BridgeRequest, std::string> accept_page_message(std::string_view shown_url, const IncomingMessage& message,
                                                              std::string_view origin, std::string_view token) {
  // The cheap checks come first, and the copy is made only after the measured size has passed: a
  // message of exactly 16 MiB is taken, one byte more is refused.
  if (!is_page_url(shown_url, origin)) return std::unexpected("not from the page");
  if (!message.utf8_bytes || !message.copy) return std::unexpected("message is not text");
  if (*message.utf8_bytes > kMaxBridgeMessageBytes) return std::unexpected(std::string(kTooLargeReason));
  const std::string text = message.copy();
  // The copy is what gets parsed: it is held to the limit too, whatever the measure said.
  if (text.size() > kMaxBridgeMessageBytes) return std::unexpected(std::string(kTooLargeReason));
  return parse_bridge_request(text, token);
}

std::expected<BridgeRequest, std::string> accept_page_message(std::string_view shown_url,
                                                              std::optional<std::string_view> text,
                                                              std::string_view origin, std::string_view token) {
  IncomingMessage message;
  if (text) {
    message.utf8_bytes = text->size();
    // Captures only the view, which is enough because the copy is made before this function
    // returns.
    message.copy = [text] { return std::string(*text); };
  }
  return accept_page_message(shown_url, message, origin, token);
}

std::string_view refusal_reply(std::string_view reason) {
  return reason == kTooLargeReason ? kTooLargeText : std::string_view("refused");
}

std::optional<std::string> RefusalLog::note(std::string_view reason, Clock::time_point now) {
  // Counted refusals do not move `last_line_`, so a steady flood still gives a line about once per
  // window. With a window of 10 s and refusals at 0, 3, 7 and 12 s, lines come at 0 and 12, the
  // second ending in "(2 more refused since the last such line)".
  if (last_line_ && now - *last_line_ < window_) {
    ++unlogged_;
    return std::nullopt;
  }
  std::string line = fmt::format("{}: {}", subject_, reason);
  if (unlogged_ > 0) line += fmt::format(" ({} more refused since the last such line)", unlogged_);
  last_line_ = now;
  unlogged_ = 0;
  return line;
}

std::string make_bridge_token() {
  std::array<unsigned char, 32> raw{};
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked for, so the loop continues where the last call
  // stopped until all 32 are filled. They become 64 hex digits.
  while (got < raw.size()) {
    const ssize_t n = getrandom(raw.data() + got, raw.size() - got, 0);
    if (n <= 0) fatal("no randomness for the bridge token");
    got += static_cast<std::size_t>(n);
  }
  std::string hex;
  for (unsigned char c : raw) hex += fmt::format("{:02x}", c);
  return hex;
}

std::string event_script(std::string_view event, const Json& payload) {
  const Json message = {{"event", event}, {"payload", payload}};
  // The message travels as one JSON string literal (ASCII only), never spliced in as code.
  const std::string literal = Json(message.dump()).dump(-1, ' ', true);
  return fmt::format("window.__KELVANE_EVENT__ && window.__KELVANE_EVENT__({});", literal);
}

std::string reply_text(bool ok, const Reply& value) {
  // Spliced as text so that a record keeps its key order on the way to the page.
  return fmt::format(R"({{"ok":{},"{}":{}}})", ok ? "true" : "false", ok ? "value" : "error", value.text());
}

// ---- framework commands --------------------------------------------------------------------

namespace {

// Accepts 1 to 128 characters from ASCII letters, digits and - _ : /, so "list:changed" passes
// while "a b" and an empty name fail.
bool valid_event_name(const Json& payload) {
  if (!payload.is_object()) return false;
  auto it = payload.find("event");
  if (it == payload.end() || !it->is_string()) return false;
  const std::string& name = it->get_ref<const std::string&>();
  if (name.empty() || name.size() > 128) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == ':' || c == '/';
    if (!ok) return false;
  }
  return true;
}

void answer_status(const Invocation& inv, const Status& status) {
  if (status) {
    inv.resolve(nullptr);
  } else {
    inv.reject(Json(status.error()));
  }
}

}  // namespace

// A name added here also needs a branch in handle_framework_command; without one, a granted call
// ends in a "not found" rejection. The transparent comparison lets a view be looked up without
// building a string.
const std::set<std::string, std::less<>>& implemented_framework_commands() {
  static const std::set<std::string, std::less<>> implemented = {
      "plugin:app|version",       "plugin:app|name",           "plugin:app|identifier",
      "plugin:event|listen",      "plugin:event|unlisten",     "plugin:process|restart",
      "plugin:window|minimize",   "plugin:window|close",       "plugin:window|start_dragging",
      "plugin:window|toggle_maximize", "plugin:window|set_badge_count",
  };
  return implemented;
}

FrameworkAccess framework_access(const AppConfig& config, std::string_view window_label, std::string_view command) {
  // The grant is tested first, so a window without it gets the same refusal whether or not the
  // command is implemented.
  if (!config.granted(window_label, command)) return FrameworkAccess::refused;
  if (!implemented_framework_commands().contains(command)) return FrameworkAccess::unsupported;
  return FrameworkAccess::granted;
}

bool handle_framework_command(const Invocation& inv) {
  const std::string& cmd = inv.command();
  // From here on the result is true even for rejections, because the invocation has then been
  // answered and no other handler should take it.
  if (!cmd.starts_with("plugin:")) return false;
  const AppHandle& app = inv.app();
  switch (framework_access(app.config(), inv.window_label(), cmd)) {
    case FrameworkAccess::refused:
      inv.reject(Json(ipc_error::not_allowed(cmd)));
      return true;
    case FrameworkAccess::unsupported:
      inv.reject(Json(ipc_error::not_supported(cmd)));
      return true;
    case FrameworkAccess::granted:
      break;
  }
  // Null when the payload is raw bytes, which is why the branches below test the pointer before
  // using it.
  const Json* args = std::get_if<Json>(&inv.payload());

  if (cmd == "plugin:app|version") {
    inv.resolve(app.config().version);
  } else if (cmd == "plugin:app|name") {
    inv.resolve(app.config().product_name);
  } else if (cmd == "plugin:app|identifier") {
    inv.resolve(app.config().identifier);
  } else if (cmd == "plugin:event|listen" || cmd == "plugin:event|unlisten") {
    // Listeners live in the page's bridge; native code sends every event to it.
    if (!args || !valid_event_name(*args)) {
      inv.reject(Json(ipc_error::invalid_args(cmd, "event", "expected an event name")));
    } else {
      inv.resolve(nullptr);
    }
  } else if (cmd == "plugin:process|restart") {
    answer_status(inv, app.restart());
  } else if (cmd.starts_with("plugin:window|")) {
    // The window is the caller's own, found by its label and not by an argument, so a page cannot
    // act on another window through these commands.
    auto window = app.get_window(inv.window_label());
    if (!window) {
      inv.reject(Json(fmt::format("window {} not found", inv.window_label())));
      return true;
    }
    const std::string_view op = std::string_view(cmd).substr(std::string_view("plugin:window|").size());
    if (op == "minimize") {
      answer_status(inv, window->minimize());
    } else if (op == "close") {
      answer_status(inv, window->close());
    } else if (op == "start_dragging") {
      answer_status(inv, window->start_dragging());
    } else if (op == "toggle_maximize") {
      answer_status(inv, window->toggle_maximize());
    } else if (op == "set_badge_count") {
      // Stays empty when "count" is missing or null, or when the payload is no object, and is
      // passed on that way. 3 is accepted; 2.5 and "3" are rejected.
      std::optional<std::int64_t> count;
      if (args && args->is_object()) {
        auto it = args->find("count");
        if (it != args->end() && !it->is_null()) {
          if (!it->is_number_integer()) {
            inv.reject(Json(ipc_error::invalid_args(cmd, "count", "expected an integer or null")));
            return true;
          }
          count = it->get<std::int64_t>();
        }
      }
      answer_status(inv, window->set_badge_count(count));
    } else {
      inv.reject(Json(ipc_error::not_found(cmd)));
    }
  } else {
    inv.reject(Json(ipc_error::not_found(cmd)));
  }
  return true;
}

}  // namespace shell
