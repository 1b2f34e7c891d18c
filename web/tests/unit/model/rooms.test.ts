// The invitation's time texts, the shared timer and which finished room session becomes history.
import { describe, expect, it } from "vitest";
import { inviteMinutesText, inviteTimeParts, roomHistoryRecord, sharedTimerText } from "../../../src/model/rooms";

describe("invitation time", () => {
  it.each([
    [3_570, "1", "hour", "60 min"],
    [5_400, "1:30", "hours", "90 min"],
    [30, "1", "minute", "1 min"],
    [0, "1", "minute", "1 min"],
    [89, "1", "minute", "2 min"],
    [91, "2", "minutes", "2 min"],
    [7_200, "2", "hours", "120 min"],
    [3_900, "1:05", "hours", "65 min"],
  ])("%i s reads %s %s, hard lock %s", (seconds, value, unit, minutes) => {
    expect(inviteTimeParts(seconds)).toEqual({ value, unit });
    expect(inviteMinutesText(seconds)).toBe(minutes);
  });
});

describe("sharedTimerText", () => {
  const NOW = Date.parse("2026-03-02T10:00:00Z");
  const at = (ms: number) => new Date(NOW + ms).toISOString();
  it.each([
    [at(25 * 60_000), "25:00"],
    [at(3_600_000 + 5 * 60_000 + 7_000), "1:05:07"],
    [at(59_001), "01:00"],
    [at(-5_000), "00:00"],
    [null, "Syncing timer"],
    ["not a date", "Syncing timer"],
  ])("%s → %s", (endsAt, text) => {
    expect(sharedTimerText(endsAt, NOW)).toBe(text);
  });
});

describe("roomHistoryRecord", () => {
  const NOW = 1_800_000_000_000;
  const START = NOW - 3_600_000;
  const done = (over = {}) => ({ id: "rs-1", startedAtMs: START, endsAtMs: START + 1_800_000, endedAtMs: START + 900_000, ...over });
  const view = (over = {}, session: object | null = done()) => ({ accountId: "user-1", completedSession: session as never, ...over });

  it("records a session that ended early as not completed, in fractional minutes", () => {
    expect(roomHistoryRecord(view({}, done({ endedAtMs: START + 90_000 })), "user-1", NOW)).toEqual({
      id: "room.user-1.rs-1",
      startedAt: START,
      endedAt: START + 90_000,
      plannedMin: 30,
      actualMin: 1.5,
      completed: false,
    });
    expect(roomHistoryRecord(view({}, done({ endedAtMs: START + 1_800_000 })), "user-1", NOW)?.completed).toBe(true);
  });

  it.each([
    ["no user", view(), null],
    ["another account's view", view({ accountId: "user-2" }), "user-1"],
    ["no completed session", view({}, null), "user-1"],
    ["an empty id", view({}, done({ id: "" })), "user-1"],
    ["a start that is not a number", view({}, done({ startedAtMs: Number.NaN })), "user-1"],
    ["an infinite end", view({}, done({ endsAtMs: Infinity })), "user-1"],
    ["a start at zero", view({}, done({ startedAtMs: 0 })), "user-1"],
    ["an end before the start", view({}, done({ endsAtMs: START - 1 })), "user-1"],
    ["ended before it started", view({}, done({ endedAtMs: START - 1 })), "user-1"],
    ["ended after its end", view({}, done({ endedAtMs: START + 1_800_001 })), "user-1"],
    ["ended in the future", view({}, done({ endsAtMs: NOW + 60_000, endedAtMs: NOW + 1_000 })), "user-1"],
  ])("nothing for %s", (_name, v, user) => {
    expect(roomHistoryRecord(v, user as string | null, NOW)).toBeNull();
  });
});
