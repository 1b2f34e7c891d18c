/*
 * Polls the account's focus invitations, caches the latest list and posts macOS notifications for
 * new ones. `PollLoop::run` calls `tick` on a fixed schedule; a successful `tick` stores the list,
 * emits an event and lets `notify_new` queue notifications. The queue works them off one by one in
 * a task of its own, since each may wait for the system's verdict. A persisted list of ids
 * prevents repeats across restarts, and the shared InFlight set prevents them within a run.
 * Removing the files of a retired background agent is separate from all this.
 */
#include "cloud/invite_poll.h"

#include <cstdlib>
#include <filesystem>
#include <future>
#include <limits>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "cloud/invites.h"
#include "cloud/session.h"
#include "platform/system_tool.h"
#include "shell/notify.h"
#include "shell/runtime.h"
#include "store/db.h"
#include "store/log.h"

namespace invite_poll {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

namespace {

struct Cache {
  std::mutex mutex;
  std::optional<std::pair<std::string, json::Value>> value;
};

Cache& cache() {
  static Cache c;
  return c;
}

// The notified list as stored; anything but a list counts as empty.
json::Value notified_list(db::Conn& conn, std::string_view key) {
  json::Value list = db::kv_get_json(conn, key);
  return list.is_array() ? list : json::Value::array();
}

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

bool still_signed_in_as(const shell::AppHandle& app, const std::string& account_id) {
  return cloud::invite_account_id(app) == account_id && cloud::load_token().has_value();
}

// Posts and waits for the system's verdict: nothing on success, else the failure's text.
std::optional<std::string> post_and_confirm(const std::string& identifier, const std::string& title,
                                            const std::string& body, std::chrono::milliseconds completion_wait) {
  if (notify::permission_status_blocking() != "granted") return std::string(kPermissionMissing);
  notify::Reply reply;
  auto verdict = reply.get_future();
  if (auto submitted = notify::submit(title, body, identifier, std::move(reply)); !submitted)
    return std::move(submitted.error());
  if (verdict.wait_for(completion_wait) != std::future_status::ready) return std::string(kConfirmationTimedOut);
  try {
    if (auto outcome = verdict.get(); !outcome) return std::move(outcome.error());
  } catch (const std::future_error&) {
    // The center let go of the request without a verdict: no confirmation will come.
    return std::string(kConfirmationTimedOut);
  }
  return std::nullopt;
}

}  // namespace

// ---- the cache ----

json::Value pending_for(const std::optional<std::string>& account_id) {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  // A list cached for another account is hidden rather than returned, so a switch of account
  // cannot show the previous one's invitations.
  if (!account_id || !c.value || c.value->first != *account_id) return json::Value::array();
  return c.value->second;
}

void store_pending(std::string account_id, json::Value invites) {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  c.value.emplace(std::move(account_id), std::move(invites));
}

void clear_pending() {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  c.value.reset();
}

// ---- pieces of one poll ----

std::string notified_key(std::string_view account_id) { return fmt::format("focus_invites_notified:{}", account_id); }

std::string notification_body(const json::Value& invite) {
  auto text = [&invite](const char* key, std::string_view fallback) {
    if (invite.is_object()) {
      if (auto it = invite.find(key); it != invite.end() && it->is_string()) return it->get<std::string>();
    }
    return std::string(fallback);
  };
  return fmt::format("{} started {}. Open Kelvane to join.", text("fromDeviceName", "Another device"),
                     text("sessionName", "a focus session"));
}

// Gives the id only while time remains. The unsigned test comes first because is_number_integer is
// also true for unsigned values: 30 passes as unsigned, while 0 and -5 give nothing.
std::optional<std::string> notifiable_id(const json::Value& invite) {
  if (!invite.is_object()) return std::nullopt;
  auto id = invite.find("id");
  auto remaining = invite.find("remainingSeconds");
  if (id == invite.end() || !id->is_string() || remaining == invite.end()) return std::nullopt;
  // Integers only: nlohmann keeps 12.5 (and 30.0) as floating point.
  const bool positive = remaining->is_number_unsigned() ? remaining->get<std::uint64_t>() > 0
                        : remaining->is_number_integer() ? remaining->get<std::int64_t>() > 0
                                                         : false;
  if (!positive) return std::nullopt;
  return id->get<std::string>();
}

// Ticks stay on the grid of due plus whole periods, and missed ones are skipped, not made up in a
// burst. With a period of 5 s and due at 100 s, now at 103 s gives 105 s; now at 112 s is 12 s
// behind, which rounds up to 3 steps and gives 115 s. The period must not be zero, as it divides.
steady_clock::time_point next_tick(steady_clock::time_point due, std::chrono::milliseconds period,
                                   steady_clock::time_point now) {
  const auto next = due + period;
  if (next >= now) return next;
  const auto behind = now - due;
  const auto steps = (behind + period - steady_clock::duration(1)) / period;  // rounded up
  return due + steps * period;
}

bool InFlight::insert(const std::string& entry) {
  std::lock_guard lock(mutex);
  return entries.insert(entry).second;
}

void InFlight::erase(const std::string& entry) {
  std::lock_guard lock(mutex);
  entries.erase(entry);
}

void post_invite_notification(const shell::AppHandle& app, const std::string& account_id,
                              const std::string& invite_id, const std::string& notified_list_key,
                              const std::string& title, const std::string& body,
                              const std::shared_ptr<InFlight>& in_flight, std::chrono::milliseconds completion_wait) {
  const std::string entry = account_id + ":" + invite_id;
  // Checked again here because the task may have waited in the queue while the user signed out.
  // Dropping the entry lets a later poll try the invitation again, as does the failure branch
  // below.
  if (!still_signed_in_as(app, account_id)) {
    in_flight->erase(entry);
    return;
  }
  if (auto failure = post_and_confirm("focus-invite-" + invite_id, title, body, completion_wait)) {
    klog::warn(kTarget, "focus invite {}: notification failed: {}", klog::quoted(invite_id),
               klog::quoted(*failure));
    in_flight->erase(entry);
    return;
  }
  std::expected<void, std::string> written;
  if (auto store = app.try_state<db::Db>()) {
    // Read, append and write under one hold of the store, so parallel tasks keep each other's ids.
    auto conn = store->conn();
    json::Value list = notified_list(*conn, notified_list_key);
    list.push_back(invite_id);
    // The newest id sits at the end, so the cut takes the oldest from the front: with a limit of
    // 3, a list of 4 loses its first.
    if (list.size() > kNotifiedKept) list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - kNotifiedKept));
    written = db::kv_set_json(*conn, notified_list_key, list);
  } else {
    written = std::unexpected(std::string("the store is not open"));
  }
  // A failed write is only logged: the notification is already out and the in-flight entry covers
  // the rest of this run, but after a restart the invitation can be notified again.
  if (!written) klog::warn(kTarget, "could not persist focus invite notification: {}", written.error());
  // The in-flight entry stays: this run never notifies the invitation again.
  klog::info(kTarget, "focus invite {}: notification accepted by macOS", klog::quoted(invite_id));
}

// Queues the task, or returns false when capacity_ tasks are already waiting; the one being run is
// no longer counted. At most one drain is active, because running_ is set under the lock by the
// push that starts it.
bool NotificationQueue::push(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (waiting_.size() >= capacity_) return false;
    waiting_.push_back(std::move(task));
    if (running_) return true;
    running_ = true;
  }
  // Started outside the lock, since drain takes the same mutex and would deadlock under a spawn_
  // that runs its task at once. The captured shared pointer keeps the queue alive until drain
  // ends.
  spawn_([self = shared_from_this()] { self->drain(); });
  return true;
}

void NotificationQueue::drain() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      // Finding the queue empty and clearing running_ happen under one hold. Otherwise a push in
      // between would see running_ still true, start no drain and leave its task lying.
      if (waiting_.empty()) {
        running_ = false;
        return;
      }
      task = std::move(waiting_.front());
      waiting_.pop_front();
    }
    task();
  }
}

// ---- the loop ----

PollLoop::PollLoop(shell::AppHandle app, Timings timings, Fetch fetch, Spawn spawn)
    : app_(std::move(app)), timings_(timings), fetch_(std::move(fetch)) {
  if (!fetch_) fetch_ = [app = app_](const cloud::RequestOptions& o) { return cloud::fetch_focus_invites(app, o); };
  if (!spawn) spawn = [](std::function<void()> task) { (void)rt::spawn_blocking(std::move(task)); };
  notifications_ = std::make_shared<NotificationQueue>(std::move(spawn), kQueuedNotifications);
}

void PollLoop::tick() {
  const auto account = cloud::invite_account_id(app_);
  if (!account || !cloud::load_token()) {
    clear_pending();
    (void)app_.emit(kUpdatedEvent, nullptr);
    return;
  }

  cloud::RequestOptions options;
  options.bound = timings_.poll_bound;
  const auto started = steady_clock::now();
  auto invites = fetch_(options);
  if (!invites) {
    std::string failure = std::move(invites.error());
    if (steady_clock::now() - started >= timings_.poll_bound)
      failure = fmt::format("no answer within {} ms ({})", timings_.poll_bound.count(), failure);
    // Saturates instead of wrapping to 0. The log below takes failures 1, 12, 24, 36 and so on, so
    // a long outage does not fill it.
    if (failures_ < std::numeric_limits<std::uint32_t>::max()) ++failures_;
    if (failures_ == 1 || failures_ % 12 == 0)
      klog::warn(kTarget, "focus invite poll failed (attempt {}): {}", failures_, klog::quoted(failure));
    return;
  }
  failures_ = 0;
  // A reply about an account that is no longer signed in here is dropped; a new token of the same
  // account keeps it.
  if (!still_signed_in_as(app_, *account)) return;

  // Stored before the event goes out: the event carries no data, so a listener that asks
  // pending_for in response must already find the new list.
  store_pending(*account, *invites);
  (void)app_.emit(kUpdatedEvent, nullptr);
  notify_new(*account, *invites);
}

void PollLoop::notify_new(const std::string& account_id, const json::Value& invites) {
  if (!invites.is_array()) return;
  auto store = app_.try_state<db::Db>();
  if (!store) return;
  const std::string key = notified_key(account_id);
  json::Value notified;
  {
    // A snapshot is enough: an id written by a task after this read still has its in-flight entry,
    // so the insert below refuses it.
    auto conn = store->conn();
    notified = notified_list(*conn, key);
  }
  for (const auto& invite : invites) {
    auto id = notifiable_id(invite);
    if (!id) continue;
    if (std::find(notified.begin(), notified.end(), json::Value(*id)) != notified.end()) continue;
    const std::string entry = account_id + ":" + *id;
    if (!in_flight_->insert(entry)) continue;
    const bool queued = notifications_->push([app = app_, account_id, id = *id, key, body = notification_body(invite),
                                              in_flight = in_flight_, wait = timings_.completion_wait] {
      post_invite_notification(app, account_id, id, key, std::string(kTitle), body, in_flight, wait);
    });
    // The queue is full: the rest of this list waits for a later poll.
    if (!queued) {
      // Without this the claim would outlive the dropped task and later polls would skip the
      // invitation.
      in_flight_->erase(entry);
      break;
    }
  }
}

void PollLoop::run(std::optional<std::uint64_t> ticks, std::function<steady_clock::time_point()> now,
                   std::function<void(steady_clock::time_point)> sleep_until) {
  if (!now) now = [] { return steady_clock::now(); };
  if (!sleep_until) sleep_until = [](steady_clock::time_point t) { std::this_thread::sleep_until(t); };
  auto due = now();
  for (std::uint64_t done = 0;;) {
    tick();
    // The limit is tested after the tick, so even a limit of 0 runs one; without a limit the loop
    // goes on for good.
    if (ticks && ++done >= *ticks) return;
    due = next_tick(due, timings_.period, now());
    sleep_until(due);
  }
}

void spawn_poll_loop(const shell::AppHandle& app) {
  (void)rt::spawn([app] {
    PollLoop loop(app);
    loop.run();
  });
}

// ---- the retired agent ----

void remove_poll_agent(platform::SystemTool& tools) {
  std::string uid;
  if (auto out = tools.run("id", {"-u"})) uid = std::string(trim(out->out));
  (void)tools.run("launchctl", {"bootout", fmt::format("gui/{}/{}", uid, kAgentLabel)});

  const char* home = std::getenv("HOME");
  if (home == nullptr) return;
  // bootout unloads the running job; the plist has to go as well, or launchd would load the agent
  // again at the next login.
  const fs::path plist = fs::path(home) / "Library" / "LaunchAgents" / fmt::format("{}.plist", kAgentLabel);
  std::error_code ec;
  if (fs::symlink_status(plist, ec).type() != fs::file_type::not_found && !ec) {
    if (fs::remove(plist, ec) && !ec) {
      klog::info(kTarget, "removed the obsolete invite-poll agent");
    } else {
      klog::warn(kTarget, "could not remove the invite-poll plist: {}", ec ? ec.message() : "it is still there");
    }
  }
  const fs::path support = fs::path(home) / "Library" / "Application Support" / "in.kelvane.desktop";
  // ec only keeps remove from throwing; its value is not looked at, so an absent file passes
  // silently.
  for (const char* name : {"invite-poll.json", "invite-poll-seen.txt"}) fs::remove(support / name, ec);
}

void remove_poll_agent() { remove_poll_agent(platform::systemTool()); }

}  // namespace invite_poll
