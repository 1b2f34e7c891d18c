import { describe, expect, it } from "vitest";
import { localMidnight, startOfDay } from "../../../src/model/dates";
import { periodLabel } from "../../../src/model/format";
import {
  choosePeriod,
  dateFieldTarget,
  HISTORY_JUMPS,
  historyView,
  INITIAL_HISTORY_NAV,
  jump,
  moveTo,
  oldestStart,
} from "../../../src/model/focusHistory";
import type { HistoryRecord } from "../../../src/model/records";

// Wednesday 14 January 2026, 15:00 local time.
const NOW = new Date(2026, 0, 14, 15, 0).getTime();
const at = (y: number, m: number, d: number, h = 9, min = 0) => new Date(y, m - 1, d, h, min).getTime();

function rec(id: string, startedAt: number, minutes: number, completed = true): HistoryRecord {
  return { id, startedAt, endedAt: startedAt + minutes * 60_000, plannedMin: minutes, actualMin: minutes, completed };
}

describe("focus history navigation", () => {
  it("starts on the current week, where '›' is disabled, and allows it one period back", () => {
    const v = historyView([], INITIAL_HISTORY_NAV, NOW);
    expect(v.isCurrent).toBe(true);
    expect(v.canGoNext).toBe(false);
    expect(periodLabel(v.range, "week")).toBe("Jan 12, 2026 – Jan 18, 2026");
    const back = historyView([], moveTo(INITIAL_HISTORY_NAV, v.previous, NOW), NOW);
    expect(back.isCurrent).toBe(false);
    expect(back.canGoNext).toBe(true);
    expect(periodLabel(back.range, "week")).toBe("Jan 5, 2026 – Jan 11, 2026");
  });

  it.each(["day", "month", "year"] as const)("'›' is disabled on the current %s", (period) => {
    const v = historyView([], choosePeriod(INITIAL_HISTORY_NAV, period), NOW);
    expect([v.isCurrent, v.canGoNext]).toEqual([true, false]);
  });

  it("never anchors after now and starts the list again on every move", () => {
    const paged = { ...INITIAL_HISTORY_NAV, visible: 90 };
    expect(moveTo(paged, NOW + 86_400_000 * 40, NOW)).toEqual({ period: "week", anchor: NOW, visible: 30 });
    expect(moveTo(paged, null, NOW)).toEqual({ period: "week", anchor: null, visible: 30 });
    expect(choosePeriod({ period: "week", anchor: at(2025, 3, 3), visible: 60 }, "month")).toEqual({
      period: "month",
      anchor: at(2025, 3, 3),
      visible: 30,
    });
  });

  it("jumps '1 year ago' to the year period and last year", () => {
    const yearAgo = HISTORY_JUMPS.find((j) => j.label === "1 year ago")!;
    const nav = jump(INITIAL_HISTORY_NAV, yearAgo, NOW);
    expect(nav.period).toBe("year");
    const v = historyView([], nav, NOW);
    expect(periodLabel(v.range, "year")).toBe("2025");
    expect(v.canGoNext).toBe(true);
    expect(HISTORY_JUMPS.map((j) => j.label)).toEqual(["2 weeks ago", "3 weeks ago", "1 month ago", "1 year ago"]);
  });

  it.each([
    ["30 February", "2025-02-30", null],
    ["tomorrow", "2026-01-15", null],
    ["not a date", "14/01/2026", null],
    ["today", "2026-01-14", localMidnight(2026, 0, 14)],
    ["year 1", "0001-01-01", localMidnight(1, 0, 1)],
  ])("the date field with %s", (_n, text, expected) => {
    expect(dateFieldTarget(text, NOW)).toBe(expected);
  });

  it("accepts 0001-01-01 as year 1 and shows it back in the field", () => {
    const target = dateFieldTarget("0001-01-01", NOW)!;
    expect(new Date(target).getFullYear()).toBe(1);
    const v = historyView([], moveTo(choosePeriod(INITIAL_HISTORY_NAV, "day"), target, NOW), NOW);
    expect(v.dateValue).toBe("0001-01-01");
    expect(v.maxDate).toBe("2026-01-14");
  });
});

describe("focus history listing", () => {
  it("counts a session from 23:30 to 00:30 whole on its start day", () => {
    const late = rec("late", at(2026, 1, 12, 23, 30), 60);
    const v = historyView([late], choosePeriod(INITIAL_HISTORY_NAV, "day"), at(2026, 1, 12, 23, 59));
    expect(v.summary.minutes).toBe(60);
    expect(v.days[0].day.date).toBe(startOfDay(late.startedAt));
    const nextDay = historyView([late], choosePeriod(INITIAL_HISTORY_NAV, "day"), at(2026, 1, 13, 10));
    expect(nextDay.summary.records).toHaveLength(0);
  });

  it("lists 30 of a day's 40 sessions while its heading counts all of them", () => {
    const day = Array.from({ length: 40 }, (_, i) => rec(`d${i}`, at(2026, 1, 13, 8) + i * 60_000 * 15, 10));
    const older = rec("old", at(2026, 1, 12), 25);
    const v = historyView([...day, older], INITIAL_HISTORY_NAV, NOW);
    expect(v.days).toHaveLength(1);
    expect(v.days[0].listed).toHaveLength(30);
    expect(v.days[0].day.records).toHaveLength(40);
    expect(v.days[0].day.minutes).toBe(400);
    expect(v.shown).toBe(30);
    expect(v.summary.records).toHaveLength(41);
    const more = historyView([...day, older], { ...INITIAL_HISTORY_NAV, visible: 60 }, NOW);
    expect(more.days.map((d) => d.listed.length)).toEqual([40, 1]);
    expect(more.shown).toBe(41);
  });

  it("reads nothing in an empty history", () => {
    const v = historyView([], INITIAL_HISTORY_NAV, NOW);
    expect(v.summary).toMatchObject({ minutes: 0, records: [], days: [], heldPercent: null });
    expect(v.days).toEqual([]);
    expect(oldestStart([])).toBeNull();
    expect(oldestStart([rec("a", at(2025, 5, 1), 5), rec("b", at(2024, 5, 1), 5)])).toBe(at(2024, 5, 1));
  });
});
