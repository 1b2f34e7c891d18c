// Focus invitations between the account's own devices, as the page asks for them: sending a
// session to chosen devices, accepting or declining an invitation addressed to this Mac, the
// pending list fetched for the poll loop (invite_poll.h), and the cached list the page reads.
//
// Contract for callers:
// - Every request carries the session token and this Mac's device id ("X-Kelvane-Device-Id");
//   without a token the commands fail with "not_authenticated" and send nothing (a send without
//   targets answers before the token is read).
// - Failures of the service go through map_api_err (a 401 ends the session only while the token
//   the request carried is still the stored one). Invitation ids are one encoded path segment.
// - Objects handed on to the page keep their members and have their keys in ascending order.
// - The command bodies block on the network: run them as runtime tasks.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/client.h"
#include "platform/json.h"

namespace shell {
class AppHandle;
}

namespace cloud {

inline constexpr std::uint32_t kMinInviteSeconds = 60;
inline constexpr std::uint32_t kMaxInviteSeconds = 86'400;
inline constexpr std::size_t kMaxInviteTargets = 50;
inline constexpr std::size_t kMaxSessionNameScalars = 120;
inline constexpr std::string_view kTooManyTargets = "Choose at most 50 devices for this session.";

// The argument `input` of focus_invite_send.
struct FocusInviteSendInput {
  std::string session_id;
  std::optional<std::string> session_name;
  std::uint32_t duration_seconds = 0;
  std::optional<std::string> ends_at;  // handed on unread
  bool hard_lock = false;
  std::vector<std::string> target_device_ids;
  bool operator==(const FocusInviteSendInput&) const = default;
};

// Reads the input from an object with the six snake_case keys (others ignored; `session_name` and
// `ends_at` may be missing or null) or from a list of exactly six values in that order. The
// duration is an unsigned 32-bit integer written without fraction or exponent. A key given twice
// never gets this far: the bridge refuses the whole message.
std::expected<FocusInviteSendInput, std::string> decode_focus_invite_send_input(const json::Value& v);

// The body of POST /focus-invites: duration clamped to 60…86,400, targets sorted and unique,
// the name cut to 120 scalar values; `endsAt` and `sessionName` only when given.
json::Value invite_request_body(const FocusInviteSendInput& input, std::string_view from_device_id);

// The user id of the store's account row, or none (also when the program has no store).
std::optional<std::string> invite_account_id(const shell::AppHandle& app);

// GET /focus-invites/pending: the reply's `invites` value whatever its kind (an empty list when
// there is none), or the error text after map_api_err. `options` bounds or cancels the request.
std::expected<json::Value, std::string> fetch_focus_invites(const shell::AppHandle& app,
                                                            const RequestOptions& options = {});

// Command bodies.
json::Value focus_invites_pending(const shell::AppHandle& app);
std::expected<json::Value, std::string> focus_invite_send(const shell::AppHandle& app,
                                                          const FocusInviteSendInput& input);
std::expected<json::Value, std::string> focus_invite_accept(const shell::AppHandle& app, std::string_view id);
std::expected<void, std::string> focus_invite_decline(const shell::AppHandle& app, std::string_view id);

}  // namespace cloud
