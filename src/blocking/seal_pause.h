// The time arithmetic of one seal (hard lock): how its end, its suspension (a break) and the pause
// bookkeeping change when the page sends the seal again. Pure functions of their inputs; any
// thread. hardlock.cpp applies them while merging HardLocks.json.
//
// A pause is a break of the manual session that the page pays for by moving the seal's end later
// by the break's length (at most 10 minutes). Everything here counts in the page's terms: the end
// the page sends, which it moves back by the part of a break it did not take, by its own reading.
// This program never takes a break's length back by a reading of its own: when the page ends a
// break, the pause record stays, marked ended, and only the helper, by its own record of that
// break, gives back what was not taken (hardlock.cpp keeps the seal's end in the file where it
// was). The time a pause has run is read on the continuous clock when the pause was recorded in
// this boot, and serves only to tell a break that still runs from one that is over.
#pragma once

#include <optional>
#include <string>

namespace seal_pause {

// A seal ends at most this long after its sealing.
inline constexpr double kMaxSealMs = 43'200'000;
// A suspension reaches at most this far past the merge that sets it.
inline constexpr double kMaxSuspendMs = 1'800'000;
// The longest extension of the end that is taken for a pause.
inline constexpr double kMaxPauseMs = 600'000;

struct PauseAdjustment {
  double base = 0;     // the seal's end before the pause extended it
  double started = 0;  // when the pause began
  double until = 0;    // the planned end of the pause
  // `started` on the continuous clock of the boot named; absent in older files.
  std::optional<double> startedContinuousMs;
  std::optional<std::string> bootSession;
  // The page ended the break: the record is kept, so the helper knows the break is over, until
  // the next break replaces it. Written only when true.
  bool ended = false;
  bool operator==(const PauseAdjustment&) const = default;
};

// The clocks of one merge.
struct Clocks {
  double now = 0;           // wall time
  double continuousMs = 0;  // the continuous clock at `now`
  std::optional<std::string> bootSession;
};

// How long the pause has run at `clocks`: elapsed time on the continuous clock when the pause was
// recorded in this boot, else by the wall clock.
double elapsed(const PauseAdjustment& pause, const Clocks& clocks);

// The changing part of a seal.
struct Timing {
  double endsAtMs = 0;
  std::optional<double> suspendUntilMs;
  std::optional<PauseAdjustment> pause;
  bool operator==(const Timing&) const = default;
};

// The seal `stored` (sealed at `sealedAtMs`, its end the page's) sent again with the end
// `incomingEndsAtMs` and the suspension `incomingSuspendUntilMs`, at `now`:
// - a pause in progress that the page no longer suspends has ended: the end becomes the incoming
//   end (never before the base), and the record stays, marked ended;
// - otherwise the end only moves later; an extension of at most kMaxPauseMs that arrives together
//   with a suspension covering it starts a pause;
// - the end never passes sealedAtMs + kMaxSealMs; the suspension is clipped to now + kMaxSuspendMs
//   and to the end, and dropped when that leaves nothing after now.
Timing merge(const Timing& stored, double sealedAtMs, double incomingEndsAtMs,
             std::optional<double> incomingSuspendUntilMs, const Clocks& clocks);

// The timing of a new seal: the end capped at sealedAtMs + kMaxSealMs, the suspension clipped as
// in merge, never a pause.
Timing start(double sealedAtMs, double endsAtMs, std::optional<double> suspendUntilMs, double now);

}  // namespace seal_pause
