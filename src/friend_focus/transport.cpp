/*
 * Carries out one room request and hands back its answer only if the account it was asked for is
 * still the signed-in one. The path rule runs before the account row and token are read, so a
 * malformed path costs no store access. The GET or POST then runs under one callback that ends it,
 * either at the deadline or, for a GET, when the room runtime fires its cancel. Afterwards row,
 * token and generation are compared with their starting values before the reply is used.
 */
#include "friend_focus/transport.h"

#include <algorithm>
#include <atomic>

#include "cloud/client.h"
#include "cloud/session.h"
#include "friend_focus/friend_focus.h"
#include "friend_focus/records.h"
#include "friend_focus/state.h"
#include "shell/app.h"
#include "store/db.h"

namespace cloud {

namespace {

// Atomic because the setter may run while requests are in flight; each request loads it once, so a
// change reaches later requests only.
std::atomic<std::int64_t> g_limit_ms{kRoomRequestLimit.count()};

bool path_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '_' ||
         c == '-';
}

std::optional<std::string> account_row(const shell::AppHandle& app) {
  auto store = app.try_state<db::Db>();
  if (!store) return std::nullopt;
  auto conn = store->conn();
  auto row = db::get_account(*conn);
  if (!row) return std::nullopt;
  return row->user_id;
}

RoomRequestError error(std::uint16_t status, std::string_view message) { return {status, std::string(message)}; }

}  // namespace

bool valid_friend_focus_path(std::string_view path) {
  constexpr std::string_view kPrefix = "/friend-focus/";
  if (path.size() < kPrefix.size() || !path.starts_with(kPrefix)) return false;
  // Searches the query as well, which the byte check below does not cover.
  if (path.find("..") != std::string_view::npos) return false;
  const std::size_t q = path.find('?');
  const std::string_view before = path.substr(0, q);
  for (char c : before)
    if (!path_byte(c)) return false;
  if (q == std::string_view::npos) return true;
  constexpr std::string_view kRooms = "/friend-focus/rooms/";
  constexpr std::string_view kEvents = "/events";
  // The exact length, 20 + 24 + 7 = 51 bytes, is tested first, so both substr calls stay in range
  // and nothing can sit between the id and "/events".
  if (before.size() != kRooms.size() + 24 + kEvents.size() || !before.starts_with(kRooms) ||
      !before.ends_with(kEvents) || !friend_focus::valid_id(before.substr(kRooms.size(), 24)))
    return false;
  constexpr std::string_view kAfter = "after=";
  const std::string_view query = path.substr(q + 1);
  return query.starts_with(kAfter) && friend_focus::valid_cursor(query.substr(kAfter.size()));
}

RoomRequestResult friend_focus_request(const shell::AppHandle& app, std::string_view account, std::string_view path,
                                       const std::optional<json::Value>& body,
                                       std::optional<std::chrono::milliseconds> own_limit) {
  if (!valid_friend_focus_path(path)) return std::unexpected(error(0, kInvalidRoomRequest));
  const auto row = account_row(app);
  if (!row || *row != account) return std::unexpected(error(401, friend_focus::kSignIn));
  const auto token = load_token();
  if (!token) return std::unexpected(error(401, friend_focus::kSignIn));

  // Only a read listens to the room runtime's cancel, and only to wake-ups from now on.
  auto runtime = body ? nullptr : app.try_state<friend_focus::RoomRuntime>();
  const auto ticket = runtime ? runtime->cancel.ticket() : rt::Notify::Ticket{};
  const std::uint64_t generation = friend_focus::ACCOUNT_GENERATION.load();

  auto limit = std::chrono::milliseconds(g_limit_ms.load());
  // A caller's limit can only shorten the wait: 1500 ms gives 1500, 9000 stays at the default
  // 4000, and -50 becomes 0, a deadline that has already come.
  if (own_limit) limit = std::min(limit, std::max(*own_limit, std::chrono::milliseconds(0)));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool interrupted = false;
  RequestOptions options;
  options.bound = limit;
  // Cancel is asked before the clock, so if both apply the request is reported as interrupted. The
  // flag keeps the reason, which the status alone would not tell.
  options.cancelled = [&] {
    if (runtime && runtime->cancel.fired_since(ticket)) {
      interrupted = true;
      return true;
    }
    return std::chrono::steady_clock::now() >= deadline;
  };
  auto reply = body ? post_auth_json(path, *token, *body, options) : get_auth(path, *token, options);

  // Only a failure with status 0 is renamed here; one that came before the deadline without a
  // cancel falls through to the mapping below.
  if (!reply && reply.error().status == 0) {
    if (interrupted) return std::unexpected(error(0, kRoomRefreshInterrupted));
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(error(0, kRoomRequestTimedOut));
  }

  // Must stay ahead of map_api_err: otherwise a failure that belongs to the earlier account could
  // sign out the present one.
  const auto row_after = account_row(app);
  const auto token_after = load_token();
  if (!row_after || *row_after != account || !token_after || *token_after != *token ||
      friend_focus::ACCOUNT_GENERATION.load() != generation)
    return std::unexpected(error(401, friend_focus::kAccountChanged));

  if (!reply) {
    // Copied out first, because the error is moved away in the next statement.
    const std::uint16_t status = reply.error().status;
    return std::unexpected(RoomRequestError{status, map_api_err(app, std::move(reply.error()))});
  }
  return std::move(*reply);
}

void set_room_request_limit(std::chrono::milliseconds limit) { g_limit_ms.store(limit.count()); }

}  // namespace cloud
