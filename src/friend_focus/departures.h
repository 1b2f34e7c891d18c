// Leaving a room: the departure is recorded in the saved state first (`pendingLeave` and the
// membership it is for, fixed the first time) and delivered to the room service afterwards, one
// request per sync pass, until the service acknowledges exactly that departure:
//
//   POST /friend-focus/rooms/{room id}/leave/v2   {"expectedMemberId": <membership id>}
//   → {"version": 2, "membershipId": <the same id>, "status": "left" | "already_left" | "superseded"}
//
// Pure functions over a state and a room: no lock, no file, no request; the callers save.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "friend_focus/records.h"
#include "friend_focus/state.h"
#include "friend_focus/transport.h"

namespace friend_focus {

inline constexpr std::string_view kNoRoomOpen = "No room is open.";
inline constexpr std::string_view kInvalidSavedDeparture = "Saved departure has an invalid membership identity.";
inline constexpr std::string_view kNoMembership = "Saved room has no membership identity.";
inline constexpr std::string_view kInvalidMembership = "Saved room has an invalid membership identity.";
inline constexpr std::string_view kDepartureNotAcknowledged = "The server did not acknowledge this exact departure.";

// This account's membership in a room: the first member marked as this user.
std::expected<std::string, std::string> membership_id(const std::vector<RoomMember>& members);

// Marks the departure pending (always, first) and answers the membership it is for.
std::expected<std::string, std::string> prepare_departure(RoomState& state);

// Whether this Mac's membership in the room was replaced since `state` was saved (only asked of a
// state that is consumed or holds a policy).
bool replacement_membership(const RoomState& state, const Room& room);

// The departure request: its path and body.
std::string departure_path(std::string_view room_id);
json::Value departure_body(std::string_view member_id);

// None when `result` acknowledges the departure of `member_id`; else the failure's own text, or
// kDepartureNotAcknowledged.
std::optional<std::string> departure_ack(const cloud::RoomRequestResult& result, std::string_view member_id);

}  // namespace friend_focus
