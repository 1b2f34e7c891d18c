// The background side of focus invitations: a loop that asks the cloud service every 5 seconds
// for the invitations pending for this Mac, keeps the last list for the page (`pending_for`),
// tells the page with the event "focus-invites-updated", and shows one notification per new
// invitation; and, at every start, the removal of the retired invitation-poll launch agent.
//
// State: the cache (process-wide, in memory), the in-flight set of one loop (in memory), and per
// account the ids already notified on this Mac: the store's kv entry "focus_invites_notified:"
// + account id, a JSON list of the newest 200 ids, oldest first.
//
// Threads: the loop is one runtime task, one poll at a time, each bounded; notification tasks run
// on the blocking pool one at a time, at most kQueuedNotifications waiting behind the one running
// (an invitation left out is taken at a later poll), and are never awaited by the loop.
// `remove_poll_agent` blocks on two tools (main thread at start-up, before the window). Everything
// else may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "cloud/client.h"
#include "platform/json.h"
#include "shell/app.h"

namespace platform {
class SystemTool;
}

namespace invite_poll {

inline constexpr std::string_view kTarget = "kelvane_lib::invite_poll";
inline constexpr std::string_view kUpdatedEvent = "focus-invites-updated";
inline constexpr std::string_view kAgentLabel = "in.kelvane.desktop.invitepoll";
inline constexpr std::string_view kTitle = "Join a focus session";
inline constexpr std::size_t kNotifiedKept = 200;
// A service that lists thousands of new invitations must not start thousands of tasks, each
// blocking a thread of the pool for seconds.
inline constexpr std::size_t kQueuedNotifications = 32;
inline constexpr std::string_view kPermissionMissing =
    "notification permission is not granted; enable it in System Settings";
inline constexpr std::string_view kConfirmationTimedOut = "notification confirmation timed out";

// The bounds of the loop. The defaults are the program's; tests run them in milliseconds.
struct Timings {
  std::chrono::milliseconds period{5'000};
  std::chrono::milliseconds poll_bound{4'000};
  std::chrono::milliseconds completion_wait{3'000};
};

// ---- the cache the page reads ----

// The list of the last successful poll when it was `account_id`'s, else an empty list.
json::Value pending_for(const std::optional<std::string>& account_id);
void store_pending(std::string account_id, json::Value invites);
void clear_pending();

// ---- pieces of one poll ----

// "focus_invites_notified:" + account id.
std::string notified_key(std::string_view account_id);
// "{device} started {session}. Open Kelvane to join.", with "Another device" and "a focus
// session" standing in for a member that is not a string.
std::string notification_body(const json::Value& invite);
// The invitation's id when it should be notified: an `id` string and a `remainingSeconds` integer
// above 0 (a fraction, text or a missing member never notifies).
std::optional<std::string> notifiable_id(const json::Value& invite);
// The next tick on the grid start + k·period after the one due at `due`, skipping every grid
// point that already passed by `now`, so polls never run back to back to catch up.
std::chrono::steady_clock::time_point next_tick(std::chrono::steady_clock::time_point due,
                                                std::chrono::milliseconds period,
                                                std::chrono::steady_clock::time_point now);

// Entries "account id:invitation id" of notifications being posted or posted in this run.
struct InFlight {
  std::mutex mutex;
  std::set<std::string> entries;
  bool insert(const std::string& entry);
  void erase(const std::string& entry);
};

// Posts one invitation's notification and records it (see the module comment). Blocks for the
// permission query and up to `completion_wait` for the system's confirmation: blocking pool only.
void post_invite_notification(const shell::AppHandle& app, const std::string& account_id,
                              const std::string& invite_id, const std::string& notified_list_key,
                              const std::string& title, const std::string& body,
                              const std::shared_ptr<InFlight>& in_flight,
                              std::chrono::milliseconds completion_wait = Timings{}.completion_wait);

// Runs the tasks pushed to it one after another on one task started by `spawn`, which ends when
// the queue is empty; the next push starts another. At most `capacity` tasks wait behind the one
// running. Any thread.
class NotificationQueue : public std::enable_shared_from_this<NotificationQueue> {
 public:
  using Spawn = std::function<void(std::function<void()>)>;
  NotificationQueue(Spawn spawn, std::size_t capacity) : spawn_(std::move(spawn)), capacity_(capacity) {}

  // False, and `task` dropped, when `capacity` tasks already wait.
  bool push(std::function<void()> task);

 private:
  void drain();

  Spawn spawn_;
  std::size_t capacity_;
  std::mutex mutex_;
  std::deque<std::function<void()>> waiting_;
  bool running_ = false;
};

// ---- the loop ----

class PollLoop {
 public:
  // The pending list (cloud::fetch_focus_invites in the program) with the poll's bound.
  using Fetch = std::function<std::expected<json::Value, std::string>(const cloud::RequestOptions&)>;
  // Starts the task that runs the queued notifications (the runtime's blocking pool in the program).
  using Spawn = NotificationQueue::Spawn;

  PollLoop(shell::AppHandle app, Timings timings = {}, Fetch fetch = {}, Spawn spawn = {});

  // One poll, start to end; notification tasks are queued, not awaited.
  void tick();
  // Ticks on the grid until `ticks` polls ran (forever without), sleeping with `sleep_until`.
  void run(std::optional<std::uint64_t> ticks = std::nullopt,
           std::function<std::chrono::steady_clock::time_point()> now = {},
           std::function<void(std::chrono::steady_clock::time_point)> sleep_until = {});

  std::uint32_t failures() const { return failures_; }
  const std::shared_ptr<InFlight>& in_flight() const { return in_flight_; }

 private:
  void notify_new(const std::string& account_id, const json::Value& invites);

  shell::AppHandle app_;
  Timings timings_;
  Fetch fetch_;
  std::shared_ptr<NotificationQueue> notifications_;
  std::shared_ptr<InFlight> in_flight_ = std::make_shared<InFlight>();
  std::uint32_t failures_ = 0;
};

// Starts the program's loop as a detached task and returns at once.
void spawn_poll_loop(const shell::AppHandle& app);

// Boots out the retired invitation-poll agent ("launchctl bootout gui/<uid>/<label>") and deletes
// its property list and its two files. Never fails; only the plist's removal is logged.
void remove_poll_agent(platform::SystemTool& tools);
void remove_poll_agent();

}  // namespace invite_poll
