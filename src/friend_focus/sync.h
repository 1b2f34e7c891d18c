// The sync engine: one pass makes the signed-in account's saved room follow the room service —
// load, local reconcile, a pending departure delivered (and nothing else), or the room read and
// merged, its event feed read, saved, and the page told through "friend-focus-changed". The poll
// loop runs one pass after another with its own back-off.
//
// A pass, `read_room` and `update_room` run with RoomRuntime.lock held by their caller (the poll
// loop or a room command) and block on the network (each request bounded by the transport's
// limit, the feed by its budget); never call them on the main thread. Lock order inside: the
// local reconcile takes ACCOUNT_LOCK, load and save the store's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "friend_focus/records.h"
#include "friend_focus/state.h"
#include "shell/app.h"

namespace friend_focus {

inline constexpr std::string_view kInvalidRoomId = "Invalid room identifier.";
inline constexpr std::string_view kRoomIdentityChanged = "Room identity changed unexpectedly.";
inline constexpr std::string_view kDepartureWaitingPrefix = "Your departure is waiting to sync: ";

// The room as the service reports it now, validated.
std::expected<Room, std::string> read_room(const shell::AppHandle& app, std::string_view account_id,
                                           std::string_view room_id);

// Merges `room` into `state` (which the caller loaded for `account_id`), saves it and reconciles
// this Mac's protection. A room of another id is refused and `state` left as it was; a room in
// which this Mac's membership was replaced is not adopted: the state departs instead. A waiting
// room in which this member is ready while an ordinary focus runs here is made not ready first.
// The error is either a failure of the merge or the local reconcile's remark; the state may then
// hold changes that were not saved.
std::expected<void, std::string> update_room(const shell::AppHandle& app, std::string_view account_id,
                                             RoomState& state, Room room);

// One sync pass for `account_id`; the caller holds RoomRuntime.lock. Fails only when the state
// cannot be loaded or saved, or when the account changed under a departure; every problem with the
// room itself is stored in the state's `error`.
std::expected<RoomState, std::string> refresh_locked(const shell::AppHandle& app, std::string_view account_id);

// The poll loop's intervals; tests shorten them, the program keeps these.
struct PollTimings {
  std::chrono::milliseconds idle{2000};
  std::chrono::milliseconds active{5000};
  std::chrono::milliseconds more_events{100};
  std::chrono::milliseconds first_backoff{2000};  // doubled per further failure
  std::chrono::milliseconds max_backoff{30'000};
};

// The wait after a pass: back-off after `failures` consecutive failed passes (2, 4, 8, 16, then
// 30 s), else 100 ms while the feed has more, 5 s while the room runs, else 2 s.
std::chrono::milliseconds next_poll_delay(std::uint32_t failures, bool more_events, bool room_active,
                                          const PollTimings& timings = {});

// The poll loop of one process. A pass with nobody signed in takes no lock, emits nothing and
// leaves the failure count as it is; a pass that ends in an error, or returns a state with an
// `error`, counts as failed.
class RoomPollLoop {
 public:
  using Sleep = std::function<void(std::chrono::milliseconds)>;
  explicit RoomPollLoop(shell::AppHandle app, PollTimings timings = {}, Sleep sleep = {});

  // One pass; answers the wait before the next.
  std::chrono::milliseconds pass();
  // Passes and waits, for ever (or `passes` times, for tests).
  void run(std::optional<std::uint64_t> passes = std::nullopt);

  std::uint32_t failures() const { return failures_; }

 private:
  shell::AppHandle app_;
  PollTimings timings_;
  Sleep sleep_;
  std::uint32_t failures_ = 0;
  bool room_active_ = false;
  bool more_events_ = false;
};

// Starts the poll loop as a detached task.
void spawn_room_poll(const shell::AppHandle& app);

}  // namespace friend_focus
