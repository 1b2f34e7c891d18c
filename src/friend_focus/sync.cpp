#include "friend_focus/sync.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "blocking/blocking.h"
#include "friend_focus/clock.h"
#include "friend_focus/departures.h"
#include "friend_focus/feed.h"
#include "friend_focus/friend_focus.h"
#include "friend_focus/protection.h"
#include "friend_focus/transport.h"
#include "shell/app.h"
#include "shell/runtime.h"
#include "store/log.h"

namespace friend_focus {

namespace {

constexpr std::string_view kTarget = "kelvane_lib::friend_focus";

using Result = std::expected<void, std::string>;
using StateResult = std::expected<RoomState, std::string>;

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

void emit_view(const shell::AppHandle& app, const RoomState& state) {
  // Emitting only queues the view for the page; a page that is gone changes nothing here.
  (void)app.emit(kChangedEvent, view_json(to_view(state)));
}

// The departure could not be delivered this time: the reason is kept for the page and the next
// pass sends it again.
StateResult departure_waiting(const shell::AppHandle& app, std::string_view account_id, RoomState& s,
                              std::string_view reason) {
  s.error = std::string(kDepartureWaitingPrefix) + std::string(reason);
  if (auto saved = save(app, account_id, s); !saved) return fail(std::move(saved.error()));
  return std::move(s);
}

// The departure is saved before it is sent, so a crash or a lost answer only means sending it again.
StateResult deliver_departure(const shell::AppHandle& app, std::string_view account_id, RoomState s) {
  if (auto ok = check_operation(app, account_id, s); !ok) return fail(std::move(ok.error()));
  auto member = prepare_departure(s);
  if (!member) return departure_waiting(app, account_id, s, member.error());
  if (auto saved = save(app, account_id, s); !saved) return fail(std::move(saved.error()));

  auto reply = cloud::friend_focus_request(app, account_id, departure_path(s.room->id), departure_body(*member));
  if (auto ok = check_operation(app, account_id, s); !ok) return fail(std::move(ok.error()));
  if (auto refused = departure_ack(reply, *member)) return departure_waiting(app, account_id, s, *refused);

  // The service let this member go, but this Mac has not yet recorded the session it confirmed:
  // keep the room so the local reconcile can finish it; the departure is simply sent again.
  if (s.policy && s.first_ack_ms && !s.completed_session) return s;

  RoomState fresh;
  fresh.account_id = std::string(account_id);
  fresh.completed_session = std::move(s.completed_session);
  fresh.generation = s.generation;
  if (auto saved = save(app, account_id, fresh); !saved) return fail(std::move(saved.error()));
  return fresh;
}

}  // namespace

std::expected<Room, std::string> read_room(const shell::AppHandle& app, std::string_view account_id,
                                           std::string_view room_id) {
  if (!valid_id(room_id)) return fail(std::string(kInvalidRoomId));
  auto reply = cloud::friend_focus_request(app, account_id, "/friend-focus/rooms/" + std::string(room_id), std::nullopt);
  if (!reply) return fail(std::move(reply.error().message));
  return room_from(std::move(*reply));
}

Result update_room(const shell::AppHandle& app, std::string_view account_id, RoomState& s, Room room) {
  if (auto ok = check_operation(app, account_id, s); !ok) return ok;
  if (s.room && s.room->id != room.id) return fail(std::string(kRoomIdentityChanged));

  if (replacement_membership(s, room)) {
    // This Mac's place in the room went to a newer membership (another Mac of the account joined):
    // what this Mac armed is finished, and the old membership leaves.
    if (auto departure = prepare_departure(s); !departure) s.error = std::move(departure.error());
    s.consumed = true;
    if (!s.release_requested_at_ms) s.release_requested_at_ms = now_ms();
    if (auto saved = save(app, account_id, s); !saved) return saved;
    return reconcile_local(app, account_id, s);
  }

  if (!s.room) {
    s.completed_session.reset();
    s.first_ack_ms.reset();
    s.policy.reset();
    s.consumed = false;
  }
  if (room.status == "waiting" && room.me.ready && blocking::ordinary_focus_active(room_clock())) {
    // An ordinary focus took the blocker after this member said ready: the room must not start
    // counting on this Mac.
    auto reply = cloud::friend_focus_request(app, account_id, "/friend-focus/rooms/" + room.id + "/ready",
                                             json::Value{{"ready", false}});
    if (!reply) return fail(std::move(reply.error().message));
    auto withdrawn = room_from(std::move(*reply));
    if (!withdrawn) return fail(std::move(withdrawn.error()));
    if (auto ok = check_operation(app, account_id, s); !ok) return ok;
    if (withdrawn->status == "waiting") s.prepared.reset();
    room = std::move(*withdrawn);
  }
  s.room = std::move(room);
  s.error.reset();
  if (auto saved = save(app, account_id, s); !saved) return saved;
  return reconcile_local(app, account_id, s);
}

std::expected<RoomState, std::string> refresh_locked(const shell::AppHandle& app, std::string_view account_id) {
  auto loaded = load(app, account_id);
  if (!loaded) return loaded;
  RoomState s = std::move(*loaded);
  if (auto reconciled = reconcile_local(app, account_id, s); !reconciled) s.error = std::move(reconciled.error());
  if (!s.room) return s;
  if (s.pending_leave) return deliver_departure(app, account_id, std::move(s));

  auto room = read_room(app, account_id, s.room->id);
  if (!room) {
    s.error = std::move(room.error());
    if (auto saved = save(app, account_id, s); !saved) return fail(std::move(saved.error()));
  } else if (auto merged = update_room(app, account_id, s, std::move(*room)); !merged) {
    s.error = std::move(merged.error());
    if (auto saved = save(app, account_id, s); !saved) return fail(std::move(saved.error()));
  } else {
    receive_room_event_batch(app, account_id, s);
  }
  emit_view(app, s);
  return s;
}

// ---- the poll loop ----

std::chrono::milliseconds next_poll_delay(std::uint32_t failures, bool more_events, bool room_active,
                                          const PollTimings& t) {
  if (failures >= 1) {
    const std::uint32_t doublings = std::min<std::uint32_t>(failures, 5) - 1;
    return std::min(t.first_backoff * (std::int64_t{1} << doublings), t.max_backoff);
  }
  if (more_events) return t.more_events;
  if (room_active) return t.active;
  return t.idle;
}

RoomPollLoop::RoomPollLoop(shell::AppHandle app, PollTimings timings, Sleep sleep)
    : app_(std::move(app)), timings_(timings), sleep_(std::move(sleep)) {
  if (!sleep_) sleep_ = [](std::chrono::milliseconds d) { rt::sleep_for(d); };
}

std::chrono::milliseconds RoomPollLoop::pass() {
  room_active_ = false;
  more_events_ = false;
  auto account = current_account(app_);
  if (account) {
    RoomRuntime& runtime = app_.state<RoomRuntime>();
    const auto guard = runtime.lock.lock();
    auto state = refresh_locked(app_, *account);
    const auto count_failure = [this] {
      if (failures_ < std::numeric_limits<std::uint32_t>::max()) ++failures_;
    };
    if (!state) {
      klog::debug(kTarget, "room sync pass failed: {}", klog::quoted(state.error()));
      count_failure();
    } else {
      emit_view(app_, *state);
      room_active_ = state->room && state->room->status == "active";
      more_events_ = state->alerts && state->alerts->has_more;
      if (state->error)
        count_failure();
      else
        failures_ = 0;
    }
  }
  return next_poll_delay(failures_, more_events_, room_active_, timings_);
}

void RoomPollLoop::run(std::optional<std::uint64_t> passes) {
  for (std::uint64_t done = 0;;) {
    const auto wait = pass();
    if (passes && ++done >= *passes) return;
    sleep_(wait);
  }
}

void spawn_room_poll(const shell::AppHandle& app) {
  (void)rt::spawn([app] {
    RoomPollLoop loop(app);
    loop.run();
  });
}

}  // namespace friend_focus
