// The event step of a sync pass: up to four pages of the room's event feed within one time budget,
// each page validated whole and taken into the state's `alerts` (saved after every page), then at
// most three notices — only while this Mac itself protects the room and the user allows them.
//
// Runs inside a sync pass, with RoomRuntime.lock held by the caller; blocks on the network (each
// page bounded by what is left of the budget). Problems are logged and never reach the state's
// `error`. Any thread but the main thread.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "friend_focus/records.h"
#include "friend_focus/state.h"

namespace shell {
class AppHandle;
}

namespace friend_focus {

inline constexpr std::string_view kEventReadTimedOut = "Study-room event read timed out.";
inline constexpr std::chrono::milliseconds kEventBudget{2000};
inline constexpr int kEventPagesPerStep = 4;

// One page of the feed for the room of `state` within `budget`: the events to notify (possibly
// none). The position and preference stamp are saved in `state`'s alerts as they move.
std::expected<std::vector<RoomEvent>, std::string> receive_room_events(const shell::AppHandle& app,
                                                                       std::string_view account_id, RoomState& state,
                                                                       std::chrono::milliseconds budget);

// The whole event step for a state that has a room.
void receive_room_event_batch(const shell::AppHandle& app, std::string_view account_id, RoomState& state);

// The budget of an event step (tests; the default is kEventBudget).
void set_event_budget(std::chrono::milliseconds budget);

}  // namespace friend_focus
