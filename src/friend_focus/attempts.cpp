#include "friend_focus/attempts.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <thread>

#include "friend_focus/clock.h"
#include "friend_focus/friend_focus.h"
#include "friend_focus/protection.h"
#include "friend_focus/state.h"
#include "friend_focus/study_room_policy.h"
#include "friend_focus/transport.h"
#include "platform/clock.h"
#include "shell/runtime.h"
#include "store/db.h"
#include "store/log.h"

namespace friend_focus {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTarget = "kelvane_lib::friend_focus";
constexpr std::string_view kHelperUnavailablePrefix = "helper_unavailable:";

std::atomic<std::size_t> g_in_flight{0};

// Time since `since`, none before it (a continuous clock never runs back; a test's might).
std::chrono::nanoseconds elapsed(MonoInstant since, MonoInstant now) {
  return now > since ? now - since : std::chrono::nanoseconds::zero();
}

// Under the rules' age limit: whole seconds since `created` stay below the limit's.
bool young(const PendingAttempt& a, MonoInstant now, const AttemptRules& rules) {
  return elapsed(a.created, now) < rules.max_age;
}

// The observation behind the attempt is not in the future and not older than the limit.
bool observation_fresh(const PendingAttempt& a, std::uint64_t now_ms, const AttemptRules& rules) {
  return now_ms >= a.observed_at_ms && now_ms - a.observed_at_ms < static_cast<std::uint64_t>(rules.max_age.count());
}

// The account and the generation the attempt was observed under are still the current ones.
bool same_account(const shell::AppHandle& app, const PendingAttempt& a) {
  if (ACCOUNT_GENERATION.load() != a.generation) return false;
  auto current = current_account(app);
  return current && *current == a.account;
}

bool retryable(std::uint16_t status) { return status == 0 || status == 408 || status == 429 || status >= 500; }

AttemptRules rules_of(RoomRuntime& runtime) {
  std::lock_guard attempts(runtime.attempts);
  return runtime.queue.rules;
}

// Saves unless the store already holds exactly the text this state is stored as: the loop passes
// every second and mostly finds nothing changed, and a write each time would be a commit a second.
void save_if_changed(const shell::AppHandle& app, std::string_view account, const RoomState& state) {
  if (auto store = app.try_state<db::Db>()) {
    const std::string text = json::dump_compact(room_state_value(state));
    auto conn = store->conn();
    if (db::kv_get_text(*conn, state_key(account)) == text) return;
  }
  // A failed save leaves the stored state as it was; the next pass computes the same again.
  (void)save(app, account, state);
}

// Sends the report while listening to RoomRuntime.cancel: whichever comes first decides, a coin
// when both are there. None when the cancel won; the request then runs out on its own, bounded by
// the transport's limit, and its answer is ignored.
std::optional<cloud::RoomRequestResult> send_or_cancel(const shell::AppHandle& app, RoomRuntime& runtime,
                                                       const PendingAttempt& a, std::chrono::milliseconds poll) {
  const auto ticket = runtime.cancel.ticket();
  ++g_in_flight;
  // Counted down when the task lets go of the request, whether it ran or could not start.
  std::shared_ptr<void> counted(nullptr, [](void*) { --g_in_flight; });
  auto reply = rt::spawn([app, counted = std::move(counted), account = a.account,
                          path = "/friend-focus/rooms/" + a.room_id + "/attempts", body = attempt_body(a)] {
    return cloud::friend_focus_request(app, account, path, std::optional<json::Value>(body));
  });
  static thread_local std::minstd_rand coin{std::random_device{}()};
  for (;;) {
    const bool answered = reply.wait_for(0ms) == std::future_status::ready;
    const bool cancelled = runtime.cancel.fired_since(ticket);
    if (cancelled && (!answered || coin() % 2 == 0)) return std::nullopt;
    if (answered) {
      try {
        return reply.get();
      } catch (const std::exception& e) {
        // The request could not run (no task, or it threw): a local failure, like a network error.
        return std::unexpected(cloud::RoomRequestError{0, e.what()});
      }
    }
    (void)runtime.cancel.wait_for(ticket, poll);
  }
}

// Runs `pass` now and then at every multiple of the period after the start, skipping the ticks
// that a long pass let go by instead of running them back to back.
[[noreturn]] void tick(std::chrono::milliseconds period, const std::function<void()>& pass) {
  using clock = std::chrono::steady_clock;
  period = std::max(period, std::chrono::milliseconds(1));
  auto due = clock::now();
  for (;;) {
    pass();
    due += period;
    const auto now = clock::now();
    if (due < now) due += ((now - due) / period + 1) * period;
    std::this_thread::sleep_until(due);
  }
}

std::chrono::milliseconds loop_period(const shell::AppHandle& app) {
  auto runtime = app.try_state<RoomRuntime>();
  return runtime ? rules_of(*runtime).period : AttemptRules{}.period;
}

}  // namespace

// ---- the queue ----

bool AttemptQueue::enqueue(std::string account, std::uint64_t generation, RoomAttempt attempt, MonoInstant now,
                           std::string event_id) {
  // The kind plays no part: one accepted attempt per room and minute.
  if (last_key && last_key->account == account && last_key->generation == generation &&
      last_key->room_id == attempt.room_id && elapsed(last_key->at, now) < rules.duplicate_window)
    return false;
  last_key = AttemptKey{account, attempt.room_id, generation, now};
  pending = PendingAttempt{std::move(account),
                           std::move(attempt.room_id),
                           std::move(attempt.session_id),
                           attempt.observed_at_ms,
                           attempt.kind,
                           std::move(event_id),
                           now,
                           now,
                           generation,
                           0};
  return true;
}

bool AttemptQueue::retry(PendingAttempt attempt, MonoInstant now) {
  // A newer attempt always wins, and one whose key moved on belongs to another account or room.
  if (pending || attempt.sends >= rules.max_sends || !young(attempt, now, rules)) return false;
  if (!last_key || last_key->account != attempt.account || last_key->generation != attempt.generation ||
      last_key->room_id != attempt.room_id)
    return false;
  attempt.due = now + rules.retry_delay;
  pending = std::move(attempt);
  return true;
}

std::optional<PendingAttempt> AttemptQueue::take_due(MonoInstant now) {
  if (!pending || pending->due > now) return std::nullopt;
  return std::exchange(pending, std::nullopt);
}

void AttemptQueue::clear() {
  pending.reset();
  last_key.reset();
}

json::Value attempt_body(const PendingAttempt& a) {
  return json::Value{{"eventId", a.event_id}, {"kind", attempt_kind_name(a.kind)}};
}

bool attempt_is_current(const PendingAttempt& a, const RoomState& s, std::uint64_t now_ms) {
  if (!s.account_id || *s.account_id != a.account) return false;
  if (!s.policy || s.policy->session_id != a.session_id || s.policy->room_id != a.room_id) return false;
  if (s.pending_leave || s.consumed) return false;
  if (!s.room || s.room->status != "active") return false;
  if (now_ms >= s.policy->ends_at_ms) return false;
  return study_room_policy::active(*s.policy);
}

std::size_t reports_in_flight() { return g_in_flight.load(); }

MonoInstant mono_now() { return std::chrono::nanoseconds(room_clock().continuousNs()); }

// ---- the observation loop ----

ObservationLoop::ObservationLoop(shell::AppHandle app) : app_(std::move(app)), generation_(ACCOUNT_GENERATION.load()) {}

bool ObservationLoop::seen(const std::string& id) const { return std::ranges::find(seen_, id) != seen_.end(); }

void ObservationLoop::remember(const std::string& id) {
  seen_.push_back(id);
  while (seen_.size() > kSeenObservations) seen_.pop_front();
}

void ObservationLoop::pass() {
  const std::uint64_t generation = ACCOUNT_GENERATION.load();
  if (generation != generation_) {
    seen_.clear();
    generation_ = generation;
  }
  auto account = current_account(app_);
  if (!account) return;
  auto runtime = app_.try_state<RoomRuntime>();
  if (!runtime) return;
  // A pass or a command holds the room: this second is skipped rather than waited for.
  auto held = runtime->lock.try_lock();
  if (!held) return;

  auto loaded = load(app_, *account);
  if (!loaded) return;
  RoomState& state = *loaded;
  if (auto reconciled = reconcile_local(app_, *account, state); !reconciled)
    state.error = std::move(reconciled.error());
  else if (state.error && state.error->starts_with(kHelperUnavailablePrefix))
    state.error.reset();
  save_if_changed(app_, *account, state);
  // Emitting only queues the view for the page.
  (void)app_.emit(kChangedEvent, view_json(to_view(state)));

  if (state.pending_leave || state.consumed || !state.room || state.room->status != "active" || !state.policy ||
      now_ms() >= state.policy->ends_at_ms || !study_room_policy::active(*state.policy))
    return;
  if (ACCOUNT_GENERATION.load() != generation) return;
  if (auto again = current_account(app_); !again || *again != *account) return;

  const study_room_policy::Policy& policy = *state.policy;
  for (const auto& observation : study_room_policy::observations()) {
    if (seen(observation.id)) continue;
    // Not remembered when it does not match yet: one stamped a little ahead of this clock passes later.
    if (!study_room_policy::evidence_matches(observation, policy, now_ms())) continue;
    remember(observation.id);
    RoomAttempt attempt{policy.room_id, policy.session_id, observation.observed_at_ms, observation.kind};
    std::lock_guard attempts(runtime->attempts);
    if (runtime->queue.enqueue(*account, generation, std::move(attempt), mono_now(), "mac." + observation.id))
      klog::debug(kTarget, "blocked attempt queued for the room");
  }
}

// ---- the attempt loop ----

SendOutcome attempt_pass(const shell::AppHandle& app) {
  auto runtime = app.try_state<RoomRuntime>();
  if (!runtime) return SendOutcome::none;
  std::optional<PendingAttempt> taken;
  AttemptRules rules;
  {
    std::lock_guard attempts(runtime->attempts);
    rules = runtime->queue.rules;
    taken = runtime->queue.take_due(mono_now());
  }
  if (!taken) return SendOutcome::none;
  PendingAttempt& a = *taken;

  if (!young(a, mono_now(), rules) || !observation_fresh(a, now_ms(), rules) || !same_account(app, a))
    return SendOutcome::dropped;
  auto state = load(app, a.account);
  if (!state || !attempt_is_current(a, *state, now_ms())) return SendOutcome::dropped;
  // The state check may have waited on the helper's process: the clocks and the account again.
  if (!same_account(app, a) || !young(a, mono_now(), rules) || !observation_fresh(a, now_ms(), rules))
    return SendOutcome::dropped;

  ++a.sends;
  auto reply = send_or_cancel(app, *runtime, a, rules.reply_poll);
  if (!reply) return SendOutcome::cancelled;
  if (*reply) {
    klog::info(kTarget, "blocked attempt reported to the room");
    return SendOutcome::sent;
  }
  const auto status = reply->error().status;
  if (!retryable(status)) {
    klog::info(kTarget, "blocked attempt report refused with status {}", status);
    return SendOutcome::refused;
  }
  if (!same_account(app, a)) return SendOutcome::dropped;
  std::lock_guard attempts(runtime->attempts);
  return runtime->queue.retry(std::move(a), mono_now()) ? SendOutcome::retried : SendOutcome::dropped;
}

// ---- the tasks ----

void spawn_attempt_loop(const shell::AppHandle& app) {
  (void)rt::spawn([app] { tick(loop_period(app), [&] { (void)attempt_pass(app); }); });
}

void spawn_observation_loop(const shell::AppHandle& app) {
  (void)rt::spawn([app] {
    ObservationLoop loop(app);
    tick(loop_period(app), [&] { loop.pass(); });
  });
}

}  // namespace friend_focus
