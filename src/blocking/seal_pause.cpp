#include "blocking/seal_pause.h"

#include <algorithm>
#include <cmath>

namespace seal_pause {
namespace {

// The suspension kept after a merge: never past the horizon or the end, and only while it is
// still ahead of now.
std::optional<double> clip_suspension(std::optional<double> requested, double endsAtMs, double now) {
  if (!requested) return std::nullopt;
  double t = std::min({*requested, now + kMaxSuspendMs, endsAtMs});
  if (t > now) return t;
  return std::nullopt;
}

}  // namespace

double elapsed(const PauseAdjustment& pause, const Clocks& clocks) {
  if (pause.startedContinuousMs && pause.bootSession && clocks.bootSession && *pause.bootSession == *clocks.bootSession)
    return clocks.continuousMs - *pause.startedContinuousMs;
  return clocks.now - pause.started;
}

Timing merge(const Timing& stored, double sealedAtMs, double incomingEndsAtMs,
             std::optional<double> incomingSuspendUntilMs, const Clocks& clocks) {
  const double now = clocks.now;
  const double cap = sealedAtMs + kMaxSealMs;
  const double previousEnd = stored.endsAtMs;
  const double v = incomingEndsAtMs;
  const std::optional<double>& s = incomingSuspendUntilMs;
  Timing out = stored;

  // A pause the page ended is no pause any more; its record only tells the helper so.
  const bool running = stored.pause && !stored.pause->ended;
  if (running && !s) {
    // The page stopped suspending: the pause is over, possibly early. The end is the page's (it
    // took back what it read as not taken); the previous end plays no part, only the base before
    // the pause does. What was taken is the helper's to say, from its own record of the break.
    out.endsAtMs = std::min(cap, std::max(v, stored.pause->base));
    out.pause->ended = true;
    out.suspendUntilMs.reset();
    return out;
  }

  bool detect = false;
  std::optional<double> pauseLeft;  // what is left of a recorded pause that still runs
  if (running && s) {
    const double planned = stored.pause->until - stored.pause->started;
    const double ran = elapsed(*stored.pause, clocks);
    if (ran < planned) {
      pauseLeft = planned - std::max(ran, 0.0);
    } else if (*s == stored.pause->until) {
      // The page still sends the end of the break that is over: a stale end, never a new break.
      // The record stays (so the end stays recognised) and nothing is suspended any more.
      out.endsAtMs = std::min(cap, std::max(previousEnd, v));
      out.suspendUntilMs.reset();
      return out;
    } else {
      out.pause.reset();  // the planned pause is over; this merge may start the next one
      detect = true;
    }
  } else if (s) {
    detect = true;
  }

  if (detect) {
    double delta = v - previousEnd;
    if (delta > 0 && delta <= kMaxPauseMs && std::isfinite(*s) && *s > now && now >= *s - delta) {
      out.pause = PauseAdjustment{previousEnd, *s - delta, *s, std::nullopt, clocks.bootSession, false};
      if (clocks.bootSession) out.pause->startedContinuousMs = clocks.continuousMs - (now - (*s - delta));
    }
  }

  out.endsAtMs = std::min(cap, std::max(previousEnd, v));
  // While a recorded pause runs its suspension reaches no further than what is left of it, read
  // on the wall clock as it is now: a clock set back can neither slide the horizon of
  // now + kMaxSuspendMs along with it nor stretch the break.
  std::optional<double> requested = s;
  if (pauseLeft && requested) requested = std::min(*requested, now + *pauseLeft);
  out.suspendUntilMs = clip_suspension(requested, out.endsAtMs, now);
  return out;
}

Timing start(double sealedAtMs, double endsAtMs, std::optional<double> suspendUntilMs, double now) {
  Timing out;
  out.endsAtMs = std::min(endsAtMs, sealedAtMs + kMaxSealMs);
  out.suspendUntilMs = clip_suspension(suspendUntilMs, out.endsAtMs, now);
  return out;
}

}  // namespace seal_pause
