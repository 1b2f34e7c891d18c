import { describe, expect, it } from "vitest";
import type { FocusSession } from "../../../../src/stores/focusSession";
import { breakSecondsFor, countdownText, formatFocusDuration, sessionViewState } from "../../../../src/screens/home/session/viewState";
import { config } from "../../focus/harness";

const T0 = 1_000_000_000_000;
const S = 1_000;

function session(over: Partial<FocusSession> = {}): FocusSession {
  return {
    id: "s",
    origin: "manual",
    config: config({ totalMin: 30, bevery: 20, blen: 5 }),
    startedAt: T0,
    endsAtMs: T0 + 1_800 * S,
    plannedSeconds: 1_800,
    pausedMs: 0,
    nextBreakAtSeconds: 1_200,
    ...over,
  };
}

describe("the session view state", () => {
  // A 5-minute break taken at 25 minutes pushed the end back by 5 minutes.
  const inBreak = session({ breakStartedAt: T0 + 1_500 * S, breakUntilMs: T0 + 1_800 * S, breakDeadlineExtended: true, endsAtMs: T0 + 2_100 * S });

  it.each([
    ["running at 10 min", session(), T0 + 600 * S, { phase: "running", remaining: 1_200, elapsed: 600, secondsToNextBreak: 600, breakAvailable: false }],
    ["a part second counts as a whole one", session(), T0 + 600 * S + 1, { remaining: 1_200 }],
    ["break due at 20 min", session(), T0 + 1_200 * S, { phase: "running", secondsToNextBreak: 0, breakAvailable: true }],
    ["in a break, the focus time is frozen", inBreak, T0 + 1_560 * S, { phase: "break", remaining: 300, breakRemaining: 240, elapsed: 1_500 }],
    ["later in the same break, still frozen", inBreak, T0 + 1_790 * S, { phase: "break", remaining: 300, breakRemaining: 10 }],
    ["at the end", session(), T0 + 1_800 * S, { phase: "completed", remaining: 0, progress: 1 }],
    ["past the end the progress stays at 1", session(), T0 + 5_000 * S, { phase: "completed", progress: 1 }],
    ["before the start the progress stays at 0", session(), T0 - 60 * S, { progress: 0 }],
    ["a planned length of 0 counts as done", session({ plannedSeconds: 0 }), T0 + 10 * S, { progress: 1 }],
  ])("%s", (_name, s, now, expected) => {
    expect(sessionViewState(s, s.config, undefined, now)).toMatchObject(expected);
  });

  it("takes the configuration's defaults when the session is not the one shown", () => {
    const c = config({ totalMin: 45, bevery: 0, blen: 0 });
    const view = sessionViewState(null, c, T0 + 900 * S, T0);
    expect(view).toMatchObject({ total: 2_700, remaining: 900, breakOffered: 300, secondsToNextBreak: 3_600 - 1_800 });
  });

  it("offers at most what is left of the focus time", () => {
    const s = session({ config: config({ blen: 5 }) });
    expect(breakSecondsFor(sessionViewState(s, s.config, undefined, T0 + 1_620 * S))).toBe(180);
    expect(breakSecondsFor(sessionViewState(s, s.config, undefined, T0 + 1_200 * S))).toBe(300);
  });

  it("writes durations and countdowns", () => {
    expect([65, 120, 45, 0].map(formatFocusDuration)).toEqual(["1h 5m", "2h", "45m", "0m"]);
    expect(countdownText(249)).toBe("4:09");
  });
});
