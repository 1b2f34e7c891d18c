// Study rooms, as far as the rest of the program needs them today: the room runtime held in the
// shell's managed state, the account generation, and the two queries apply_block asks before it
// takes the blocker. Until study rooms and accounts are built, nobody is signed in and no room
// reserves the blocker; these answers then come from the real room state without their callers
// changing.
//
// The shell creates one RoomRuntime in its initial state and registers it as managed state before
// the shell is built (`app.manage(std::make_shared<friend_focus::RoomRuntime>())`); apply_block and
// the room commands take its mutex. Everything here may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <string>

#include "blocking.h"
#include "shell/runtime.h"

namespace shell {
class AppHandle;
}

namespace friend_focus {

// The room runtime: no room yet; its asynchronous mutex free and a semaphore with one permit.
struct RoomRuntime {
  rt::AsyncMutex mutex;
  rt::Semaphore permits{1};
};

// Moves by one on every change of the signed-in account or of its session token. Readers take two
// readings and treat any difference as an account change in between.
inline std::atomic<std::uint64_t> ACCOUNT_GENERATION{0};

// Called by the cloud account code before the session token of the same account is replaced or
// removed: in-flight room work of the old token gives up. Never fails. Until study rooms exist
// there is no room work, and this only moves ACCOUNT_GENERATION.
void invalidate_transport(const shell::AppHandle& app);

// Called before the signed-in account is replaced or removed, while the `account` row still names
// it: everything invalidate_transport does, then the departure from that account's room. Takes
// the store's lock itself (the caller must not hold it). Until study rooms exist it only moves
// ACCOUNT_GENERATION.
void invalidate_account(const shell::AppHandle& app);

// The signed-in account's user id. Error "Sign in to focus with friends." when nobody is signed
// in, which is always the case until accounts exist.
std::expected<std::string, std::string> current_account(const shell::AppHandle& app);

// Whether the signed-in account's study room holds a policy that ends after now, reserving the
// blocker; false while nobody is signed in.
bool local_room_reserved(const shell::AppHandle& app);

// Whether the signed-in account's study room holds a hard lock, which keeps the program from
// closing or quitting. Main thread; never fails. False while no room exists.
bool hard_lock_active(const shell::AppHandle& app);

// Starts the room loops (room poll, blocked-attempt reports, observations) as detached tasks and
// returns at once. Until study rooms are built there is nothing to poll and no loop starts.
void spawn_poll_loop(const shell::AppHandle& app);

// apply_block's view of the study rooms of this application. `room` and `app` must outlive the
// hooks (the command holds both for its run).
blocking::RoomHooks room_hooks(RoomRuntime& room, const shell::AppHandle& app);

}  // namespace friend_focus
