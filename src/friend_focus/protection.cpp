/*
 * Brings this Mac's blocking policy into line with a saved room. A pass checks the account under
 * ACCOUNT_LOCK, then looks at the helper's verdict on the policy, then a pending leave, then the
 * room's status; the first case that applies settles it. RoomState carries the progress between
 * passes: the policy is saved before it is written for the helper, the first confirmation starts
 * the local session, and complete turns the two into a session record.
 */
#include "friend_focus/protection.h"

#include <algorithm>
#include <optional>

#include "blocking/blocking.h"
#include "friend_focus/clock.h"
#include "friend_focus/departures.h"
#include "friend_focus/friend_focus.h"
#include "friend_focus/records.h"
#include "friend_focus/study_room_policy.h"
#include "shell/app.h"
#include "store/db.h"

namespace friend_focus {

namespace {

using Result = std::expected<void, std::string>;
namespace policy_file = study_room_policy;

// A heartbeat written at or after `since` shows the helper holding no room policy.
bool release_confirmed(std::uint64_t since, std::uint64_t now) {
  auto h = policy_file::health();
  if (!h || !policy_file::fresh(*h, now)) return false;
  // A heartbeat from before the request may describe the helper as it was ahead of the cleared
  // policy, so with since at 2000 one stamped 1999 proves nothing. One leftover room field is
  // enough to withhold confirmation.
  return h->updated_at_ms >= static_cast<double>(since) && !h->study_room_active && !h->study_room_policy_id &&
         !h->study_room_session_id && !h->study_room_ends_at_ms;
}

Result publish_none() { return policy_file::write(std::nullopt); }

// Arms the room's policy when every precondition holds; the caller saves.
Result arm(RoomState& state, const Room& room, std::int64_t starts_at, std::int64_t ends_at, std::uint64_t now) {
  // state is not touched until the last test has passed, so a refusal leaves it without a policy.
  // The focus test holds good because the caller keeps BLOCKER_LOCK from here to the save.
  if (!room.me.ready) return std::unexpected(std::string(kNotReadyAtStart));
  if (!state.prepared) return std::unexpected(std::string(kNoPreparedBlocklist));
  if (blocking::ordinary_focus_active(room_clock())) return std::unexpected(std::string(kOtherFocusActive));
  if (now < static_cast<std::uint64_t>(starts_at)) return std::unexpected(std::string(kTimerNotStarted));
  const std::string id = "mac." + room.id + "." + std::to_string(now);
  state.policy = policy_file::Policy{id,
                                     id,
                                     room.id,
                                     static_cast<std::uint64_t>(starts_at),
                                     static_cast<std::uint64_t>(ends_at),
                                     now,
                                     state.prepared->apps,
                                     state.prepared->domains,
                                     room.hard_lock};
  return {};
}

Result reconcile_active(const shell::AppHandle& app, std::string_view account_id, RoomState& state, std::uint64_t now) {
  const Room& room = *state.room;
  auto starts_at = timestamp(room.starts_at.value_or(""));
  if (!starts_at) return std::unexpected(std::move(starts_at.error()));
  auto ends_at = timestamp(room.ends_at.value_or(""));
  if (!ends_at) return std::unexpected(std::move(ends_at.error()));
  const auto ends = static_cast<std::uint64_t>(*ends_at);
  if (ends <= now) {
    complete(state, ends);
    state.consumed = true;
    if (auto w = publish_none(); !w) return w;
    return save(app, account_id, state);
  }
  // A room finished on this Mac stays finished: without this stop, one still marked active would
  // have its policy written again after a release.
  if (state.consumed) return {};
  if (room.hard_lock && !state.consent_hard_lock) return std::unexpected(std::string(kConsentRequired));
  if (!state.policy) {
    // Taking the blocker is one step for apply_block: it holds the same lock from its room test to
    // its write, so either it sees this policy saved or this sees its focus.
    std::lock_guard blocker(BLOCKER_LOCK);
    if (auto armed = arm(state, room, *starts_at, *ends_at, now); !armed) return armed;
    if (auto saved = save(app, account_id, state); !saved) return saved;
  }
  const auto& policy = *state.policy;
  if (!valid_policy_clock(policy)) return std::unexpected(std::string(kInvalidSavedClock));
  // The saved policy must still match the room; a moved start or end or a changed hard lock is
  // refused rather than followed, and nothing is published for it.
  if (policy.room_id != room.id || policy.starts_at_ms != static_cast<std::uint64_t>(*starts_at) ||
      policy.ends_at_ms != ends || policy.hard_lock != room.hard_lock)
    return std::unexpected(std::string(kClockChanged));
  if (auto w = policy_file::write(policy); !w) return w;
  // Writing the policy is not yet protection. Until the helper confirms, a pass ends here with an
  // error and first_ack_ms stays unset, so the wait is not part of the recorded session.
  if (!policy_file::active(policy)) return std::unexpected(std::string(kAwaitingConfirmation));
  if (state.first_ack_ms) return {};
  state.first_ack_ms = now;
  return save(app, account_id, state);
}

}  // namespace

bool valid_policy_clock(const policy_file::Policy& p) {
  // The start is compared with the end first because the subtraction is unsigned and would wrap to
  // a huge length. With start 1000 and end 5000, arming at 1000 is sound and at 5000 is not.
  return p.starts_at_ms < p.ends_at_ms &&
         p.ends_at_ms - p.starts_at_ms <= static_cast<std::uint64_t>(kMaxSharedSessionMs) &&
         p.starts_at_ms <= p.armed_at_ms && p.armed_at_ms < p.ends_at_ms;
}

void complete(RoomState& state, std::uint64_t ended_at_ms) {
  if (state.completed_session || !state.policy || !state.first_ack_ms) return;
  const auto& p = *state.policy;
  // With a first confirmation at 1000 and a policy end at 5000, an end of 7000 is recorded as 5000
  // and one of 500 as 1000. A repeated call keeps the first record.
  const std::uint64_t started = *state.first_ack_ms;
  state.completed_session = CompletedSession{p.session_id,   p.room_id,
                                             started,        p.ends_at_ms,
                                             std::max(started, std::min(ended_at_ms, p.ends_at_ms)), p.hard_lock};
}

Result reconcile_local(const shell::AppHandle& app, std::string_view account_id, RoomState& state) {
  // std::mutex knows no poisoned state: a throw elsewhere released it while unwinding.
  std::lock_guard account(ACCOUNT_LOCK);
  if (auto ok = check_operation(app, account_id, state); !ok) return ok;
  if (!state.room) return {};
  const std::uint64_t now = now_ms();

  if (state.policy) {
    if (auto h = policy_file::health()) {
      const auto ending = policy_file::terminal(*h, state.policy->policy_id);
      if (ending != policy_file::Terminal::neither) {
        // A release is treated like leaving: the session ends now and a departure is prepared, and
        // a failure to prepare it is noted in error without stopping the pass. Expiry counts the
        // session to the policy's full end.
        if (ending == policy_file::Terminal::released) {
          complete(state, now);
          state.consumed = true;
          if (auto departure = prepare_departure(state); !departure) state.error = std::move(departure.error());
        } else {
          complete(state, state.policy->ends_at_ms);
          state.consumed = true;
        }
        if (auto w = publish_none(); !w) return w;
        return save(app, account_id, state);
      }
    }
  }

  if (state.pending_leave) {
    // The first request time is kept across passes. Taking now each time would push the mark past
    // the heartbeats that could confirm it.
    if (!state.release_requested_at_ms) state.release_requested_at_ms = now;
    if (auto saved = save(app, account_id, state); !saved) return saved;
    if (auto w = publish_none(); !w) return w;
    if (release_confirmed(*state.release_requested_at_ms, now) || (state.policy && state.policy->ends_at_ms <= now)) {
      complete(state, now);
      return save(app, account_id, state);
    }
    return {};
  }

  const std::string& status = state.room->status;
  if (status == "ended") {
    if (!state.release_requested_at_ms) state.release_requested_at_ms = now;
    if (auto w = publish_none(); !w) return w;
    if (state.policy) {
      if (state.policy->ends_at_ms <= now)
        complete(state, state.policy->ends_at_ms);
      else if (release_confirmed(*state.release_requested_at_ms, now))
        complete(state, now);
    }
    state.consumed = true;
    return save(app, account_id, state);
  }
  if (status == "active") return reconcile_active(app, account_id, state, now);
  return {};
}

std::expected<void, std::string> prepared_available(const RoomState& state) {
  if (!state.prepared) return std::unexpected(std::string(kChooseBlocklist));
  if (policy_file::capable()) return {};
  return std::unexpected(std::string(kHelperUnavailable));
}

bool local_room_reserved(const shell::AppHandle& app) {
  auto account = current_account(app);
  if (!account) return false;
  auto state = load(app, *account);
  if (!state || !state->policy) return false;
  return now_ms() < state->policy->ends_at_ms;
}

bool hard_lock_active(const shell::AppHandle& app) {
  auto store = app.try_state<db::Db>();
  if (!store) return false;
  std::string account;
  {
    // The account row is read directly, without current_account's token test, so losing the token
    // does not lift the lock. The scope gives the connection back before the state is loaded.
    auto conn = store->conn();
    auto row = db::get_account(*conn);
    if (!row) return false;
    account = row->user_id;
  }
  auto state = load(app, account);
  if (!state || state->pending_leave || state->consumed || !state->policy) return false;
  const auto& policy = *state->policy;
  if (!policy.hard_lock || !valid_policy_clock(policy) || now_ms() >= policy.ends_at_ms) return false;
  // Only the helper's own word that it let this policy go ends the lock early; a missing, stale or
  // foreign heartbeat keeps it.
  auto h = policy_file::health();
  if (!h) return true;
  return policy_file::terminal(*h, policy.policy_id) == policy_file::Terminal::neither;
}

}  // namespace friend_focus
