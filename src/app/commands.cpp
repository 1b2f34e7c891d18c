/*
 * Declares the commands a page can call and loads them into the shell's table. `command` ties a
 * body to its parameter kinds, and the small builders around it choose how the command runs.
 * `build` lists the commands, `all` keeps that list for the life of the process, and `make_table`
 * installs it. On a call the arguments are decoded from left to right; only if all of them decode
 * does the body run, usually handing them to the module that does the work. Its result then
 * becomes the JSON reply or the error text.
 */
#include "app/commands.h"

#include <atomic>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "app/startup.h"
#include "blocking/apps.h"
#include "blocking/blocking.h"
#include "blocking/hardlock.h"
#include "blocking/helper_status.h"
#include "blocking/schedules.h"
#include "cloud/account.h"
#include "cloud/calls.h"
#include "cloud/device.h"
#include "cloud/devices.h"
#include "cloud/focus_event_outbox.h"
#include "cloud/invites.h"
#include "friend_focus/events.h"
#include "friend_focus/friend_focus.h"
#include "friend_focus/records.h"
#include "friend_focus/room_commands.h"
#include "friend_focus/state.h"
#include "installation/persistence.h"
#include "installation/update/update.h"
#include "shell/links.h"
#include "shell/notify.h"
#include "shell/runtime.h"

namespace commands {

namespace {

using namespace command_args;
using shell::AppHandle;
using shell::Invocation;

// The values reach the body in the order of `params`, as rvalues and through a const reference to
// the body. A mutable lambda or a parameter taken by non-const lvalue reference therefore does not
// compile.
template <class Body, class... P>
Command command(std::string name, Runs runs, Body body, P... params) {
  // The descriptions are taken from the same parameter objects that later decode the call, so what
  // the table says about a command cannot drift from what it reads.
  Command c{name, runs, {params.info()...}, true, nullptr};
  // The closure owns the body and a copy of each parameter kind, so it does not depend on anything
  // local to this function. The kinds hold their keys as bare pointers, however, and those are
  // copied as pointers.
  c.body = [body = std::move(body), ps = std::make_tuple(params...)](const Invocation& inv) {
    return call_with(inv, body, ps);
  };
  return c;
}

Command sync(std::string name, auto body, auto... params) {
  return command(std::move(name), Runs::sync, std::move(body), params...);
}
Command async(std::string name, auto body, auto... params) {
  return command(std::move(name), Runs::async, std::move(body), params...);
}
Command serial(std::string name, auto body, auto... params) {
  return command(std::move(name), Runs::serial, std::move(body), params...);
}
// A serial command that only reads: a call while another is under way shares its answer.
Command reader(std::string name, auto body, auto... params) {
  Command c = serial(std::move(name), std::move(body), params...);
  // Callers that overlap get one answer, so this suits only commands whose calls do not differ by
  // payload. The readers in the table take nothing but the application handle or a managed state.
  c.serial.shares_answer = true;
  return c;
}
// The writers of the helper's and the program's launch items, one at a time.
constexpr std::string_view kLaunchItemsLane = "launch items";
Command launch_item_writer(std::string name, auto body, auto... params) {
  Command c = serial(std::move(name), std::move(body), params...);
  // `install_helper`, `set_login_item` and `set_app_login_item` meet in this lane because they
  // carry the same string. A new command that writes launch items has to be built here too, or it
  // would not be in the lane with them.
  c.serial.lane = std::string(kLaunchItemsLane);
  return c;
}

// A command whose module is not built yet: its arguments are read exactly as the finished
// command will read them, then it answers that it is not available.
Command pending(std::string name, Runs runs, auto... params) {
  auto body = [text = not_available_text(name)](auto&&...) -> std::expected<void, std::string> {
    return std::unexpected(text);
  };
  Command c = command(std::move(name), runs, std::move(body), params...);
  c.available = false;
  return c;
}

// ---- parameter names ----
const App kApp{};
// The template argument selects the state. The first string appears in the unmanaged-state error
// and the description, the second only in the description, so changing either does not change
// which state is found.
const Managed<lib::CloseGuard> kGuard{"guard", "CloseGuard"};
const Managed<friend_focus::RoomRuntime> kRoom{"runtime", "RoomRuntime"};
const Managed<update::UpdateState> kUpdate{"state", "UpdateState"};
// Pass a string literal: the pointer is kept as long as the command list, which lives until the
// process ends.
String str(const char* key) { return {key}; }

// The parameter kinds after each lambda must follow the order of the lambda's own parameters. The
// compiler catches a swap between different types, but not between two strings: exchanging
// `str("title")` and `str("body")` would compile and mix up the values.
std::vector<Command> build() {
  std::vector<Command> c;

  // ---- application shell ----
  c.push_back(async("notification_permission_status",
                    [] { return notify::notification_permission_status(*notify::notifier()); }));
  // The notifier is fetched inside the lambda, so it is looked up at each call and not when the
  // list is built.
  c.push_back(async("request_notification_permission",
                    [] { return notify::request_notification_permission(*notify::notifier()); }));
  c.push_back(sync(
      "notify", [](const std::string& title, const std::string& body) { return notify::post(title, body); },
      str("title"), str("body")));
  c.push_back(sync("open_notification_settings", [] { return lib::open_notification_settings(); }));
  c.push_back(sync("open_url", [](const std::string& url) { return lib::open_url_checked(url); }, str("url")));
  // Serial, but without a shared answer: each call brings its own image and file name, so a second
  // call that took the first one's answer would never save its file.
  c.push_back(serial(
      "save_png", [](const std::string& data_url, const std::string& filename) { return lib::save_png(data_url, filename); },
      str("dataUrl"), str("filename")));
  // The payload key comes first here, so when `locked` is malformed and the guard is unmanaged as
  // well, the caller is told about `locked`. Commands that list a managed state before their keys
  // report the state first.
  c.push_back(sync(
      "set_close_guard",
      [](bool locked, const std::shared_ptr<lib::CloseGuard>& guard) {
        // Relaxed order publishes the flag alone. A reader that sees the new value may not
        // conclude that other writes made before it are visible too.
        guard->value.store(locked, std::memory_order_relaxed);
      },
      Bool{"locked"}, kGuard));
  c.push_back(sync("show_window", [](const AppHandle& app) { lib::show_main(app); }, kApp));

  // ---- blocking, hard locks and schedules ----
  c.push_back(async(
      "apply_block",
      // The room runtime must be set up, though apply_block leaves its lock to the room work.
      [](const AppHandle& app, const std::shared_ptr<friend_focus::RoomRuntime>& /*rooms*/, blocking::BlockConfig config,
         const std::optional<std::string>& expected_owner) -> std::expected<json::Ordered, std::string> {
        // The status type is no reply by itself, so it is unwrapped here: an error passes on
        // unchanged and a value is turned into JSON. `config` is taken by value so that it can be
        // moved on. A missing or null `expectedOwner` arrives as an empty optional.
        auto status = blocking::apply_block(friend_focus::room_hooks(app), std::move(config), expected_owner);
        if (!status) return std::unexpected(std::move(status.error()));
        return status->to_json();
      },
      kApp, kRoom, Record<blocking::BlockConfig>{"config", "BlockConfig", &blocking::config_from_json},
      OptionalString{"expectedOwner"}));
  c.push_back(sync("stop_blocking", [] { return blocking::stop_blocking(); }));
  c.push_back(reader("blocking_status", [] { return blocking::blocking_status().to_json(); }));
  c.push_back(reader("block_stats", [] { return blocking::block_stats().to_json(); }));
  c.push_back(reader("automation_status", [] {
    // Created as an array explicitly, so that no browsers gives [] and not null.
    json::Ordered list = json::Ordered::array();
    for (const auto& browser : blocking::automation_status()) list.push_back(browser.to_json());
    return list;
  }));
  // One bad element rejects the whole call before anything is requested. For ["a", 5] the reason
  // begins "element 1: expected a string", since the index counts from 0.
  c.push_back(serial(
      "request_automation",
      [](const std::vector<std::string>& bundle_ids) { return blocking::request_automation(bundle_ids); },
      List<std::string>{"bundleIds", "string", &string_element}));
  c.push_back(sync("open_automation_settings", [] { return blocking::open_automation_settings(); }));
  // The handle is not used, but the lambda's first parameter and `kApp` belong together and can
  // only be removed as a pair. The list is all or nothing: if one lock fails to decode,
  // `hardlock::set_hard_locks` is not called.
  c.push_back(sync(
      "set_hard_locks",
      [](const AppHandle&, std::vector<hardlock::HardLock> locks) { return hardlock::set_hard_locks(std::move(locks)); },
      kApp, List<hardlock::HardLock>{"locks", "HardLock", &hardlock::decode_lock}));
  c.push_back(sync(
      "release_hard_lock",
      [](const std::string& instance_id, const std::string& reason) {
        return hardlock::release_hard_lock(instance_id, reason);
      },
      str("instanceId"), str("reason")));
  c.push_back(sync(
      "release_all_hard_locks", [](const std::string& reason) { return hardlock::release_all_hard_locks(reason); },
      str("reason")));
  c.push_back(reader("hard_lock_state", [] { return hardlock::to_json(hardlock::hard_lock_state()); }));
  c.push_back(sync("request_unlock", [] { return hardlock::request_unlock(); }));
  c.push_back(sync("cancel_unlock", [] { return hardlock::cancel_unlock(); }));
  // To pass no windows the page has to send an empty array, which arrives as an empty vector. A
  // missing key or null is rejected before the body runs.
  c.push_back(sync(
      "set_schedule_windows",
      [](std::vector<schedules::ScheduleWindow> windows) { return schedules::set_schedule_windows(std::move(windows)); },
      List<schedules::ScheduleWindow>{"windows", "ScheduleWindow", &schedules::window_from_json}));
  c.push_back(reader("list_installed_apps", [] { return apps::to_json(apps::list_installed_apps()); }));

  // ---- cloud account and devices ----
  c.push_back(reader("auth_status", [](const AppHandle& app) { return cloud::auth_status(app).to_json(); }, kApp));
  c.push_back(sync("auth_logout", [](const AppHandle& app) { return cloud::auth_logout(app); }, kApp));
  c.push_back(reader("device_info", [](const AppHandle& app) { return device::device_info(app); }, kApp));
  // `Any` lets every JSON value through, null included. Nothing here checks the shape of the
  // event; only a missing key is refused.
  c.push_back(sync(
      "focus_event_enqueue_v2",
      [](const AppHandle& app, const std::string& owner, const Json& event) {
        return focus_event_outbox::focus_event_enqueue_v2(app, owner, event);
      },
      kApp, str("ownerUserId"), Any{"event"}));
  // Decoding asks only that both keys are present and hold strings. An empty string passes and
  // goes on to `cloud::auth_register`.
  c.push_back(async(
      "auth_register",
      [](const AppHandle& app, const std::string& email, const std::string& password) {
        return cloud::auth_register(app, email, password);
      },
      kApp, str("email"), str("password")));
  c.push_back(async(
      "auth_login",
      [](const AppHandle& app, const std::string& email, const std::string& password) {
        return cloud::auth_login(app, email, password);
      },
      kApp, str("email"), str("password")));
  c.push_back(async(
      "auth_adopt_token",
      [](const AppHandle& app, const std::string& token) { return cloud::auth_adopt_token(app, token); }, kApp,
      str("token")));
  c.push_back(async("auth_verify_email_request",
                    [](const AppHandle& app) { return cloud::auth_verify_email_request(app); }, kApp));
  c.push_back(async(
      "auth_verify_email",
      [](const AppHandle& app, const std::string& code) { return cloud::auth_verify_email(app, code); }, kApp,
      str("code")));
  c.push_back(async(
      "auth_password_reset_request",
      [](const std::string& email) { return cloud::auth_password_reset_request(email); }, str("email")));
  c.push_back(async("account_delete", [](const AppHandle& app) { return cloud::account_delete(app); }, kApp));
  c.push_back(async("register_device_cmd", [](const AppHandle& app) { return cloud::register_device_cmd(app); }, kApp));
  c.push_back(async("device_list", [](const AppHandle& app) { return cloud::device_list(app); }, kApp));
  c.push_back(async(
      "device_remove",
      [](const AppHandle& app, const std::string& device_id) { return cloud::device_remove(app, device_id); }, kApp,
      str("deviceId")));
  c.push_back(async("unpair_device", [](const AppHandle& app) { return cloud::unpair_device(app); }, kApp));
  c.push_back(async(
      "feedback_list",
      [](const AppHandle& app, const std::string& sort) { return cloud::feedback_list(app, sort); }, kApp,
      str("sort")));
  c.push_back(async(
      "feedback_submit",
      [](const AppHandle& app, const std::string& title, const std::string& body) {
        return cloud::feedback_submit(app, title, body);
      },
      kApp, str("title"), str("body")));
  c.push_back(async(
      "feedback_vote", [](const AppHandle& app, const std::string& id) { return cloud::feedback_vote(app, id); },
      kApp, str("id")));
  c.push_back(async(
      "feedback_unvote", [](const AppHandle& app, const std::string& id) { return cloud::feedback_unvote(app, id); },
      kApp, str("id")));
  c.push_back(async(
      "feedback_report",
      [](const AppHandle& app, const std::string& id, const std::string& reason) {
        return cloud::feedback_report(app, id, reason);
      },
      kApp, str("id"), str("reason")));
  // The fields are read from an object under the key `input`, as in {"input": {...}}. If they sat
  // at the top level of the payload, the call would fail for the missing key. The decoder's own
  // error text becomes the reason in the rejection.
  c.push_back(async(
      "focus_invite_send",
      [](const AppHandle& app, const cloud::FocusInviteSendInput& input) { return cloud::focus_invite_send(app, input); },
      kApp,
      Record<cloud::FocusInviteSendInput>{"input", "FocusInviteSendInput", &cloud::decode_focus_invite_send_input}));
  c.push_back(async("focus_invites_pending", [](const AppHandle& app) { return cloud::focus_invites_pending(app); },
                    kApp));
  c.push_back(async(
      "focus_invite_accept", [](const AppHandle& app, const std::string& id) { return cloud::focus_invite_accept(app, id); },
      kApp, str("id")));
  c.push_back(async(
      "focus_invite_decline",
      [](const AppHandle& app, const std::string& id) { return cloud::focus_invite_decline(app, id); }, kApp, str("id")));
  c.push_back(async(
      "focus_session_end",
      [](const AppHandle& app, const std::string& session_id) { return cloud::focus_session_end(app, session_id); },
      kApp, str("sessionId")));
  c.push_back(async(
      "focus_events_flush_v2",
      [](const AppHandle& app) -> std::expected<Json, std::string> {
        auto delivered = focus_event_outbox::focus_events_flush_v2(app);
        if (!delivered) return std::unexpected(std::move(delivered.error()));
        // Wrapped in JSON by hand because `reply_value` is overloaded for JSON values, strings and
        // booleans, and this makes the choice explicit.
        return Json(*delivered);
      },
      kApp));
  // `Any::decode` copies the value out of the payload, so the body owns it and may move it on
  // without touching the invocation.
  c.push_back(async(
      "funnel_track", [](const AppHandle& app, Json body) { return cloud::funnel_track(app, std::move(body)); },
      kApp, Any{"body"}));
  c.push_back(async(
      "onboarding_submit",
      [](const AppHandle& app, Json body) { return cloud::onboarding_submit(app, std::move(body)); }, kApp,
      Any{"body"}));

  // ---- study rooms ----
  using Runtime = std::shared_ptr<friend_focus::RoomRuntime>;
  // `Managed` rejects the call when the runtime is absent, so `room` is not null once the body
  // runs. The decoded shared pointer also keeps the runtime alive until the body returns.
  c.push_back(async(
      "friend_focus_state", [](const AppHandle& app, const Runtime& room) { return friend_focus::friend_focus_state(app, *room); },
      kApp, kRoom));
  c.push_back(async(
      "friend_focus_refresh",
      [](const AppHandle& app, const Runtime& room) { return friend_focus::friend_focus_refresh(app, *room); }, kApp,
      kRoom));
  c.push_back(async(
      "friend_focus_create",
      [](const AppHandle& app, const Runtime& room, const friend_focus::CreateInput& input) {
        return friend_focus::friend_focus_create(app, *room, input);
      },
      kApp, kRoom, Record<friend_focus::CreateInput>{"input", "CreateInput", &friend_focus::read_create_input}));
  // Takes no runtime, so unlike the neighbouring room commands it does not fail with the
  // unmanaged-state error when none is set up.
  c.push_back(async(
      "friend_focus_preview",
      [](const AppHandle& app, const std::string& code) { return friend_focus::friend_focus_preview(app, code); }, kApp,
      str("code")));
  c.push_back(async(
      "friend_focus_join",
      [](const AppHandle& app, const Runtime& room, const friend_focus::JoinInput& input) {
        return friend_focus::friend_focus_join(app, *room, input);
      },
      kApp, kRoom, Record<friend_focus::JoinInput>{"input", "JoinInput", &friend_focus::read_join_input}));
  // Only `ready` is required: {"ready": true} gives true and two empty optionals. Optional does
  // not mean lenient, though: a `targets` that is present and not null must decode, or the whole
  // call is rejected.
  c.push_back(async(
      "friend_focus_ready",
      [](const AppHandle& app, const Runtime& room, bool ready, const std::optional<std::string>& blocklist_id,
         const std::optional<friend_focus::Targets>& targets) {
        return friend_focus::friend_focus_ready(app, *room, ready, blocklist_id, targets);
      },
      kApp, kRoom, Bool{"ready"}, OptionalString{"blocklistId"},
      OptionalRecord<friend_focus::Targets>{"targets", "Targets", &friend_focus::read_targets}));
  c.push_back(async(
      "friend_focus_start", [](const AppHandle& app, const Runtime& room) { return friend_focus::friend_focus_start(app, *room); },
      kApp, kRoom));
  c.push_back(async(
      "friend_focus_leave", [](const AppHandle& app, const Runtime& room) { return friend_focus::friend_focus_leave(app, *room); },
      kApp, kRoom));
  // A missing key or null arrives as an empty optional, which
  // `friend_focus_notification_preference` can tell apart from an explicit false. Turning this
  // into a `Bool` would make the key compulsory and lose that third case.
  c.push_back(sync(
      "friend_focus_notification_preference",
      [](const AppHandle& app, std::optional<bool> enabled) {
        return friend_focus::friend_focus_notification_preference(app, enabled);
      },
      kApp, OptionalBool{"enabled"}));

  // ---- helper installation and updates ----
  c.push_back(reader("helper_status", [] { return persistence::current_status().to_json(); }));
  c.push_back(launch_item_writer("install_helper", [] { return persistence::install_helper().to_json(); }));
  c.push_back(reader("login_item_status", [] { return persistence::login_item_status(); }));
  c.push_back(launch_item_writer(
      "set_login_item", [](bool enabled) { return persistence::set_login_item(enabled); }, Bool{"enabled"}));
  c.push_back(reader("app_login_item_status", [] { return persistence::app_login_item_status(); }));
  c.push_back(launch_item_writer(
      "set_app_login_item", [](bool enabled) { return persistence::set_app_login_item(enabled); }, Bool{"enabled"}));
  // Null once the settings opened; where they are no window (the simulated Mac), what to do instead.
  c.push_back(sync("open_login_items_settings", []() -> std::expected<json::Ordered, std::string> {
    // The result has two layers. The outer one holds a failure, which becomes the error; the inner
    // one is an optional whose content is the reply. In `**opened` the first star opens the outer
    // layer and the second the inner, so both must have been tested.
    auto opened = persistence::open_login_items_settings();
    if (!opened) return std::unexpected(opened.error());
    return *opened ? json::Ordered(**opened) : json::Ordered(nullptr);
  }));
  c.push_back(reader(
      "update_status",
      [](const AppHandle& app, const std::shared_ptr<update::UpdateState>& state) {
        return update::update_status(app, *state);
      },
      kApp, kUpdate));
  c.push_back(async(
      "check_for_updates",
      [](const AppHandle& app, const std::shared_ptr<update::UpdateState>& state) {
        return update::check_for_updates(app, *state);
      },
      kApp, kUpdate));
  return c;
}

}  // namespace

// Built on the first call, once even if several threads arrive together. Later calls return the
// same vector, so references to its entries stay valid until the process ends.
const std::vector<Command>& all() {
  static const std::vector<Command> commands = build();
  return commands;
}

// `command` marks every entry as available, so a name is listed only if its builder cleared the
// flag afterwards. The names keep the order of the table.
std::vector<std::string> not_yet_available() {
  std::vector<std::string> names;
  for (const auto& c : all()) {
    if (!c.available) names.push_back(c.name);
  }
  return names;
}

std::string not_available_text(std::string_view name) {
  return fmt::format("{} is not available in this build yet", name);
}

// Only serial commands hand over their `serial` options; a lane or shared answer set on another
// kind would be ignored. `available` is not consulted, so an unavailable command is installed as
// well and answers through its body. A new `Runs` value needs a case here, otherwise its commands
// would be left out without an error.
void install(shell::CommandTable& table, const std::vector<Command>& commands) {
  for (const auto& c : commands) {
    switch (c.runs) {
      case Runs::sync:
        table.add_sync(c.name, c.body);
        break;
      case Runs::async:
        table.add_async(c.name, c.body);
        break;
      case Runs::serial:
        table.add_serial(c.name, c.body, c.serial);
        break;
    }
  }
}

shell::CommandTable make_table() {
  // The table gets a function that hands each task to the runtime. The result of `rt::spawn` is
  // dropped on purpose, so nothing here waits for a task or learns how it ended.
  shell::CommandTable table([](std::function<void()> task) { (void)rt::spawn(std::move(task)); });
  install(table, all());
  return table;
}

}  // namespace commands
