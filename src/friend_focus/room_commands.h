// The room commands the page calls. Each but the preview works under RoomRuntime.lock (waited for
// without a limit, released on every return), sends at most one change request to the room service
// and hands the room in the reply to the sync engine, which saves it and reconciles this Mac's
// protection; the page gets the resulting room view (the preview: the invitation).
//
// Asynchronous command bodies: they block on the room mutex and the network, so they run as tasks,
// never on the main thread.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "friend_focus/records.h"
#include "friend_focus/state.h"
#include "platform/json.h"

namespace shell {
class AppHandle;
}

namespace friend_focus {

struct RoomRuntime;

inline constexpr std::string_view kLeaveCurrentRoomFirst = "Leave or close your current room first.";
inline constexpr std::string_view kFinishFocusFirst = "session_busy: finish the current focus first";
inline constexpr std::string_view kChooseDuration = "Choose a duration between 15 and 779 minutes.";
inline constexpr std::string_view kDepartureWaiting = "Your departure is waiting to sync. Retry before changing this room.";
inline constexpr std::string_view kJoinOrCreateFirst = "Join or create a room first.";
inline constexpr std::string_view kAlreadyStartedOrEnded = "This room has already started or ended.";
inline constexpr std::string_view kInvitationExpired = "This invitation has expired.";
inline constexpr std::string_view kChoosePrivateBlocklist = "Choose a private blocklist first.";
inline constexpr std::string_view kHostStartsWhenReady = "Only the host can start after everyone is ready (2–4 people).";
inline constexpr std::string_view kHardLockCannotLeave = "A Hard Lock room cannot be left before the shared timer ends.";
inline constexpr std::string_view kInvalidInvitationResponse = "Invalid invitation response.";
inline constexpr std::size_t kMaxBlocklistIdBytes = 128;

using ViewResult = std::expected<json::Ordered, std::string>;

// The saved room's id, or "Join or create a room first.".
std::expected<std::string, std::string> room_id(const RoomState& state);
// Succeeds only for a lobby that has not expired (`expiresAt` after now).
std::expected<void, std::string> waiting(const Room& room);

// Signed out: the empty view, not an error.
ViewResult friend_focus_state(const shell::AppHandle& app, RoomRuntime& runtime);
ViewResult friend_focus_refresh(const shell::AppHandle& app, RoomRuntime& runtime);
// Takes no room lock; reads only the service.
ViewResult friend_focus_preview(const shell::AppHandle& app, std::string_view code);
ViewResult friend_focus_create(const shell::AppHandle& app, RoomRuntime& runtime, const CreateInput& input);
ViewResult friend_focus_join(const shell::AppHandle& app, RoomRuntime& runtime, const JoinInput& input);
ViewResult friend_focus_ready(const shell::AppHandle& app, RoomRuntime& runtime, bool ready,
                              const std::optional<std::string>& blocklist_id, const std::optional<Targets>& targets);
ViewResult friend_focus_start(const shell::AppHandle& app, RoomRuntime& runtime);
// Wakes the room reads in flight before it waits for the lock; saves the departure before it
// withdraws the policy; tells the page once, then runs a pass that sends the departure.
ViewResult friend_focus_leave(const shell::AppHandle& app, RoomRuntime& runtime);

}  // namespace friend_focus
