// The one transport of every study-room request: the path rule, the signed-in account and its
// token before the request, one limit (4 s) over the whole exchange, room reads (GET) that give up
// at once when RoomRuntime.cancel fires, and a check afterwards that the account row, the token and
// ACCOUNT_GENERATION are still those of the start — an answer that arrives for a changed account is
// thrown away, and only then is a failure mapped (map_api_err may sign the account out).
//
// The request blocks the calling task (never call it on the main thread) and holds no lock across
// the network wait. Any number may run at once; the transport never retries.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.h"

namespace shell {
class AppHandle;
}

namespace cloud {

inline constexpr std::chrono::milliseconds kRoomRequestLimit{4000};

inline constexpr std::string_view kInvalidRoomRequest = "Invalid room request";
inline constexpr std::string_view kRoomRequestTimedOut = "Room request timed out.";
inline constexpr std::string_view kRoomRefreshInterrupted = "Room refresh interrupted.";

// A failed room request: the HTTP status of a server error, 401 for the local account errors, 0 for
// every other local failure; and the text for the page.
struct RoomRequestError {
  std::uint16_t status = 0;
  std::string message;
  bool operator==(const RoomRequestError&) const = default;
};
using RoomRequestResult = std::expected<json::Value, RoomRequestError>;

// "/friend-focus/" paths of ASCII letters, digits, "/", "_" and "-", never "..", with a query only
// on a room's events path: "/friend-focus/rooms/{24 hex digits}/events?after={cursor}".
bool valid_friend_focus_path(std::string_view path);

// A GET without `body`, a POST of `body` otherwise, for the user id `account`. `limit`, when
// shorter, replaces the room request limit for this request (the event feed's remaining budget).
RoomRequestResult friend_focus_request(const shell::AppHandle& app, std::string_view account, std::string_view path,
                                       const std::optional<json::Value>& body,
                                       std::optional<std::chrono::milliseconds> limit = std::nullopt);

// The limit of every room request (tests; the default is kRoomRequestLimit).
void set_room_request_limit(std::chrono::milliseconds limit);

}  // namespace cloud
