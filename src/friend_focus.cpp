#include "friend_focus.h"

#include "cloud/session.h"
#include "db.h"
#include "friend_focus/state.h"
#include "shell/app.h"

namespace friend_focus {

void invalidate_transport(const shell::AppHandle& app) {
  std::lock_guard account(ACCOUNT_LOCK);
  ACCOUNT_GENERATION.fetch_add(1);
  if (auto runtime = app.try_state<RoomRuntime>()) {
    runtime->cancel.notify_waiters();
    std::lock_guard attempts(runtime->attempts);
    runtime->queue = AttemptQueue{};
  }
}

void invalidate_account(const shell::AppHandle& app) {
  // No saved room state to leave before study rooms exist.
  invalidate_transport(app);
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

bool local_room_reserved(const shell::AppHandle& /*app*/) {
  // No room state is saved for anyone until study rooms exist.
  return false;
}

bool hard_lock_active(const shell::AppHandle& /*app*/) {
  // No room can hold a hard lock before study rooms exist.
  return false;
}

void spawn_poll_loop(const shell::AppHandle& /*app*/) {}

blocking::RoomHooks room_hooks(RoomRuntime& room, const shell::AppHandle& app) {
  return blocking::RoomHooks{
      .room_mutex = room.lock,
      .account_generation = [] { return ACCOUNT_GENERATION.load(); },
      .current_account = [&app] { return current_account(app); },
      .local_room_reserved = [&app] { return local_room_reserved(app); },
  };
}

}  // namespace friend_focus
