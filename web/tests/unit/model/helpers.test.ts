// The small shared helpers: own-application filter, targets, chip rows, preset windows and the
// duration and clock texts.
import { describe, expect, it } from "vitest";
import { presetCategory } from "../../../src/model/constants";
import {
  clockHM,
  clockHMS,
  clockMS,
  compactDuration,
  durationText,
  hoursMinutesText,
  minutesToClock,
  parseClock,
  pixelsToMinutes,
  screenTimeFigures,
  snapToQuarterHour,
  timeOfDay,
} from "../../../src/model/format";
import { isOwnAppId } from "../../../src/bridge/ownApps";
import { minutesLeftToday, presetDuration, presetMinuteRange, presetTimeText, presetTodayText } from "../../../src/model/presets";
import { chipDomains, chipsWithOverflow, hasTargets, listsWithTargets, targetCount, targetsOf } from "../../../src/model/targets";
import { newUuid } from "../../../src/model/uuid";

const chip = (label: string, domain?: string) => ({ label, fg: "#000", hasIcon: false, chipBg: "#fff", ...(domain ? { domain } : {}) });

describe("own applications", () => {
  it.each([
    [" IN.KELVANE.DESKTOP.HELPER ", true],
    ["in.kelvane.desktop", true],
    ["in.kelvane.desktop.app", true],
    ["in.kelvane.desktop.anything", true],
    ["kelvane", true],
    ["Kelvane ", true],
    ["in.kelvane.desktopx", false],
    ["com.kelvane", false],
    ["", false],
    ["   ", false],
  ])("isOwnAppId(%j) is %s", (id, expected) => {
    expect(isOwnAppId(id)).toBe(expected);
  });
});

describe("targets", () => {
  it("takes bundle ids over chip labels, and drops the program's own applications", () => {
    const apps = [chip("S"), chip(""), chip("K"), chip("Y", "youtube.com")];
    expect(targetsOf({ bundleIds: ["com.slack", "in.kelvane.desktop.helper"], apps, domains: ["youtube.com"] })).toEqual({
      apps: ["com.slack"],
      domains: ["youtube.com"],
    });
    // Without bundle ids, the labels of chips without a domain stand for the applications.
    expect(targetsOf({ bundleIds: [], apps: [...apps, chip("kelvane")] })).toEqual({ apps: ["S", "K"], domains: [] });
    // Lists of older versions lack the id and domain lists altogether.
    expect(targetsOf({ apps: [chip("Yt", "youtube.com")] })).toEqual({ apps: [], domains: [] });
  });

  it("counts targets and keeps the lists that have some", () => {
    const a = { bundleIds: ["com.a"], domains: ["a.com", "b.com"] };
    const own = { bundleIds: ["in.kelvane.desktop"] };
    const empty = {};
    expect([targetCount(a), targetCount(own), targetCount(empty)]).toEqual([3, 0, 0]);
    expect(hasTargets(own)).toBe(false);
    expect(listsWithTargets([a, own, empty])).toEqual([a]);
  });

  it("cuts a chip row after max chips with a +N chip", () => {
    const chips = ["a", "b", "c", "d", "e", "f", "g"];
    expect(chipsWithOverflow(chips)).toEqual([
      ...["a", "b", "c", "d", "e"].map((c) => ({ kind: "normal", chip: c })),
      { kind: "more", label: "+2" },
    ]);
    expect(chipsWithOverflow(chips.slice(0, 5))).toHaveLength(5);
    expect(chipsWithOverflow(chips, 3).at(-1)).toEqual({ kind: "more", label: "+4" });
    expect(chipsWithOverflow([], 3)).toEqual([]);
  });

  it("lists the distinct chip domains in order", () => {
    expect(chipDomains([chip("a", "b.com"), chip("x"), chip("c", "a.com"), chip("d", "b.com"), chip("e", "")])).toEqual([
      "b.com",
      "a.com",
    ]);
  });
});

describe("presets", () => {
  const evening = { start: "20:00", end: "23:59", allDay: false };
  const night = { start: "22:30", end: "06:00", allDay: false };
  const allDay = { start: "00:00", end: "23:59", allDay: true };

  it("describes a preset's window and length", () => {
    expect([presetTimeText(evening), presetTimeText(allDay)]).toEqual(["20:00 – 23:59", "All day"]);
    expect([presetDuration(evening), presetDuration(night), presetDuration(allDay)]).toEqual([239, 450, 1440]);
    expect(presetDuration({ start: "10:00", end: "10:00", allDay: false })).toBe(1440);
    expect([presetMinuteRange(night), presetMinuteRange(allDay)]).toEqual([
      { start: 1350, end: 360 },
      { start: 0, end: 1439 },
    ]);
    expect([presetTodayText(evening), presetTodayText(night), presetTodayText(allDay)]).toEqual([
      "Today · 4 h",
      "Today · 7 h 30 min",
      "Today · 24 h",
    ]);
  });

  it("counts the minutes left today, or the whole length once today's end has passed", () => {
    const now = new Date(2026, 2, 29, 21, 0).getTime();
    expect(minutesLeftToday(evening, now)).toBe(179);
    expect(minutesLeftToday({ start: "08:00", end: "12:00", allDay: false }, now)).toBe(240);
    // 29 March 2026 has 23 hours in Paris: from 21:00 to midnight is still 180 minutes.
    expect(minutesLeftToday(allDay, now)).toBe(180);
    expect(minutesLeftToday(allDay, new Date(2026, 2, 29, 1, 0).getTime())).toBe(22 * 60);
  });

  it("falls back to the custom category", () => {
    expect(presetCategory("sleep").label).toBe("Sleep");
    expect(presetCategory("nope").key).toBe("custom");
  });
});

describe("texts", () => {
  it.each([
    [durationText, 90, "1 h 30 min"],
    [durationText, 60, "1 h"],
    [durationText, 45, "45 min"],
    [durationText, 0, "0 min"],
    [compactDuration, 65, "1h 5m"],
    [compactDuration, 120, "2h"],
    [compactDuration, 45, "45m"],
    [compactDuration, 44.6, "45m"],
    [compactDuration, -5, "0m"],
    [hoursMinutesText, 125, "2h 5m"],
    [hoursMinutesText, 180, "3h"],
    [clockHMS, 3725, "1:02:05"],
    [clockMS, 3725, "62:05"],
    [clockHM, 3725, "1:02"],
    [clockHMS, -4, "0:00:00"],
    [clockMS, 59.9, "0:59"],
    [minutesToClock, 545, "09:05"],
    [minutesToClock, 1439, "23:59"],
    [parseClock, "09:30", 570],
    [parseClock, "x:15", 15],
    [parseClock, "7", 420],
    [snapToQuarterHour, 52, 45],
    [snapToQuarterHour, 53, 60],
    [pixelsToMinutes, 100, 90],
    [pixelsToMinutes, -30, 0],
    [pixelsToMinutes, 5000, 1440],
  ] as [(v: never) => unknown, unknown, unknown][])("%o(%j) → %j", (fn, input, expected) => {
    expect(fn(input as never)).toEqual(expected);
  });

  it("shows local times unpadded", () => {
    expect(timeOfDay(new Date(2026, 0, 5, 9, 5).getTime())).toBe("9:05");
    expect(timeOfDay(new Date(2026, 0, 5, 0, 0).getTime())).toBe("0:00");
  });

  it("turns daily screen time into yearly figures", () => {
    expect(screenTimeFigures(6)).toEqual({ selfReportedDailyHours: 6, hoursPerYear: 2190, yearsLost: 20, reclaimDaysPerYear: 37 });
    expect(screenTimeFigures(6.9).selfReportedDailyHours).toBe(6);
    expect(screenTimeFigures(30).selfReportedDailyHours).toBe(12);
    expect(screenTimeFigures(-2)).toEqual({ selfReportedDailyHours: 0, hoursPerYear: 0, yearsLost: 0, reclaimDaysPerYear: 0 });
  });
});

describe("newUuid", () => {
  it("makes version-4 UUIDs, also without the platform generator", () => {
    const v4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
    expect(newUuid()).toMatch(v4);
    const original = crypto.randomUUID;
    Object.defineProperty(crypto, "randomUUID", { value: undefined, configurable: true });
    try {
      const ids = new Set(Array.from({ length: 50 }, () => newUuid()));
      expect(ids.size).toBe(50);
      for (const id of ids) expect(id).toMatch(v4);
    } finally {
      Object.defineProperty(crypto, "randomUUID", { value: original, configurable: true });
    }
  });
});
