#include "friend_focus.h"

namespace friend_focus {

void invalidate_transport(const shell::AppHandle& /*app*/) { ACCOUNT_GENERATION.fetch_add(1); }

void invalidate_account(const shell::AppHandle& app) {
  // No saved room state to leave before study rooms exist.
  invalidate_transport(app);
}

std::expected<std::string, std::string> current_account(const shell::AppHandle& /*app*/) {
  return std::unexpected(std::string("Sign in to focus with friends."));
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
      .room_mutex = room.mutex,
      .account_generation = [] { return ACCOUNT_GENERATION.load(); },
      .current_account = [&app] { return current_account(app); },
      .local_room_reserved = [&app] { return local_room_reserved(app); },
  };
}

}  // namespace friend_focus
