// What this Mac does about a room: the local reconcile that arms the room's policy, hands it to the
// helper, waits for the helper's confirmation, records the finished local session and publishes
// null when the room ends or the user leaves; and whether this Mac may ready or start a room.
//
// The reconcile holds ACCOUNT_LOCK for its whole run (never call it with that lock held; callers
// hold RoomRuntime.lock too) and BLOCKER_LOCK while it arms a policy, saves the state itself
// whenever it changes it, and may block on file I/O and /bin/kill. Any thread but the main thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "friend_focus/state.h"

namespace shell {
class AppHandle;
}

namespace friend_focus {

inline constexpr std::string_view kConsentRequired = "Hard Lock consent is required on this Mac.";
inline constexpr std::string_view kNotReadyAtStart = "This Mac was not ready when the room started.";
inline constexpr std::string_view kNoPreparedBlocklist = "This Mac has no private blocklist prepared for the room.";
inline constexpr std::string_view kOtherFocusActive = "session_busy: another focus is active on this Mac";
inline constexpr std::string_view kTimerNotStarted = "The shared timer has not started yet.";
inline constexpr std::string_view kInvalidSavedClock = "Invalid saved shared clock.";
inline constexpr std::string_view kClockChanged = "Shared room clock changed unexpectedly.";
inline constexpr std::string_view kAwaitingConfirmation =
    "helper_unavailable: waiting for this room's protection to be confirmed";
inline constexpr std::string_view kChooseBlocklist = "Choose a private blocklist on this Mac first.";
inline constexpr std::string_view kHelperUnavailable = "helper_unavailable: update or enable the Mac blocking helper";

// One reconciliation of `state` (the saved room of `account_id`) with this Mac's protection. A
// returned error is the pass's text for the state's `error`; this never clears `error`. On an
// error, changes already made to `state` stay with the caller and may be unsaved.
std::expected<void, std::string> reconcile_local(const shell::AppHandle& app, std::string_view account_id,
                                                 RoomState& state);

// Records the finished local session once: nothing without a policy or a first confirmation, or
// when one is recorded already. The end is clamped into [first confirmation, the policy's end].
// Does not save.
void complete(RoomState& state, std::uint64_t ended_at_ms);

// Whether the saved policy's own clock is sound: a start before its end, at most 779 minutes long,
// armed within it.
bool valid_policy_clock(const study_room_policy::Policy& policy);

// Whether this Mac may ready or start a room: a prepared blocklist and a helper that runs and
// speaks the study-room protocol.
std::expected<void, std::string> prepared_available(const RoomState& state);

}  // namespace friend_focus
