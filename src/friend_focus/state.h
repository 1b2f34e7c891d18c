// The saved room state: one `RoomState` per account in the store's `kv` table under
// "friend_focus.v1.{account id}", loaded with the account generation stamped in and saved only
// while the signed-in account and the generation are still those of the load. The page never sees
// the state: it gets the `RoomView` derived from it. Also the cleaning of the private blocklist a
// member prepares for a room (`normalized_targets`).
//
// Stored form: compact JSON, keys in ascending byte order at every level; optional fields written
// as null except `prepared` and `alerts`, which are left out when absent; `generation` never
// written. A stored value that does not read is never repaired or replaced: every load of it gives
// the same error, and no save happens from such a load.
//
// `load` and `save` take the store's lock (only for the read, and for the account check plus the
// write) and no other; callers serialise their own load-change-save sequences. Any thread but the
// main thread (the view may ask the helper's process with /bin/kill).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "friend_focus/clock.h"
#include "friend_focus/records.h"
#include "friend_focus/study_room_policy.h"
#include "platform/json.h"

namespace shell {
class AppHandle;
}

namespace friend_focus {

inline constexpr std::string_view kStateKeyPrefix = "friend_focus.v1.";
inline constexpr std::string_view kUnreadableState = "Saved room could not be read. Please contact support.";
inline constexpr std::string_view kOtherAccountState = "Saved room belongs to another account.";
inline constexpr std::string_view kAccountChanged = "Your account changed. Reopen the room.";

inline constexpr std::string_view kInvalidTargets = "invalid_targets";
inline constexpr std::string_view kInvalidApps = "invalid_targets: choose installed apps by bundle identifier";
inline constexpr std::string_view kInvalidDomains = "invalid_targets: use domains without URLs or paths";
inline constexpr std::string_view kNoTargets = "no_targets";
inline constexpr std::size_t kMaxTargetApps = 256;
inline constexpr std::size_t kMaxTargetDomains = 512;

// A private blocklist: bundle identifiers and host names.
struct Targets {
  std::vector<std::string> apps;
  std::vector<std::string> domains;
  bool operator==(const Targets&) const = default;
};

// This Mac's finished local session in a room, recorded once.
struct CompletedSession {
  std::string id;
  std::string room_id;
  std::uint64_t started_at_ms = 0;
  std::uint64_t ends_at_ms = 0;
  std::uint64_t ended_at_ms = 0;
  bool hard_lock = false;
  bool operator==(const CompletedSession&) const = default;
};

// The reading position in a room's event feed and the notification state.
struct RoomAlerts {
  std::string room_id;
  std::optional<std::string> cursor;
  std::vector<std::string> seen;
  std::optional<std::uint64_t> preference_revision;
  std::optional<bool> enabled;
  bool has_more = false;
  bool operator==(const RoomAlerts&) const = default;
};

struct RoomState {
  std::optional<Room> room;
  std::optional<std::string> blocklist_id;
  std::optional<std::string> error;
  bool pending_leave = false;
  std::optional<std::string> pending_leave_member_id;
  std::optional<study_room_policy::Policy> policy;
  std::optional<std::uint64_t> first_ack_ms;
  std::optional<CompletedSession> completed_session;
  std::optional<std::uint64_t> release_requested_at_ms;
  std::optional<std::string> account_id;
  bool consent_hard_lock = false;
  std::optional<Targets> prepared;
  bool consumed = false;
  std::optional<RoomAlerts> alerts;
  std::uint64_t generation = 0;  // ACCOUNT_GENERATION at load; never stored
  bool operator==(const RoomState&) const = default;
};

// The local session this Mac enforces right now.
struct LocalSession {
  std::string id;
  std::string room_id;
  std::uint64_t started_at_ms = 0;
  std::uint64_t ends_at_ms = 0;
  bool hard_lock = false;
  bool operator==(const LocalSession&) const = default;
};

// What the page receives for a state.
struct RoomView {
  std::optional<Room> room;
  std::optional<std::string> blocklist_id;
  std::optional<std::string> error;
  bool pending_leave = false;
  std::optional<LocalSession> local_session;
  std::optional<CompletedSession> completed_session;
  std::optional<std::string> account_id;
  bool operator==(const RoomView&) const = default;
};

// ---- records ----

// Readers of the stored forms (objects, or arrays: exact for Targets and CompletedSession, possibly
// shorter for RoomState and RoomAlerts). A stored `room` is read as a Room without room_from's checks.
std::expected<Targets, std::string> read_targets(const json::Value& v);
std::expected<CompletedSession, std::string> read_completed_session(const json::Value& v);
std::expected<RoomAlerts, std::string> read_room_alerts(const json::Value& v);
std::expected<RoomState, std::string> read_room_state(const json::Value& v);
// The stored value (sorted keys).
json::Value room_state_value(const RoomState& state);

// The view of a state. The local session is there only when the state has a policy, no pending
// departure, is not consumed, has a first confirmation, and the helper enforces that policy now
// (asked last: the cheap tests keep a view without a policy free of file reads and processes).
RoomView to_view(RoomState state);
// The view as the page receives it: seven keys in declared order.
json::Ordered view_json(const RoomView& view);

// ---- the store ----

std::string state_key(std::string_view account_id);
// A stored text as a state (no text: the empty state), without the account check; for code that
// already holds the store's lock.
std::expected<RoomState, std::string> read_stored_state(const std::optional<std::string>& text);
std::expected<RoomState, std::string> load(const shell::AppHandle& app, std::string_view account_id);
// Errors: kAccountChanged (no account row, another account's row, or a generation other than the
// state's), the encoder's or SQLite's message. Nothing is written on an error.
std::expected<void, std::string> save(const shell::AppHandle& app, std::string_view account_id,
                                      const RoomState& state);

// The page's blocklist for a room, cleaned: apps as given (the program's own dropped), domains
// trimmed, in small letters, without leading "www."; both sorted and without repeats.
std::expected<Targets, std::string> normalized_targets(Targets targets);

}  // namespace friend_focus
