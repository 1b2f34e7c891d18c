/*
 * Runs the room commands of the page, turning a click or typed input into a request to the room
 * service and the answer into a view. A command that changes the room loads the account and its
 * saved state once under the runtime's lock, and that one RoomState is then checked, edited,
 * handed to update_room and finally moved into the view. The order is local checks first, then
 * check_operation, the request, room_from and the merge. Edits to the loaded state live only in
 * memory until save or update_room is reached, so a command that fails earlier drops them.
 */
#include "friend_focus/room_commands.h"

#include <mutex>
#include <utility>

#include "blocking/blocking.h"
#include "friend_focus/clock.h"
#include "friend_focus/departures.h"
#include "friend_focus/friend_focus.h"
#include "friend_focus/protection.h"
#include "friend_focus/study_room_policy.h"
#include "friend_focus/sync.h"
#include "friend_focus/transport.h"
#include "shell/app.h"
#include "shell/runtime.h"

namespace friend_focus {

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }
std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// Uses up its argument, so a caller moves the state in as its last step; a state still needed
// afterwards has to be passed as a copy.
json::Ordered view(RoomState state) { return view_json(to_view(std::move(state))); }

// Asks anew on each call, because an ordinary focus can begin or end between two commands.
bool ordinary_focus() { return blocking::ordinary_focus_active(room_clock()); }

// What every locked command but refresh begins with: the signed-in account and its saved room.
struct Session {
  // The account that requests, merges and saves of this command are made for, even if another one
  // signs in meanwhile; the checks before them then refuse.
  std::string account;
  // The working copy. It carries the generation noted by load, which save compares before it
  // writes.
  RoomState state;
};
// The caller must already hold the runtime's lock, otherwise another command could save between
// this load and the caller's own save. The account comes first because the state is stored under
// its id.
std::expected<Session, std::string> open_session(const shell::AppHandle& app) {
  auto account = current_account(app);
  if (!account) return fail(std::move(account.error()));
  auto state = load(app, *account);
  if (!state) return fail(std::move(state.error()));
  return Session{std::move(*account), std::move(*state)};
}

// Create and join alike: only from an empty state, never beside an ordinary focus.
std::expected<void, std::string> may_enter(const RoomState& s) {
  // A departure that has not yet synced blocks entry just as an open room does: the state has one
  // place for a room, and a new one would displace what the departure still refers to.
  if (s.room || s.pending_leave) return fail(kLeaveCurrentRoomFirst);
  if (ordinary_focus()) return fail(kFinishFocusFirst);
  return {};
}

// A name goes into the body trimmed, or not at all.
std::expected<void, std::string> put_name(json::Value& body, const char* key, const std::optional<std::string>& name) {
  // Three outcomes: too long is an error, blank or absent leaves the key out of the body
  // altogether, and anything else goes in trimmed.
  auto trimmed = optional_name(name);
  if (!trimmed) return fail(std::move(trimmed.error()));
  if (*trimmed) body[key] = **trimmed;
  return {};
}

// A command's one change request, checked to still be the signed-in account's right before it is
// sent; the room of the reply.
std::expected<Room, std::string> change(const shell::AppHandle& app, const Session& session, std::string_view path,
                                        const json::Value& body) {
  // The session was loaded earlier and slower steps may lie between, so the account is checked
  // here, right before anything leaves this Mac.
  if (auto ok = check_operation(app, session.account, session.state); !ok) return fail(std::move(ok.error()));
  auto reply = cloud::friend_focus_request(app, session.account, path, body);
  if (!reply) return fail(std::move(reply.error().message));
  return room_from(std::move(*reply));
}

// Create and join: the room of the reply adopted.
ViewResult enter(const shell::AppHandle& app, Session& session, std::string_view path, const json::Value& body) {
  // The caller has already put the consent into session.state, so it travels with the room into
  // update_room. If the request fails, nothing has been saved and the old state stands.
  auto room = change(app, session, path, body);
  if (!room) return fail(std::move(room.error()));
  if (auto merged = update_room(app, session.account, session.state, std::move(*room)); !merged)
    return fail(std::move(merged.error()));
  return view(std::move(session.state));
}

// Ready and start judge the room as the service has it now, not as it was saved.
std::expected<Room, std::string> fresh_room(const shell::AppHandle& app, const Session& session) {
  // Tested before the id, so that someone whose departure is still waiting is told so and not
  // merely that there is no room.
  if (session.state.pending_leave) return fail(kDepartureWaiting);
  auto id = room_id(session.state);
  if (!id) return fail(std::move(id.error()));
  // The overload that takes the app and the account, not the record reader of the same name in
  // records.h.
  return read_room(app, session.account, *id);
}

// Judges the host's own flags and the member list separately, and both must agree. A host with one
// ready guest passes with 2 members; a host alone fails, and so does a room of 5.
bool all_ready_to_start(const Room& room) {
  if (!room.me.is_host || !room.me.ready || room.members.size() < 2 || room.members.size() > 4) return false;
  for (const auto& m : room.members)
    if (!m.ready) return false;
  return true;
}

// Needs s.room to be set. The ready and start commands ensure this by calling fresh_room first,
// which fails without a saved room.
std::string room_path(const RoomState& s, std::string_view action) {
  return "/friend-focus/rooms/" + s.room->id + "/" + std::string(action);
}

}  // namespace

std::expected<std::string, std::string> room_id(const RoomState& state) {
  if (!state.room) return fail(kJoinOrCreateFirst);
  return state.room->id;
}

std::expected<void, std::string> waiting(const Room& room) {
  if (room.status != "waiting") return fail(kAlreadyStartedOrEnded);
  auto expires = timestamp(room.expires_at);
  if (!expires) return fail(std::move(expires.error()));
  // The moment of expiry already counts as expired: with both times at 1000 the room is refused,
  // with expiry at 1001 it passes. A timestamp is above 0, so the cast keeps its value.
  if (static_cast<std::uint64_t>(*expires) <= now_ms()) return fail(kInvitationExpired);
  return {};
}

ViewResult friend_focus_state(const shell::AppHandle& app, RoomRuntime& runtime) {
  // Even this plain read waits for the lock, so it cannot show a state that another command is
  // halfway through changing.
  const auto guard = runtime.lock.lock();
  auto account = current_account(app);
  if (!account) return view_json(RoomView{});
  auto state = load(app, *account);
  if (!state) return fail(std::move(state.error()));
  return view(std::move(*state));
}

ViewResult friend_focus_refresh(const shell::AppHandle& app, RoomRuntime& runtime) {
  const auto guard = runtime.lock.lock();
  auto account = current_account(app);
  if (!account) return fail(std::move(account.error()));
  // Expects the lock to be held already, and loads the state itself, which is why no session is
  // opened here.
  auto state = refresh_locked(app, *account);
  if (!state) return fail(std::move(state.error()));
  return view(std::move(*state));
}

ViewResult friend_focus_preview(const shell::AppHandle& app, std::string_view typed) {
  auto account = current_account(app);
  if (!account) return fail(std::move(account.error()));
  auto normalised = code(typed);
  if (!normalised) return fail(std::move(normalised.error()));
  // The code becomes part of the path, so it must have passed code() first. No body is sent,
  // unlike in the change requests.
  auto reply = cloud::friend_focus_request(app, *account, "/friend-focus/invitations/" + *normalised, std::nullopt);
  if (!reply) return fail(std::move(reply.error().message));
  if (!reply->is_object()) return fail(kInvalidInvitationResponse);
  auto member = reply->find("invitation");
  if (member == reply->end()) return fail(kInvalidInvitationResponse);
  // The reader's own description of the problem is dropped: a reply of the wrong shape, without an
  // invitation or with an unreadable one gives the page the same sentence.
  auto invitation = read_invitation(*member);
  if (!invitation) return fail(kInvalidInvitationResponse);
  return invitation_json(*invitation);
}

ViewResult friend_focus_create(const shell::AppHandle& app, RoomRuntime& runtime, const CreateInput& input) {
  const auto guard = runtime.lock.lock();
  auto session = open_session(app);
  if (!session) return fail(std::move(session.error()));
  if (auto ok = may_enter(session->state); !ok) return fail(std::move(ok.error()));
  // Both ends are allowed: 15 and 779 pass, 14 and 780 do not.
  if (input.duration_minutes < kMinDurationMinutes || input.duration_minutes > kMaxDurationMinutes)
    return fail(kChooseDuration);
  // Whoever creates a room with Hard Lock agrees to it by that choice, so no separate consent is
  // asked for. It must be set before enter, which merges the reply into this state.
  session->state.consent_hard_lock = input.hard_lock;
  json::Value body{{"durationMinutes", input.duration_minutes}, {"hardLock", input.hard_lock}};
  if (auto ok = put_name(body, "name", input.name); !ok) return fail(std::move(ok.error()));
  if (auto ok = put_name(body, "displayName", input.display_name); !ok) return fail(std::move(ok.error()));
  return enter(app, *session, "/friend-focus/rooms", body);
}

ViewResult friend_focus_join(const shell::AppHandle& app, RoomRuntime& runtime, const JoinInput& input) {
  const auto guard = runtime.lock.lock();
  auto session = open_session(app);
  if (!session) return fail(std::move(session.error()));
  if (auto ok = may_enter(session->state); !ok) return fail(std::move(ok.error()));
  // Here the consent is the joiner's own answer, sent to the service below and kept in the state
  // for the merge.
  session->state.consent_hard_lock = input.accepted_hard_lock;
  auto normalised = code(input.code);
  if (!normalised) return fail(std::move(normalised.error()));
  json::Value body{{"code", *normalised}, {"acceptedHardLock", input.accepted_hard_lock}};
  if (auto ok = put_name(body, "displayName", input.display_name); !ok) return fail(std::move(ok.error()));
  return enter(app, *session, "/friend-focus/join", body);
}

ViewResult friend_focus_ready(const shell::AppHandle& app, RoomRuntime& runtime, bool ready,
                              const std::optional<std::string>& blocklist_id, const std::optional<Targets>& targets) {
  const auto guard = runtime.lock.lock();
  auto session = open_session(app);
  if (!session) return fail(std::move(session.error()));
  // A reference, not a copy: changes to s are what change() and room_path see through the session.
  RoomState& s = session->state;
  auto fresh = fresh_room(app, *session);
  if (!fresh) return fail(std::move(fresh.error()));
  if (auto ok = waiting(*fresh); !ok) return fail(std::move(ok.error()));

  if (ready) {
    // Asked only when turning ready on, so a member can still withdraw while an ordinary focus
    // runs.
    if (ordinary_focus()) return fail(kFinishFocusFirst);
    if (blocklist_id) {
      // The length is counted in bytes, 1 to 128. When no id is given, the one saved earlier
      // stays.
      if (blocklist_id->empty() || blocklist_id->size() > kMaxBlocklistIdBytes) return fail(kInvalidTargets);
      s.blocklist_id = *blocklist_id;
    }
    // Targets must come with each call that turns ready on; those prepared earlier are not taken
    // as a substitute.
    if (!targets) return fail(kChoosePrivateBlocklist);
    auto cleaned = normalized_targets(*targets);
    if (!cleaned) return fail(std::move(cleaned.error()));
    s.prepared = std::move(*cleaned);
    // Looks at the state, so the cleaned targets have to be stored in it first.
    if (auto ok = prepared_available(s); !ok) return fail(std::move(ok.error()));
    // The blocklist stays saved whatever the request does: the room may start from the service's
    // side before this Mac hears the answer.
    if (auto saved = save(app, session->account, s); !saved) return fail(std::move(saved.error()));
  }

  auto room = change(app, *session, room_path(s, "ready"), json::Value{{"ready", ready}});
  if (!room) return fail(std::move(room.error()));
  // Decided by the status in the reply: if the room became active while the request was under way,
  // the prepared targets are kept, because the session now running needs them.
  if (!ready && room->status == "waiting") s.prepared.reset();
  if (auto merged = update_room(app, session->account, s, std::move(*room)); !merged)
    return fail(std::move(merged.error()));
  return view(std::move(s));
}

ViewResult friend_focus_start(const shell::AppHandle& app, RoomRuntime& runtime) {
  const auto guard = runtime.lock.lock();
  auto session = open_session(app);
  if (!session) return fail(std::move(session.error()));
  RoomState& s = session->state;
  auto fresh = fresh_room(app, *session);
  if (!fresh) return fail(std::move(fresh.error()));
  if (fresh->status == "active") {
    // Another member's start already reached the service: nothing to send, only to follow.
    if (auto merged = update_room(app, session->account, s, std::move(*fresh)); !merged)
      return fail(std::move(merged.error()));
    return view(std::move(s));
  }
  if (auto ok = waiting(*fresh); !ok) return fail(std::move(ok.error()));
  if (ordinary_focus()) return fail(kFinishFocusFirst);
  // Uses the room just read, not the saved one, since a member may have withdrawn since the last
  // sync.
  if (!all_ready_to_start(*fresh)) return fail(kHostStartsWhenReady);
  if (auto ok = prepared_available(s); !ok) return fail(std::move(ok.error()));

  auto room = change(app, *session, room_path(s, "start"), json::Value::object());
  if (!room) return fail(std::move(room.error()));
  // The room has started for everyone; a local problem arming it here is shown, not refused.
  if (auto merged = update_room(app, session->account, s, std::move(*room)); !merged) {
    // Kept in the state and saved, so later loads show the problem too. If the merge failed
    // because the account changed, save refuses as well and the command fails after all.
    s.error = std::move(merged.error());
    if (auto saved = save(app, session->account, s); !saved) return fail(std::move(saved.error()));
  }
  return view(std::move(s));
}

ViewResult friend_focus_leave(const shell::AppHandle& app, RoomRuntime& runtime) {
  // A room read holding the lock gives up at once instead of running to its limit.
  runtime.cancel.notify_waiters();
  const auto guard = runtime.lock.lock();
  auto session = open_session(app);
  if (!session) return fail(std::move(session.error()));
  RoomState& s = session->state;
  if (!s.room) return fail(kNoRoomOpen);
  // Judged from the saved room, without asking the service. A session already consumed does not
  // hold the member back.
  if (s.room->status == "active" && s.room->hard_lock && !s.consumed) {
    auto ends = timestamp(s.room->ends_at.value_or(""));
    if (!ends) return fail(std::move(ends.error()));
    // Leaving is possible from the very millisecond the timer ends.
    if (now_ms() < static_cast<std::uint64_t>(*ends)) return fail(kHardLockCannotLeave);
  }
  // A departure that cannot be prepared does not stop the leave; its reason is kept for the page
  // and the steps below go on.
  if (auto departure = prepare_departure(s); !departure) s.error = std::move(departure.error());
  s.release_requested_at_ms = now_ms();
  // From here to_view reports no local session for this state, so the event sent below already
  // shows the session as gone.
  s.consumed = true;
  if (auto saved = save(app, session->account, s); !saved) return fail(std::move(saved.error()));
  {
    // The check and the write share one hold of the lock, so no code that takes the same lock can
    // come between them. The braces release it before the refresh.
    std::lock_guard account(ACCOUNT_LOCK);
    if (auto ok = check_operation(app, session->account, s); !ok) return fail(std::move(ok.error()));
    if (auto written = study_room_policy::write(std::nullopt); !written) return fail(std::move(written.error()));
  }
  (void)app.emit(kChangedEvent, view(s));
  // The view returned comes from this pass and not from s. If it fails, the departure is already
  // saved and the policy withdrawn, so only the sync remains to be retried.
  auto after = refresh_locked(app, session->account);
  if (!after) return fail(std::move(after.error()));
  return view(std::move(*after));
}

}  // namespace friend_focus
