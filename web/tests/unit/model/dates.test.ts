// Calendar arithmetic in Paris time: month ends, Monday weeks, impossible dates and the two
// daylight-saving changes of the year (29 March and 25 October 2026).
import { describe, expect, it, vi } from "vitest";
import { addDays, dayKey, parseDayKey, periodRange, shiftPeriod, startOfDay } from "../../../src/model/dates";
import { longDate, periodLabel, recordTimeRange } from "../../../src/model/format";
import { periodSummary, streaks, weekSummary } from "../../../src/model/history";

const at = (y: number, m: number, d: number, h = 0, min = 0) => new Date(y, m - 1, d, h, min).getTime();
const done = (startedAt: number, minutes = 30, completed = true) => ({
  id: String(startedAt),
  startedAt,
  endedAt: startedAt + minutes * 60_000,
  plannedMin: minutes,
  actualMin: minutes,
  completed,
});

describe("periods", () => {
  it("moves by calendar units, clamping to the last day of a shorter month", () => {
    expect(shiftPeriod(at(2026, 1, 31, 15), "month", 1)).toBe(at(2026, 2, 28));
    expect(shiftPeriod(at(2024, 1, 31), "month", 1)).toBe(at(2024, 2, 29));
    expect(shiftPeriod(at(2024, 2, 29), "year", 1)).toBe(at(2025, 2, 28));
    expect(shiftPeriod(at(2026, 1, 15), "month", -2)).toBe(at(2025, 11, 15));
    expect(shiftPeriod(at(2026, 1, 1), "week", -1)).toBe(at(2025, 12, 25));
  });

  it("keeps whole days across both daylight-saving changes", () => {
    expect(shiftPeriod(at(2026, 3, 28, 12), "day", 1)).toBe(at(2026, 3, 29));
    expect(shiftPeriod(at(2026, 3, 29, 12), "day", 1)).toBe(at(2026, 3, 30));
    expect(addDays(at(2026, 10, 25, 23, 30), 1)).toBe(at(2026, 10, 26));
    // The October Sunday lasts 25 hours, the March one 23.
    expect(at(2026, 10, 26) - at(2026, 10, 25)).toBe(25 * 3_600_000);
    expect(periodRange(at(2026, 3, 29, 12), "day")).toEqual({ start: at(2026, 3, 29), end: at(2026, 3, 30) });
  });

  it("starts weeks on Monday, months on the 1st and years on 1 January", () => {
    // Sunday 11 January 2026.
    expect(periodRange(at(2026, 1, 11, 22), "week")).toEqual({ start: at(2026, 1, 5), end: at(2026, 1, 12) });
    expect(periodRange(at(2026, 1, 5), "week").start).toBe(at(2026, 1, 5));
    expect(periodRange(at(2026, 2, 17), "month")).toEqual({ start: at(2026, 2, 1), end: at(2026, 3, 1) });
    expect(periodRange(at(2026, 7, 4), "year")).toEqual({ start: at(2026, 1, 1), end: at(2027, 1, 1) });
    // The week holding the October change still ends on the next Monday's midnight.
    expect(periodRange(at(2026, 10, 25), "week")).toEqual({ start: at(2026, 10, 19), end: at(2026, 10, 26) });
  });

  it("labels periods in US English", () => {
    const week = periodRange(at(2026, 1, 7), "week");
    expect(periodLabel(week, "week")).toBe("Jan 5, 2026 – Jan 11, 2026");
    expect(periodLabel(periodRange(at(2026, 1, 5), "day"), "day")).toBe("Monday, Jan 5, 2026");
    expect(periodLabel(periodRange(at(2026, 1, 20), "month"), "month")).toBe("January 2026");
    expect(periodLabel(periodRange(at(2026, 1, 20), "year"), "year")).toBe("2026");
    expect(longDate(at(2026, 1, 5, 9))).toBe("Monday, Jan 5, 2026");
  });

  it("builds its date formatters on first use, not when the page loads", async () => {
    vi.resetModules();
    const Real = Intl.DateTimeFormat;
    const made = vi
      .spyOn(Intl, "DateTimeFormat")
      .mockImplementation(function (...args: ConstructorParameters<typeof Real>) {
        return new Real(...args);
      } as unknown as typeof Real);
    const fresh = await import("../../../src/model/format");
    expect(made).not.toHaveBeenCalled();
    expect(fresh.longDate(at(2026, 1, 5, 9))).toBe("Monday, Jan 5, 2026");
    expect(fresh.longDate(at(2026, 1, 6, 9))).toBe("Tuesday, Jan 6, 2026");
    expect(made).toHaveBeenCalledTimes(1);
  });

  it("shows a record's times, with dates when it crosses midnight", () => {
    expect(recordTimeRange({ startedAt: at(2026, 1, 5, 9, 5), endedAt: at(2026, 1, 5, 10, 35) })).toBe("9:05 AM – 10:35 AM");
    expect(recordTimeRange({ startedAt: at(2026, 1, 5, 23, 30), endedAt: at(2026, 1, 6, 0, 45) })).toBe(
      "Jan 5, 2026, 11:30 PM – Jan 6, 2026, 12:45 AM",
    );
  });
});

describe("day keys", () => {
  it.each([
    ["2026-03-29", at(2026, 3, 29)],
    ["2024-02-29", at(2024, 2, 29)],
    ["2025-02-30", null],
    ["2025-02-29", null],
    ["2025-13-01", null],
    ["2025-00-10", null],
    ["0000-01-01", null],
    ["2025-1-01", null],
    [" 2025-01-01", null],
    ["2025/01/01", null],
  ])("parseDayKey(%j)", (text, expected) => {
    expect(parseDayKey(text)).toBe(expected);
  });

  it("builds years below 100 as themselves and round-trips them", () => {
    const year1 = parseDayKey("0001-01-01");
    expect(year1).not.toBeNull();
    expect(new Date(year1!).getFullYear()).toBe(1);
    expect(dayKey(year1!)).toBe("0001-01-01");
    expect(dayKey(parseDayKey("0099-12-31")!)).toBe("0099-12-31");
    expect(dayKey(at(2026, 10, 25, 23, 59))).toBe("2026-10-25");
    expect(startOfDay(year1! + 5 * 3_600_000)).toBe(year1);
  });
});

describe("streaks and summaries", () => {
  it("counts a current streak through today from yesterday", () => {
    const now = at(2026, 5, 13, 8);
    const records = [done(at(2026, 5, 12, 9)), done(at(2026, 5, 11, 21)), done(at(2026, 5, 9, 9))];
    expect(streaks(records, now)).toEqual({ current: 2, best: 2 });
    // An unfinished session today neither breaks nor extends it; a completed one extends it.
    expect(streaks([...records, done(at(2026, 5, 13, 7), 30, false)], now).current).toBe(2);
    expect(streaks([...records, done(at(2026, 5, 13, 7))], now)).toEqual({ current: 3, best: 3 });
    // Two days without one end it.
    expect(streaks(records, at(2026, 5, 14, 8)).current).toBe(0);
    // Sessions that start after now do not count.
    expect(streaks([done(at(2026, 5, 13, 9))], now)).toEqual({ current: 0, best: 0 });
  });

  it("is not broken by the March or October change", () => {
    const march = [28, 29, 30].map((d) => done(at(2026, 3, d, 23, 30)));
    expect(streaks(march, at(2026, 3, 31, 9))).toEqual({ current: 3, best: 3 });
    const october = [24, 25, 26, 27].map((d) => done(at(2026, 10, d, 0, 10)));
    expect(streaks(october, at(2026, 10, 27, 12))).toEqual({ current: 4, best: 4 });
  });

  it("summarises a period by start day, an overnight session whole in its start day", () => {
    const overnight = { ...done(at(2026, 1, 5, 23, 30), 90), endedAt: at(2026, 1, 6, 1) };
    const morning = done(at(2026, 1, 6, 9), 20, false);
    const outside = done(at(2026, 1, 12, 9));
    const s = periodSummary([morning, outside, overnight], periodRange(at(2026, 1, 6), "week"));
    expect(s.records.map((r) => r.id)).toEqual([morning.id, overnight.id]);
    expect(s.days.map((d) => [d.date, d.minutes, d.records.length])).toEqual([
      [at(2026, 1, 6), 20, 1],
      [at(2026, 1, 5), 90, 1],
    ]);
    expect(s).toMatchObject({ minutes: 110, completed: 1, heldPercent: 50, averageMinutes: 55, longestMinutes: 90 });
    expect(periodSummary([], periodRange(at(2026, 1, 6), "week"))).toMatchObject({
      days: [],
      minutes: 0,
      heldPercent: null,
      averageMinutes: 0,
      longestMinutes: 0,
    });
  });

  it("sums the last seven days by the clock for the week summary", () => {
    const now = at(2026, 3, 31, 12);
    const edge = { ...done(at(2026, 3, 24, 10), 65), endedAt: now - 7 * 86_400_000 };
    const older = { ...edge, id: "older", endedAt: edge.endedAt - 1 };
    const yesterday = done(at(2026, 3, 30, 9), 40, false);
    expect(weekSummary([yesterday, edge, older], now)).toEqual({
      weekLabel: "1h 45m",
      weekSessions: 2,
      dayStreak: 0,
      heldPct: 50,
    });
    expect(weekSummary([], now)).toEqual({ weekLabel: "0m", weekSessions: 0, dayStreak: 0, heldPct: 0 });
  });
});
