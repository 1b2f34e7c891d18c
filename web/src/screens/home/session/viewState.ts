// What the active-session screen shows at an instant, derived from the stored session alone, so a
// reload or a late tick never drifts from what the session store will record. During a break the
// focus time is frozen at the break's start: the break's own length is not focus.
import { clockHM, clockHMS, clockMS, compactDuration, timeOfDay } from "../../../model/format";
import type { FocusSession, SessionConfig } from "../../../stores/focusSession";

export type SessionPhase = "running" | "break" | "completed";

export interface SessionViewState {
  end: number;
  inBreak: boolean;
  remaining: number;
  total: number;
  elapsed: number;
  progress: number;
  phase: SessionPhase;
  breakRemaining: number;
  secondsToNextBreak: number;
  breakAvailable: boolean;
  breakOffered: number;
}

export function sessionViewState(
  session: FocusSession | null | undefined,
  config: SessionConfig,
  endProp: number | undefined,
  now: number,
): SessionViewState {
  const s = session ?? undefined;
  const end = s?.endsAtMs ?? endProp ?? now;
  const breakStart = s?.breakStartedAt;
  const breakUntil = s?.breakUntilMs;
  const inBreak = typeof breakUntil === "number" && typeof breakStart === "number" && now < breakUntil;
  const focusEnd = inBreak && s?.breakDeadlineExtended ? end - (breakUntil - breakStart) : end;
  const from = inBreak ? breakStart : now;
  const remaining = Math.max(0, Math.ceil((focusEnd - from) / 1000));
  const total = typeof s?.plannedSeconds === "number" ? s.plannedSeconds : config.totalMin * 60;
  const elapsed = Math.max(0, total - remaining);
  const progress = total > 0 ? Math.min(1, Math.max(0, elapsed / total)) : 1;
  const phase: SessionPhase = inBreak ? "break" : remaining === 0 ? "completed" : "running";
  const breakRemaining = inBreak ? Math.max(0, Math.ceil((breakUntil - now) / 1000)) : 0;
  const nextBreakAt = s?.nextBreakAtSeconds ?? (config.bevery || 60) * 60;
  const secondsToNextBreak = Math.max(0, nextBreakAt - elapsed);
  return {
    end,
    inBreak,
    remaining,
    total,
    elapsed,
    progress,
    phase,
    breakRemaining,
    secondsToNextBreak,
    breakAvailable: config.breaksOn && secondsToNextBreak === 0,
    breakOffered: (config.blen || 5) * 60,
  };
}

// The length of a break asked for now: the one offered, but never past the end of the focus time.
export function breakSecondsFor(view: Pick<SessionViewState, "breakOffered" | "remaining">): number {
  return Math.max(1, Math.min(view.breakOffered, view.remaining));
}

// Remaining time and card timers "1:05:09"; elapsed "1:05"; countdowns "4:09"; clock "9:05".
export const remainingText = clockHMS;
export const elapsedText = clockHM;
export const countdownText = (seconds: number) => clockMS(Math.ceil(seconds));
export const clockText = timeOfDay;

// Minutes of focus as "1h 5m", "2h" or "45m".
export function formatFocusDuration(minutes: number): string {
  return compactDuration(minutes);
}
