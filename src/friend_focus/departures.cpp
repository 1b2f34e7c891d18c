/*
 * Works out which membership this account is leaving and judges whether a reply confirms exactly
 * that one. prepare_departure fixes the membership id in the state, departure_path and
 * departure_body turn a departure into a request, and departure_ack compares the reply with the
 * id. An id already saved wins over what the room's member list says later, so repeated requests
 * name the same membership.
 */
#include "friend_focus/departures.h"

namespace friend_focus {

// Scans the whole list instead of stopping at the first match, because a second member marked as
// this user makes the answer ambiguous and is refused.
std::expected<std::string, std::string> membership_id(const std::vector<RoomMember>& members) {
  const RoomMember* mine = nullptr;
  for (const auto& m : members) {
    if (!m.is_me) continue;
    if (mine != nullptr) return std::unexpected(std::string(kInvalidMembership));
    mine = &m;
  }
  if (mine == nullptr) return std::unexpected(std::string(kNoMembership));
  if (!valid_id(mine->id)) return std::unexpected(std::string(kInvalidMembership));
  return mine->id;
}

std::expected<std::string, std::string> prepare_departure(RoomState& state) {
  // Set before any check, so the departure stays pending even when no id can be found and an error
  // is returned.
  state.pending_leave = true;
  if (state.pending_leave_member_id) {
    if (!valid_id(*state.pending_leave_member_id)) return std::unexpected(std::string(kInvalidSavedDeparture));
    return *state.pending_leave_member_id;
  }
  if (!state.room) return std::unexpected(std::string(kNoRoomOpen));
  auto id = membership_id(state.room->members);
  if (!id) return std::unexpected(std::move(id.error()));
  state.pending_leave_member_id = *id;
  return *id;
}

bool replacement_membership(const RoomState& state, const Room& room) {
  if (!state.room) return false;
  if (!state.consumed && !state.policy) return false;
  const auto saved = membership_id(state.room->members);
  const auto fresh = membership_id(room.members);
  // One readable side against one unreadable counts as replaced; two unreadable sides fall through
  // to false.
  if (saved.has_value() != fresh.has_value()) return true;
  return saved && *saved != *fresh;
}

std::string departure_path(std::string_view room_id) {
  return "/friend-focus/rooms/" + std::string(room_id) + "/leave/v2";
}

json::Value departure_body(std::string_view member_id) {
  return json::Value{{"expectedMemberId", std::string(member_id)}};
}

std::optional<std::string> departure_ack(const cloud::RoomRequestResult& result, std::string_view member_id) {
  if (!result) return result.error().message;
  const json::Value& reply = *result;
  if (reply.is_object()) {
    auto version = reply.find("version");
    auto membership = reply.find("membershipId");
    auto status = reply.find("status");
    // Only an integer passes: 2.0 or "2" leaves the departure unacknowledged.
    const bool version_ok = version != reply.end() && version->is_number_integer() && !version->is_number_float() &&
                            version->get<std::int64_t>() == 2;
    const bool membership_ok = membership != reply.end() && membership->is_string() &&
                               membership->get_ref<const std::string&>() == member_id;
    const bool status_ok = status != reply.end() && status->is_string() &&
                           (*status == "left" || *status == "already_left" || *status == "superseded");
    if (version_ok && membership_ok && status_ok) return std::nullopt;
  }
  return std::string(kDepartureNotAcknowledged);
}

}  // namespace friend_focus
