// Study rooms, as the rest of the program sees them: the room runtime held in the shell's managed
// state, the account generation and its lock, the account queries and guards, and the queries
// apply_block asks before it takes the blocker.
//
// The shell creates one RoomRuntime and registers it as managed state before the shell is built
// (`app.manage(std::make_shared<friend_focus::RoomRuntime>())`); the room commands and passes hold
// its `lock`, across their network requests. apply_block holds BLOCKER_LOCK instead, which rooms
// take only around a local decision, so a focus start never waits for the room service. Lock
// order: RoomRuntime.lock, then ACCOUNT_LOCK, then BLOCKER_LOCK, then RoomRuntime.attempts and the
// store's mutex (apply_block's projection lock comes after BLOCKER_LOCK). The invalidations never
// take RoomRuntime.lock. Everything here may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>

#include "blocking/blocking.h"
#include "cloud/session.h"
#include "friend_focus/attempts.h"
#include "shell/runtime.h"

namespace shell {
class AppHandle;
}

namespace friend_focus {

struct RoomState;

// The room runtime, one per process.
struct RoomRuntime {
  // Held for the whole of every sync pass and room command, across network waits; released on any
  // thread. apply_block never takes it.
  rt::AsyncMutex lock;
  // Fired when the account or its token changes, or the user leaves: wakes only the tasks waiting
  // at that moment (room reads give up at once); a wait begun later is not woken by it.
  rt::Notify cancel;
  // Around the blocked-attempt queue (friend_focus/attempts.h); never held across a wait. An
  // account or token change empties the queue.
  std::mutex attempts;
  AttemptQueue queue;
};

// The account generation and lock belong to the account side (cloud/session.h); room work reads
// the generation when it begins and drops its results when it has moved.
using cloud::ACCOUNT_GENERATION;
using cloud::ACCOUNT_LOCK;

// Who takes the blocker, an ordinary focus or a room: apply_block holds it from its room test to
// its write of BlockConfig.json; the local reconcile holds it from its ordinary-focus test to the
// save of the policy it arms. Never held across a network request.
inline std::mutex BLOCKER_LOCK;

inline constexpr std::string_view kChangedEvent = "friend-focus-changed";
inline constexpr std::string_view kSignIn = "Sign in to focus with friends.";
inline constexpr std::string_view kAccountChangedOrLoading = "Your account changed or is still loading. Reopen the room.";

// Called by the cloud account code when the session token changes for the same account: under
// ACCOUNT_LOCK, moves ACCOUNT_GENERATION, wakes the room reads waiting now (they end with "Room
// refresh interrupted.") and empties the attempt queue. Never fails; never takes RoomRuntime.lock.
void invalidate_transport(const shell::AppHandle& app);

// Called before the signed-in account is replaced or removed, while the `account` row still names
// it: everything invalidate_transport does; then that account's saved room is marked left (its
// departure prepared for the next sign-in's pass), finished and released now, StudyRoom.json is
// cleared and the page gets the empty view. Takes the store's lock itself (the caller must not
// hold it, nor ACCOUNT_LOCK). Never fails; never takes RoomRuntime.lock.
void invalidate_account(const shell::AppHandle& app);

// The signed-in account's user id: a session token must be stored and the store must hold the
// account row. Error "Sign in to focus with friends." otherwise.
std::expected<std::string, std::string> current_account(const shell::AppHandle& app);

// The guard room work passes before it acts on, or saves, a state it loaded: the generation is
// still the one of the load and `account` is still the signed-in account. Error
// "Your account changed or is still loading. Reopen the room.".
std::expected<void, std::string> check_operation(const shell::AppHandle& app, std::string_view account,
                                                 const RoomState& state);

// Whether the signed-in account's saved study room holds a policy that ends after now, reserving
// the blocker whatever its hard lock, confirmation or departure; false while nobody is signed in
// and on any error. The saved state forgets the policy once a departure is acknowledged and the
// session recorded, so an early-finished room stops reserving from then on.
bool local_room_reserved(const shell::AppHandle& app);

// Whether the signed-in account's study room holds a hard lock, which keeps the program from
// closing or quitting: an armed hard-lock policy with a sound clock that has not ended, with no
// departure pending and not finished. Only the helper's heartbeat naming that policy released or
// expired ends it early; a missing or stale heartbeat keeps it. Starts no process. Main thread;
// never fails (errors count as false).
bool hard_lock_active(const shell::AppHandle& app);

// Starts the room loops as detached tasks, in this order: blocked-attempt reports, observations,
// room poll; returns at once. Called once, by setup, after the store and the RoomRuntime are
// registered.
void spawn_poll_loop(const shell::AppHandle& app);

// apply_block's view of the study rooms of this application. `app` must outlive the hooks (the
// command holds it for its run).
blocking::RoomHooks room_hooks(const shell::AppHandle& app);

}  // namespace friend_focus
