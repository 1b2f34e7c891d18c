// The start-focus dialog's field rules and advice, the configuration it builds, the invitations after
// a start, and a preset started now (limits and today's overrides).
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Blocklist, Preset, ScheduleEvent } from "../../../src/model/records";
import {
  breakAdvice,
  breakInterval,
  breakLength,
  buildSessionConfig,
  durationDigits,
  durationFields,
  durationMinutes,
  initialDeviceSelection,
  padDuration,
  startRule,
} from "../../../src/screens/home/startFocus";
import { config, elapse, loadFocus } from "../focus/harness";

const list = (over: Partial<Blocklist> = {}): Blocklist => ({
  id: "bl-1",
  name: "Social",
  count: "1 app blocked",
  bg: "#fff",
  fg: "#000",
  color: "sand",
  label: "S",
  apps: [{ label: "S", fg: "#000", hasIcon: false, chipBg: "#eee" }],
  bundleIds: ["com.tinyspeck.slackmacgap"],
  domains: ["example.com"],
  appKeys: ["com.tinyspeck.slackmacgap"],
  ...over,
});

describe("duration and break fields", () => {
  it.each([
    ["empty fields", "", "", 120],
    ["zero everywhere", "00", "00", 120],
    ["minutes only", "", "45", 45],
    ["hours and minutes", "01", "30", 90],
    ["the largest", "99", "99", 99 * 60 + 99],
  ])("%s → %i min", (_n, h, m, total) => {
    expect(durationMinutes(h, m)).toBe(total);
  });

  it("keeps two digits, pads one on leaving, and fills an opening from a preset's minutes", () => {
    expect(durationDigits("1a2b3")).toBe("12");
    expect(padDuration("1")).toBe("01");
    expect(padDuration("")).toBe("");
    expect(padDuration("12")).toBe("12");
    expect(durationFields(null)).toEqual({ hours: "", minutes: "" });
    expect(durationFields(30)).toEqual({ hours: "0", minutes: "30" });
    expect(durationFields(125)).toEqual({ hours: "2", minutes: "05" });
  });

  it.each([
    ["", 5, 60],
    ["0", 1, 5],
    ["999", 60, 999],
    ["2000", 60, 1440],
    ["7", 7, 7],
  ])("break %j → length %i, interval %i", (text, len, every) => {
    expect(breakLength(text)).toBe(len);
    expect(breakInterval(text)).toBe(every);
  });

  it.each([
    [120, 200, 5, "This session is 2 h long, so a break every 200 min never comes up. Lower the interval or turn breaks off."],
    [90, 90, 5, "This session is 1 h 30 long, so a break every 90 min never comes up. Lower the interval or turn breaks off."],
    [45, 50, 5, "This session is 45 min long, so a break every 50 min never comes up. Lower the interval or turn breaks off."],
    [70, 60, 10, "A 10 min break wouldn't fit in what's left after 60 min. It will be shortened to the time remaining."],
    [120, 60, 5, "1 break of 5 min — the first after 1 h of focus."],
    [180, 45, 15, "3 breaks of 15 min — the first after 45 min of focus."],
    [200, 90, 10, "2 breaks of 10 min — the first after 1 h 30 of focus."],
  ])("advice for %i min, every %i, length %i", (d, i, b, text) => {
    expect(breakAdvice(d, i, b)).toBe(text);
  });
});

describe("start rules and the configuration", () => {
  it.each([
    ["no lists", [], 0, true, false, "Add a blocklist first", "Create a blocklist first — a focus needs something to block."],
    ["not picked (preset mode)", [list()], 0, false, false, "Pick a blocklist", null],
    ["picked but empty", [list({ apps: [], bundleIds: [], domains: [] })], 0, true, false, "This blocklist is empty", "This blocklist is empty. Add an app or a site to it first."],
    ["picked with targets", [list()], 0, true, true, "Start Focus", null],
  ])("%s", (_n, lists, selected, picked, canStart, button, note) => {
    const rule = startRule(lists as Blocklist[], selected as number, picked as boolean);
    expect(rule).toMatchObject({ canStart, button, note });
  });

  it("copies the list, counts the devices, and falls back on the name and count", () => {
    const chosen = list();
    const c = buildSessionConfig({ list: chosen, totalMin: 90, breaksOn: true, blen: 5, bevery: 200, hardLock: true, sound: "coffee/athens", targetDeviceIds: ["phone-1", "ipad-1"] });
    expect(c).toEqual({
      name: "Social",
      apps: chosen.apps,
      blockedCount: 1,
      totalMin: 90,
      breaksOn: true,
      blen: 5,
      bevery: 200,
      hardLock: true,
      devCount: 3,
      sound: "coffee/athens",
      blId: "bl-1",
      bundleIds: ["com.tinyspeck.slackmacgap"],
      domains: ["example.com"],
      targetDeviceIds: ["phone-1", "ipad-1"],
    });
    // Copies: the stored list cannot be changed through the session.
    expect(c.apps[0]).not.toBe(chosen.apps[0]);
    expect(c.bundleIds).not.toBe(chosen.bundleIds);
    const bare = buildSessionConfig({ list: list({ name: "", apps: [] }), totalMin: 120, breaksOn: false, blen: 5, bevery: 60, hardLock: false, sound: "", targetDeviceIds: [] });
    expect(bare).toMatchObject({ name: "Deep Work", blockedCount: 6, devCount: 1, sound: "none", targetDeviceIds: [] });
  });

  it("selects every other device that has an identifier, never this Mac", () => {
    const devices = [
      { id: "1", deviceId: "mac-this", name: "This one" },
      { id: "2", deviceId: "phone-1", name: "Phone" },
      { id: "3", name: "Old record" },
      { id: "4", deviceId: "mac-other", name: "Studio", isCurrent: false },
    ];
    expect(initialDeviceSelection(devices, "mac-this")).toEqual(["phone-1", "mac-other"]);
    expect(initialDeviceSelection([{ id: "1", deviceId: "mac-x", isCurrent: true }], "")).toEqual([]);
  });
});

const T0 = new Date("2026-03-02T17:30:00+01:00").getTime(); // a Monday

describe("invitations after a start", () => {
  beforeEach(() => {
    vi.useFakeTimers({ now: T0, toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
  });
  afterEach(() => vi.useRealTimers());

  async function withRun() {
    const f = await loadFocus();
    const home = await import("../../../src/screens/home/homeStart");
    const id = f.useFocusRuns.getState().start({ presetId: "p", name: "Reading", apps: [], domains: ["x.com"], hard: false, blId: "bl-1", startedAt: T0, endsAt: T0 + 3_600_000 });
    const target = { id, endsAt: T0 + 3_600_000, config: config({ name: "Reading", totalMin: 60, targetDeviceIds: ["phone-1", "phone-2", "ipad-1"] }) };
    return { f, home, target };
  }

  it.each([
    ["all sent", ["sent", "sent", "sent"], null],
    ["one unreachable", ["push_failed", "sent", "sent"], "Notifications could not reach 1 selected device. Open Kelvane on those devices and check notification permissions."],
    [
      "two of the three failing kinds",
      ["push_unavailable", "unavailable", "sent"],
      "Notifications could not reach 2 selected devices. Open Kelvane on those devices and check notification permissions.",
    ],
  ])("%s", async (_n, statuses, warning) => {
    const { f, home, target } = await withRun();
    f.fake.on("focus_invite_send", (a) => ({
      invited: 3,
      delivery: ((a.input as { target_device_ids: string[] }).target_device_ids).map((deviceId, i) => ({ deviceId, status: statuses[i] })),
    }));
    expect(await home.sendInvitations(target)).toBe(warning);
    expect(f.fake.callsOf("focus_invite_send")).toEqual([
      {
        input: {
          session_id: target.id,
          session_name: "Reading",
          duration_seconds: 3600,
          ends_at: new Date(T0 + 3_600_000).toISOString(),
          hard_lock: false,
          target_device_ids: ["phone-1", "phone-2", "ipad-1"],
        },
      },
    ]);
  });

  it("a failed send warns only while the run still runs; nobody invited sends nothing", async () => {
    const { f, home, target } = await withRun();
    f.fake.fail("focus_invite_send", "network error: offline");
    const sending = home.sendInvitations(target);
    await elapse(5_000);
    expect(await sending).toBe(home.INVITE_SEND_FAILED);
    f.useFocusRuns.getState().end(target.id);
    expect(await home.sendInvitations(target)).toBeNull();
    f.fake.calls.length = 0;
    expect(await home.sendInvitations({ ...target, config: config({ targetDeviceIds: [] }) })).toBeNull();
    expect(f.fake.callsOf("focus_invite_send")).toEqual([]);
  });
});

describe("a preset started now", () => {
  beforeEach(() => {
    vi.useFakeTimers({ now: T0, toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
  });
  afterEach(() => vi.useRealTimers());

  const preset: Preset = { id: "p-1", category: "Work", title: "Deep afternoon", start: "17:00", end: "19:00", allDay: false, tagBg: "#dce8f3", tagFg: "#5a7db8" };
  const block = (over: Partial<ScheduleEvent>): ScheduleEvent => ({ id: "e1", title: "Gym", bl: "bl-1", hard: false, day: 1, start: 17 * 60, end: 18 * 60, ...over });

  async function load(events: ScheduleEvent[] = []) {
    const f = await loadFocus();
    f.useBlocklists.setState({ lists: [list()] });
    f.useSchedules.getState().setEvents(events);
    const home = await import("../../../src/screens/home/homeStart");
    return { f, home };
  }

  it.each([
    ["hard 720 min runs", true, 720, true],
    ["hard 721 min is refused", true, 721, false],
    ["soft 1,440 min runs", false, 1440, true],
    ["soft 1,441 min is refused", false, 1441, false],
  ])("%s", async (_n, hard, totalMin, runs) => {
    const { f, home } = await load([block({ start: 17 * 60, end: 19 * 60 })]);
    const run = home.startPresetRun(preset, config({ hardLock: hard, totalMin }), true, T0);
    expect(run !== null).toBe(runs);
    expect(f.useFocusRuns.getState().runs.length).toBe(runs ? 1 : 0);
    // A refused start writes no override either.
    expect(f.useSchedules.getState().events[0].overrides ?? []).toHaveLength(runs ? 1 : 0);
    if (run) expect(f.useFocusRuns.getState().runs[0]).toMatchObject({ presetId: "p-1", name: "Deep afternoon", hard, startedAt: T0, endsAt: T0 + totalMin * 60_000 });
  });

  it("skips a soft overlapping occurrence to its end, leaves a running hard one, and projects once", async () => {
    const expired = { skipOccKey: "20260223", until: T0 - 1 };
    const { f, home } = await load([
      block({ id: "soft", overrides: [expired] }),
      block({ id: "hard", hard: true, title: "Exam" }),
      block({ id: "later", start: 18 * 60 + 30, end: 20 * 60, title: "Later" }),
      block({ id: "other-day", day: 2 }),
    ]);
    const windowsBefore = f.fake.callsOf("set_schedule_windows").length;
    const run = home.startPresetRun(preset, config({ totalMin: 90, targetDeviceIds: ["phone-1"] }), true, T0)!;
    const events = Object.fromEntries(f.useSchedules.getState().events.map((e) => [e.id, e.overrides ?? []]));
    expect(events.soft).toEqual([{ skipOccKey: "20260302", until: new Date("2026-03-02T18:00:00+01:00").getTime() }]);
    expect(events.hard).toEqual([]);
    expect(events.later).toEqual([{ skipOccKey: "20260302", until: new Date("2026-03-02T20:00:00+01:00").getTime() }]);
    expect(events["other-day"]).toEqual([]);
    expect(f.fake.callsOf("set_schedule_windows").length - windowsBefore).toBe(1);
    expect(run.config.name).toBe("Deep afternoon");
    expect(f.useFocusRuns.getState().runs[0]).toMatchObject({ id: run.id, apps: ["com.tinyspeck.slackmacgap"], domains: ["x.com"] });
  });

  it("the overlap question names each block once and agrees in number", async () => {
    const { f, home } = await load([block({ id: "a" }), block({ id: "b" }), block({ id: "c", title: "Lunch", start: 18 * 60, end: 18 * 60 + 30 })]);
    const events = f.useSchedules.getState().events;
    expect(home.overlapText(home.presetOverlaps(preset, T0).slice(0, 2), events)).toBe(
      "“Gym” is scheduled during this window. Override for today only — your schedule returns tomorrow.",
    );
    expect(home.overlapText(home.presetOverlaps(preset, T0), events)).toBe(
      "“Gym”, “Lunch” are scheduled during this window. Override for today only — your schedule returns tomorrow.",
    );
    f.useSchedules.getState().setActive(false);
    expect(home.presetOverlaps(preset, T0)).toEqual([]);
  });
});
