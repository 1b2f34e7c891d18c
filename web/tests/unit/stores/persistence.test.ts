// How the stores keep their data: the stored envelope, the reload, broken values, a storage that
// refuses writes, and the account switch.
import { describe, expect, it, vi } from "vitest";
import { insideProgram } from "../page";
import { envelope, loadStores, seed, stored } from "./load";

const blocklist = { name: "Work", count: "1 app", bg: "#fff", fg: "#000", color: "sand", label: "W", apps: [], bundleIds: ["com.slack"] };
const ev = { title: "Morning", bl: "x", hard: false, day: 1, start: 540, end: 600 };

type Stores = Awaited<ReturnType<typeof loadStores>>;
const everything = (s: Stores) => ({
  onboarding: s.useOnboarding.getState().snapshot(),
  lists: s.useBlocklists.getState().lists,
  presets: s.usePresets.getState().presets,
  schedule: s.useSchedules.getState().schedulesSnapshot(),
  runs: s.useFocusRuns.getState().runs,
  records: s.useInsights.getState().records,
});

describe("stored data", () => {
  it("writes every store as {state, version 0} (the schedule as plain JSON) and reads it back after a reload", async () => {
    let s = await loadStores();
    const onboarding = s.useOnboarding.getState();
    onboarding.begin();
    onboarding.patch({ displayName: "Ada", age: 20 });
    const list = s.useBlocklists.getState().add({ ...blocklist, id: "ignored" });
    expect(list.id).not.toBe("ignored");
    s.useBlocklists.getState().update(list.id, { ...blocklist, name: "Deep" });
    const preset = s.usePresets.getState().add({ category: "Sleep", title: "Night", start: "07:00", end: "08:00", allDay: true, tagBg: "#1", tagFg: "#2" });
    expect([preset.start, preset.end]).toEqual(["00:00", "23:59"]);
    const event = s.useSchedules.getState().add(ev);
    expect(event.id).toMatch(/^e[0-9a-f-]{36}$/);
    s.useSchedules.getState().setActive((old) => !old);
    const runId = s.useFocusRuns.getState().start({ presetId: preset.id, name: "Night", apps: [], domains: ["x.com"], hard: false, blId: list.id, startedAt: 1, endsAt: Date.now() + 3_600_000 });
    s.useInsights.getState().record({ id: "h1", startedAt: 1, endedAt: 2, plannedMin: 1, actualMin: 0, completed: false });

    expect(stored("kelvane.onboarding.v2")).toEqual(envelope({
      answers: { displayName: "Ada", age: 20, profile: null, university: null, selfReportedDailyHours: 6 },
      startedAt: expect.any(Number),
      submissionId: expect.any(String),
      submitted: false,
      unverifiedUserId: null,
      pendingPush: false,
      refusedMinAge: null,
      refusedUserId: null,
      refusalDeleted: false,
    }));
    expect(stored("kelvane.schedules.v2")).toEqual({ events: [event], active: false });
    expect(stored("kelvane.famous.v2")).toEqual(envelope({ presets: s.usePresets.getState().presets }));

    const before = everything(s);
    expect(before.lists).toEqual([{ ...blocklist, name: "Deep", id: list.id }]);
    expect(before.presets).toHaveLength(5);
    expect(before.runs.map((r) => r.id)).toEqual([runId]);

    s = await loadStores();
    expect(everything(s)).toEqual(before);
  });

  it("draws fresh default preset ids until the presets are first stored", async () => {
    const a = (await loadStores()).usePresets.getState().presets;
    const b = (await loadStores()).usePresets.getState().presets;
    expect(a.map((p) => p.title)).toEqual(["Study time", "Digital detox", "Decompress", "Time for myself"]);
    expect(a[0].id).not.toBe(b[0].id);
    expect(localStorage.getItem("kelvane.famous.v2")).toBeNull();
  });

  it("starts a store whose text is not JSON from its defaults, and touches no other key", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    seed({ "kelvane.blocklists.v2": "{nope", "kelvane.insights.v1": "[1,2", "kelvane.lang.v1": "fr" });
    const snapshot = { ...localStorage };
    const { useBlocklists, useInsights } = await loadStores();
    expect(useBlocklists.getState().lists).toEqual([]);
    expect(useInsights.getState().records).toEqual([]);
    expect({ ...localStorage }).toEqual(snapshot);
    expect(warn.mock.calls.map((c) => String(c[0]))).toEqual(
      expect.arrayContaining([expect.stringContaining("kelvane.blocklists.v2"), expect.stringContaining("kelvane.insights.v1")]),
    );
  });

  it("takes the default of a field of the wrong kind and keeps the other fields", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    seed({
      "kelvane.onboarding.v2": envelope({ answers: "Ada", submitted: true, unverifiedUserId: 42, pendingPush: true }),
      "kelvane.blocklists.v2": envelope({ lists: { id: "x" } }),
      "kelvane.focus-runs.v1": envelope({ runs: [null, 3, { id: "r1", endsAt: 9e15, startedAt: 0 }] }),
      "kelvane.famous.v2": envelope({ presets: "none" }),
      "kelvane.insights.v1": { state: 7, version: 0 },
    });
    const s = await loadStores();
    expect(s.useOnboarding.getState()).toMatchObject({ answers: { displayName: "", selfReportedDailyHours: 6 }, submitted: true, unverifiedUserId: null, pendingPush: true });
    expect(s.useBlocklists.getState().lists).toEqual([]);
    expect(s.useFocusRuns.getState().runs.map((r) => r.id)).toEqual(["r1"]);
    expect(s.usePresets.getState().presets).toHaveLength(4);
    expect(s.useInsights.getState().records).toEqual([]);
    const messages = warn.mock.calls.map((c) => String(c[0])).join("\n");
    for (const key of ["kelvane.onboarding.v2", "kelvane.blocklists.v2", "kelvane.focus-runs.v1", "kelvane.famous.v2", "kelvane.insights.v1"]) {
      expect(messages).toContain(key);
    }
  });

  it.each([
    {
      key: "kelvane.onboarding.v2",
      value: envelope({ answers: { age: 20, profile: 3 } }),
      read: (s: Stores) => s.useOnboarding.getState().answers,
      want: { displayName: "", age: 20, profile: null, university: null, selfReportedDailyHours: 6 },
    },
    {
      key: "kelvane.blocklists.v2",
      value: envelope({ lists: [{ id: "b1", apps: [{ label: "Ig" }, 4] }, { name: "no id" }] }),
      read: (s: Stores) => s.useBlocklists.getState().lists,
      want: [{ id: "b1", name: "", count: "", bg: "", fg: "", color: "", label: "", apps: [{ label: "Ig", fg: "", hasIcon: false, chipBg: "" }] }],
    },
    {
      key: "kelvane.famous.v2",
      value: envelope({ presets: [{ id: "p1", title: "Night", end: 5 }, { title: "no id" }] }),
      read: (s: Stores) => s.usePresets.getState().presets,
      want: [{ id: "p1", category: "", title: "Night", start: "00:00", end: "23:59", allDay: false, tagBg: "#ece7df", tagFg: "#6b6258" }],
    },
    {
      key: "kelvane.focus-runs.v1",
      value: envelope({ runs: [{ id: "r1", startedAt: 1, endsAt: 9e15, domains: ["a.com", 2] }, { id: "r2", startedAt: 1 }] }),
      read: (s: Stores) => s.useFocusRuns.getState().runs,
      want: [{ id: "r1", presetId: "", name: "", apps: [], domains: ["a.com"], hard: false, blId: "", startedAt: 1, endsAt: 9e15 }],
    },
    {
      key: "kelvane.insights.v1",
      value: envelope({ records: [{ id: "h1", startedAt: 5, provenance: "measured" }, { id: "h2" }] }),
      read: (s: Stores) => s.useInsights.getState().records,
      want: [{ id: "h1", startedAt: 5, endedAt: 5, plannedMin: 0, actualMin: 0, completed: false, provenance: "measured" }],
    },
    {
      key: "kelvane.schedules.v2",
      value: { events: [{ day: 1, start: 0, end: 60, overrides: [{ skipOccKey: "20260105" }] }], active: true },
      read: (s: Stores) => s.useSchedules.getState().events,
      want: [{ id: "", title: "", bl: "", hard: false, day: 1, start: 0, end: 60, overrides: [] }],
    },
  ])("reads a partial $key record with every field of the kind screens expect", async ({ key, value, read, want }) => {
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    seed({ [key]: value });
    expect(read(await loadStores())).toEqual(want);
  });

  it("keeps working in memory when storage refuses writes, leaving the stored value as it was", async () => {
    seed({ "kelvane.blocklists.v2": envelope({ lists: [{ ...blocklist, id: "b1" }] }) });
    const s = await loadStores();
    const before = { ...localStorage };
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("full", "QuotaExceededError");
    });
    const added = s.useBlocklists.getState().add(blocklist);
    s.useSchedules.getState().add(ev);
    s.useInsights.getState().record({ id: "h", startedAt: 1, endedAt: 2, plannedMin: 1, actualMin: 1, completed: true });
    s.useOnboarding.getState().markSubmitted();
    expect(s.useBlocklists.getState().lists.map((l) => l.id)).toEqual(["b1", added.id]);
    expect(s.useSchedules.getState().events).toHaveLength(1);
    expect(s.useInsights.getState().records).toHaveLength(1);
    expect(s.useOnboarding.getState().submitted).toBe(true);
    expect({ ...localStorage }).toEqual(before);
  });
});

describe("store actions", () => {
  it("onboarding: begins once, snapshots and restores, resets", async () => {
    const { useOnboarding } = await loadStores();
    const o = () => useOnboarding.getState();
    o().begin();
    const { startedAt, submissionId } = o();
    o().markPending();
    o().begin();
    expect([o().startedAt, o().submissionId, o().pendingPush]).toEqual([startedAt, submissionId, true]);
    o().patch({ profile: "working" });
    const snap = o().snapshot();
    o().markSubmitted();
    o().patch({ profile: "phd_student" });
    o().restore(snap);
    expect(o()).toMatchObject({ ...snap, submitted: false, pendingPush: false });
    expect(o().answers.profile).toBe("working");
    o().markUnverified("u1");
    expect(o().unverifiedUserId).toBe("u1");
    o().clearUnverified();
    o().reset();
    expect(o()).toMatchObject({ startedAt: null, submissionId: null, submitted: false, unverifiedUserId: null, pendingPush: false, answers: { displayName: "" } });
  });

  it("schedules: skips and ends occurrences, never a hard block's", async () => {
    vi.useFakeTimers();
    try {
      vi.setSystemTime(10_000);
      const { useSchedules } = await loadStores();
      const soft = useSchedules.getState().add({ ...ev, overrides: [{ skipOccKey: "20260101", until: 9_000 }, { skipOccKey: "20260102", until: 20_000 }] });
      const hard = useSchedules.getState().add({ ...ev, hard: true });
      expect(useSchedules.getState().endOccurrence(hard.id, "20260105", 50_000)).toBe(false);
      expect(useSchedules.getState().endOccurrence("missing", "20260105", 50_000)).toBe(false);
      expect(useSchedules.getState().endOccurrence(soft.id, "20260105", 50_000)).toBe(true);
      useSchedules.getState().forceSkipOccurrence(hard.id, "20260106", 60_000);
      const [s, h] = useSchedules.getState().events;
      expect(s.overrides).toEqual([{ skipOccKey: "20260102", until: 20_000 }, { skipOccKey: "20260105", until: 50_000 }]);
      expect(h.overrides).toEqual([{ skipOccKey: "20260106", until: 60_000 }]);
      useSchedules.getState().update(soft.id, { enabled: false });
      useSchedules.getState().remove(hard.id);
      expect(useSchedules.getState().events.map((e) => [e.id, e.enabled])).toEqual([[soft.id, false]]);
      expect(stored("kelvane.schedules.v2")).toEqual(useSchedules.getState().schedulesSnapshot());
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("account switch", () => {
  it("resets every store, presets to the ones made at load, and removes only the account keys", async () => {
    seed({ "kelvane.lastUserId.v1": "a", "kelvane.lang.v1": "fr", "kelvane.funneltrack.v1": "{}" });
    const s = await loadStores();
    const initial = s.usePresets.getState().presets;
    s.usePresets.getState().remove(initial[0].id);
    s.useBlocklists.getState().add(blocklist);
    s.useSchedules.getState().add(ev);
    s.useSchedules.getState().setActive(false);
    s.useFocusRuns.getState().start({ presetId: "p", name: "n", apps: [], domains: [], hard: false, blId: "b", startedAt: 1, endsAt: Date.now() + 60_000 });
    s.useInsights.getState().record({ id: "h", startedAt: 1, endedAt: 2, plannedMin: 1, actualMin: 1, completed: true });
    s.useOnboarding.getState().patch({ displayName: "Ada" });

    s.wipeAccountData();

    expect(s.usePresets.getState().presets).toEqual(initial);
    expect(s.useBlocklists.getState().lists).toEqual([]);
    expect(s.useSchedules.getState().schedulesSnapshot()).toEqual({ events: [], active: true });
    expect(s.useFocusRuns.getState().runs).toEqual([]);
    expect(s.useInsights.getState().records).toEqual([]);
    expect(s.useOnboarding.getState().answers.displayName).toBe("");
    expect(Object.keys(localStorage).sort()).toEqual(["kelvane.funneltrack.v1", "kelvane.lang.v1", "kelvane.lastUserId.v1"]);
  });

  it("empties the running session and every store in memory when storage refuses writes", async () => {
    const now = Date.now();
    const active = { id: "s1", startedAt: now, endsAtMs: now + 600_000, config: { totalMin: 10, hardLock: false, apps: [] } };
    seed({
      "kelvane.lastUserId.v1": "a",
      "kelvane.session.v2": { version: 2, state: { active, pending: [], join: null, prepared: null } },
      "kelvane.blocklists.v2": envelope({ lists: [{ ...blocklist, id: "b1" }] }),
    });
    const s = await loadStores();
    const { useFocusSession } = await import("../../../src/stores/focusSession");
    expect(useFocusSession.getState().active?.id).toBe("s1");
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("full", "QuotaExceededError");
    });

    s.wipeAccountData();

    expect(useFocusSession.getState().active).toBeNull();
    expect(s.useBlocklists.getState().lists).toEqual([]);
    // The key removal still works on a full storage, so nothing of the old account comes back.
    expect(localStorage.getItem("kelvane.session.v2")).toBeNull();
  });

  it("is run by a sign-in of another account, and signing up marks the account unverified", async () => {
    const fake = await insideProgram();
    fake.addUser({ id: "user-b", email: "b@example.com", password: "pw" });
    seed({ "kelvane.lastUserId.v1": "user-a" });
    const stores = await import("../../../src/stores");
    const { wipeAccountData } = await import("../../../src/account/wipe");
    const { setAccountSwitchHandler, useAuth } = await import("../../../src/account/auth");
    setAccountSwitchHandler(wipeAccountData);
    stores.useBlocklists.getState().add(blocklist);

    await useAuth.getState().signUp(" new@example.com ", "pw");
    const newId = useAuth.getState().pendingVerify!.user.id;
    expect(stores.useOnboarding.getState().unverifiedUserId).toBe(newId);
    expect((stored("kelvane.onboarding.v2") as { state: { unverifiedUserId: string } }).state.unverifiedUserId).toBe(newId);
    useAuth.getState().abandonVerify();
    expect(stores.useOnboarding.getState().unverifiedUserId).toBeNull();
    expect(stores.useBlocklists.getState().lists).toHaveLength(1);

    await useAuth.getState().signIn("b@example.com", "pw");
    expect(stores.useBlocklists.getState().lists).toEqual([]);
    expect(localStorage.getItem("kelvane.blocklists.v2")).toBeNull();
    expect(localStorage.getItem("kelvane.lastUserId.v1")).toBe("user-b");
  });
});
