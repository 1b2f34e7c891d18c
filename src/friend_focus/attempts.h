// The reports of blocked attempts to a study room. The observation loop re-applies the signed-in
// account's room protection once a second (reconcile, save, the room view to the page) and turns
// each new, credible observation of the helper (StudyRoomObservations.json) into a queued attempt;
// the attempt loop sends the queued attempt with POST "/friend-focus/rooms/{id}/attempts" and
// repeats it at most twice after a failure of the network or the server.
//
// The queue lives in the room runtime behind RoomRuntime.attempts: one pending attempt and the key
// of the last accepted one, so that a room gets at most one attempt a minute. The observation loop
// only tries RoomRuntime.lock; the attempt loop never takes it. RoomRuntime.attempts is held only
// to queue, take or put back an attempt, never across a wait. Nothing here reaches the user but the
// reconcile's error text in the saved state and the room view.
//
// The loops run as tasks of the runtime; one pass of either may be driven by hand (tests) from any
// thread but the main thread. Their clocks are the room clock (wall time and continuous time).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "friend_focus/records.h"
#include "platform/json.h"
#include "shell/app.h"

namespace friend_focus {

struct RoomState;
struct RoomRuntime;

// An instant of the continuous (monotonic) clock, from an arbitrary origin.
using MonoInstant = std::chrono::nanoseconds;

// The rules of the queue and the loops. The defaults are the program's; tests may shorten them.
struct AttemptRules {
  std::chrono::milliseconds period{1'000};            // one pass of each loop
  std::chrono::milliseconds duplicate_window{60'000};  // one accepted attempt per room
  std::chrono::milliseconds max_age{30'000};           // of the attempt and of its observation
  std::chrono::milliseconds retry_delay{5'000};
  std::uint8_t max_sends = 3;
  // How often a report in flight looks whether its reply came while it waits for a cancel.
  std::chrono::milliseconds reply_poll{20};
};

// What the observation loop hands to the queue.
struct RoomAttempt {
  std::string room_id;
  std::string session_id;
  std::uint64_t observed_at_ms = 0;
  AttemptKind kind = AttemptKind::app;
  bool operator==(const RoomAttempt&) const = default;
};

// An attempt waiting in the queue or being sent.
struct PendingAttempt {
  std::string account;
  std::string room_id;
  std::string session_id;
  std::uint64_t observed_at_ms = 0;
  AttemptKind kind = AttemptKind::app;
  std::string event_id;  // "mac." + the observation's id
  MonoInstant created{};  // when queued; kept across retries
  MonoInstant due{};      // not sent before
  std::uint64_t generation = 0;
  std::uint8_t sends = 0;
  bool operator==(const PendingAttempt&) const = default;
};

// The last accepted attempt, for the duplicate and retry rules.
struct AttemptKey {
  std::string account;
  std::string room_id;
  std::uint64_t generation = 0;
  MonoInstant at{};
  bool operator==(const AttemptKey&) const = default;
};

struct AttemptQueue {
  std::optional<PendingAttempt> pending;
  std::optional<AttemptKey> last_key;
  AttemptRules rules;

  // Queues `attempt` (replacing one still waiting) unless an attempt of the same account,
  // generation and room was accepted less than a minute before `now`. False for a duplicate.
  bool enqueue(std::string account, std::uint64_t generation, RoomAttempt attempt, MonoInstant now,
               std::string event_id);
  // Puts a sent attempt back, due five seconds after `now`, when nothing newer is pending, it was
  // sent at most twice, it is younger than 30 s and the last key still names its account,
  // generation and room. False when it is dropped.
  bool retry(PendingAttempt attempt, MonoInstant now);
  // The pending attempt when it is due at `now`, taken out of the queue.
  std::optional<PendingAttempt> take_due(MonoInstant now);
  // No pending attempt and no last key; the rules stay.
  void clear();
};

// {"eventId": ..., "kind": "app" | "website"} (the keys' byte order is the report's order).
json::Value attempt_body(const PendingAttempt& attempt);

// Whether the saved room state still backs the attempt at `now_ms` (wall time): the attempt's
// account and policy, not leaving or finished, the room active, the policy not over and the
// helper enforcing it now (asked last: it reads the heartbeat and runs /bin/kill).
bool attempt_is_current(const PendingAttempt& attempt, const RoomState& state, std::uint64_t now_ms);

// The continuous clock's instant now.
MonoInstant mono_now();

// One observation pass after another; the loop's memory (the observations already queued) lives
// as long as the object.
class ObservationLoop {
 public:
  explicit ObservationLoop(shell::AppHandle app);
  void pass();

 private:
  void remember(const std::string& id);
  bool seen(const std::string& id) const;

  shell::AppHandle app_;
  std::deque<std::string> seen_;  // oldest first
  std::uint64_t generation_;
};

inline constexpr std::size_t kSeenObservations = 256;

// How a report ended.
enum class SendOutcome { none, dropped, sent, refused, cancelled, retried };

// One pass of the attempt loop: takes the due attempt, checks it, sends it and puts it back after
// a failure that may pass. Blocks for the request (at most the transport's limit).
SendOutcome attempt_pass(const shell::AppHandle& app);

// Reports whose request still runs, also those the loop gave up on when the cancel fired (tests
// wait for them to end).
std::size_t reports_in_flight();

// Starts each loop as a detached task of the runtime, ticking every `period` of the queue's rules
// (missed ticks are skipped, not made up); returns at once. Without a registered RoomRuntime the
// passes do nothing.
void spawn_attempt_loop(const shell::AppHandle& app);
void spawn_observation_loop(const shell::AppHandle& app);

}  // namespace friend_focus
