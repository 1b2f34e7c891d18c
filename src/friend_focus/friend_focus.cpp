#include "friend_focus/friend_focus.h"

#include "cloud/session.h"
#include "friend_focus/clock.h"
#include "friend_focus/departures.h"
#include "friend_focus/state.h"
#include "friend_focus/study_room_policy.h"
#include "friend_focus/sync.h"
#include "shell/app.h"
#include "store/db.h"

namespace friend_focus {

namespace {

// Under ACCOUNT_LOCK: work begun for the old account or token fails its generation checks, room
// reads waiting now give up, and no report queued for it is sent.
void move_generation(const shell::AppHandle& app) {
  ACCOUNT_GENERATION.fetch_add(1);
  if (auto runtime = app.try_state<RoomRuntime>()) {
    runtime->cancel.notify_waiters();
    std::lock_guard attempts(runtime->attempts);
    runtime->queue.clear();
  }
}

// Marks the signed-in account's saved room as left and finished, under the store's lock; the
// departure goes out on that account's first pass after it signs in again. A stored value that
// does not read is left as it is.
void leave_saved_room(db::Db& store) {
  auto conn = store.conn();
  auto row = db::get_account(*conn);
  if (!row) return;
  const std::string key = state_key(row->user_id);
  auto state = read_stored_state(db::kv_get_text(*conn, key));
  if (!state || (state->account_id && *state->account_id != row->user_id)) return;
  if (state->room || state->pending_leave) {
    if (auto departure = prepare_departure(*state); !departure) state->error = std::move(departure.error());
  }
  state->release_requested_at_ms = now_ms();
  state->consumed = true;
  // Nothing more can be done about a failed write here; the next pass of this account reads what stands.
  (void)db::kv_set_json(*conn, key, room_state_value(*state));
}

}  // namespace

void invalidate_transport(const shell::AppHandle& app) {
  std::lock_guard account(ACCOUNT_LOCK);
  move_generation(app);
}

void invalidate_account(const shell::AppHandle& app) {
  std::lock_guard account(ACCOUNT_LOCK);
  move_generation(app);
  if (auto store = app.try_state<db::Db>()) leave_saved_room(*store);
  // The helper stops protecting any room of the account going away; a failure leaves the next
  // reconcile to publish it.
  (void)study_room_policy::write(std::nullopt);
  // Emitting only queues the event for the page: nothing here calls back into room code.
  (void)app.emit(kChangedEvent, view_json(RoomView{}));
}

std::expected<std::string, std::string> current_account(const shell::AppHandle& app) {
  // Only the token's presence counts here.
  if (!cloud::load_token()) return std::unexpected(std::string(kSignIn));
  auto store = app.try_state<db::Db>();
  if (!store) return std::unexpected(std::string(kSignIn));
  auto conn = store->conn();
  auto row = db::get_account(*conn);
  if (!row) return std::unexpected(std::string(kSignIn));
  return row->user_id;
}

std::expected<void, std::string> check_operation(const shell::AppHandle& app, std::string_view account,
                                                 const RoomState& state) {
  if (state.generation != ACCOUNT_GENERATION.load()) return std::unexpected(std::string(kAccountChangedOrLoading));
  auto current = current_account(app);
  if (!current || *current != account) return std::unexpected(std::string(kAccountChangedOrLoading));
  return {};
}

void spawn_poll_loop(const shell::AppHandle& app) {
  spawn_attempt_loop(app);
  spawn_observation_loop(app);
  // The poll loop comes last: the report loops are already watching when its first pass arms a room.
  spawn_room_poll(app);
}

namespace {

// The account side calls the rooms through these whenever the account or its token changes, and
// asks for the room's hard lock before a sign-in or sign-out; registered as the process starts,
// before any command or loop runs.
[[maybe_unused]] const bool kFollowsAccount = [] {
  cloud::register_room_hooks(cloud::AccountHooks{
      .hard_lock_active = [](const shell::AppHandle& app) { return hard_lock_active(app); },
      .invalidate_transport = [](const shell::AppHandle& app) { invalidate_transport(app); },
      .invalidate_account = [](const shell::AppHandle& app) { invalidate_account(app); },
  });
  return true;
}();

}  // namespace

blocking::RoomHooks room_hooks(const shell::AppHandle& app) {
  return blocking::RoomHooks{
      .blocker_lock = BLOCKER_LOCK,
      .account_generation = [] { return ACCOUNT_GENERATION.load(); },
      .current_account = [&app] { return current_account(app); },
      .local_room_reserved = [&app] { return local_room_reserved(app); },
  };
}

}  // namespace friend_focus
