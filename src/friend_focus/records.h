// The records the study-room code exchanges with the cloud room API and with the page, their
// readers and writers, and the validators every room reply and typed input passes.
//
// Readers accept a record as an object or as an array of exactly its fields in declared order
// (see fields.h). `room_from` is the gate of every room reply: nothing read from the room service
// is trusted before it passes. Writers come in two orders: sorted keys for the saved state
// (`*_value`) and declared order for the page (`*_json`).
//
// Times: `timestamp` reads RFC 3339 date-times with an offset ("Z" or ±hh:mm). The letters "T"
// and "Z" are also accepted in lower case, as RFC 3339 allows; a leap second (second 60) is
// refused with the clock sentence, since the service never sends one and an instant cannot be
// told from it. Digits of the fraction below the millisecond are cut off, not rounded.
//
// Pure: no state, no file, no request; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace friend_focus {

// The sentences of this module, exact: the page matches them.
inline constexpr std::string_view kUnreadableRoom = "The room response could not be read. Update Kelvane and try again.";
inline constexpr std::string_view kIncompatibleRoom = "This room is incompatible with this version of Kelvane.";
inline constexpr std::string_view kInvalidClock = "The room returned an invalid clock.";
inline constexpr std::string_view kInvalidSessionDuration = "Invalid shared session duration.";
inline constexpr std::string_view kInvalidCode = "Enter the 8-character invite code.";
inline constexpr std::string_view kNameTooLong = "Names must be 40 characters or fewer.";

inline constexpr std::uint32_t kMinDurationMinutes = 15;
inline constexpr std::uint32_t kMaxDurationMinutes = 779;
inline constexpr std::int64_t kMaxSharedSessionMs = 46'740'000;  // 779 minutes
inline constexpr std::string_view kCodeAlphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";
inline constexpr std::size_t kCodeLength = 8;
inline constexpr std::size_t kMaxNameChars = 40;

struct RoomMember {
  std::string id;
  std::string display_name;
  bool ready = false;
  std::string role;
  bool is_me = false;
  bool operator==(const RoomMember&) const = default;
};

struct RoomMe {
  bool is_host = false;
  bool ready = false;
  bool operator==(const RoomMe&) const = default;
};

struct Room {
  std::string id;
  std::string invite_code;
  std::optional<std::string> name;
  std::uint32_t duration_minutes = 0;
  bool hard_lock = false;
  std::string status;  // "waiting", "active" or "ended" once it passed room_from
  std::optional<std::string> starts_at;
  std::optional<std::string> ends_at;
  std::string expires_at;
  std::vector<RoomMember> members;
  RoomMe me;
  bool operator==(const Room&) const = default;
};

enum class AttemptKind { app, website };
std::string_view attempt_kind_name(AttemptKind kind);  // "app", "website"

struct RoomEvent {
  std::string id;
  AttemptKind kind = AttemptKind::app;
  std::string actor_display_name;
  std::string created_at;
  bool operator==(const RoomEvent&) const = default;
};

struct RoomEventsPage {
  std::vector<RoomEvent> events;
  std::string next_cursor;
  bool has_more = false;
  bool operator==(const RoomEventsPage&) const = default;
};

struct Invitation {
  std::string code;
  std::optional<std::string> name;
  std::uint32_t duration_minutes = 0;
  bool hard_lock = false;
  std::uint64_t member_count = 0;
  std::uint64_t capacity = 0;
  bool operator==(const Invitation&) const = default;
};

struct CreateInput {
  std::optional<std::string> name;
  std::uint32_t duration_minutes = 0;
  bool hard_lock = false;
  std::optional<std::string> display_name;
  bool operator==(const CreateInput&) const = default;
};

struct JoinInput {
  std::string code;
  std::optional<std::string> display_name;
  bool accepted_hard_lock = false;
  bool operator==(const JoinInput&) const = default;
};

// ---- readers: the record, or the reader's own description of what was wrong ----

std::expected<Room, std::string> read_room(const json::Value& v);
std::expected<RoomMember, std::string> read_room_member(const json::Value& v);
std::expected<RoomMe, std::string> read_room_me(const json::Value& v);
// "app" or "website", or an object whose single key is one of them with the value null.
std::expected<AttemptKind, std::string> read_attempt_kind(const json::Value& v);
std::expected<RoomEvent, std::string> read_room_event(const json::Value& v);
std::expected<RoomEventsPage, std::string> read_room_events_page(const json::Value& v);
std::expected<Invitation, std::string> read_invitation(const json::Value& v);
std::expected<CreateInput, std::string> read_create_input(const json::Value& v);
std::expected<JoinInput, std::string> read_join_input(const json::Value& v);

// ---- writers: every key present, absent values as null ----

json::Ordered room_json(const Room& room);            // declared order (the page)
json::Value room_value(const Room& room);             // sorted keys (the saved state)
json::Ordered invitation_json(const Invitation& inv);  // declared order (the preview reply)

// ---- validators ----

// The gate of a room reply: its member `room`, read and checked in a fixed order; the first
// failing step decides the sentence. The room comes back exactly as read.
std::expected<Room, std::string> room_from(json::Value reply);

// 24 ASCII hexadecimal digits, either case.
bool valid_id(std::string_view text);
// Milliseconds since 1970 (always above 0), or kInvalidClock.
std::expected<std::int64_t, std::string> timestamp(std::string_view text);
// The typed invitation code trimmed and in capitals, or kInvalidCode.
std::expected<std::string, std::string> code(std::string_view typed);
// A trimmed name; nothing for nothing or a blank name; kNameTooLong past 40 characters.
std::expected<std::optional<std::string>, std::string> optional_name(const std::optional<std::string>& name);
// 1 to 256 bytes of ASCII letters, digits, "_" and "-".
bool valid_cursor(std::string_view text);

}  // namespace friend_focus
