// What the stores make of older and foreign data at load.
import { describe, expect, it } from "vitest";
import { envelope, loadStores, seed, stored } from "./load";

const ev = (id: string, bl: string, extra: Record<string, unknown> = {}) => ({
  id,
  title: "",
  bl,
  hard: false,
  day: 1,
  start: 540,
  end: 600,
  ...extra,
});
const chip = (label: string, extra: Record<string, unknown> = {}) => ({ label, fg: "#000", hasIcon: false, chipBg: "#fff", ...extra });
const list = (id: string, name: string, labels: string[], extra: Record<string, unknown> = {}) => ({
  id,
  name,
  count: "",
  bg: "#fff",
  fg: "#000",
  color: "sand",
  label: name[0],
  apps: labels.map((l) => chip(l)),
  ...extra,
});
const NIGHT = ["Yt", "N", "Dc"];

describe("loadSchedules", () => {
  const lists = { "kelvane.blocklists.v2": envelope({ lists: [list("bl1", "Work", ["S"])] }) };
  it.each([
    ["a valid v2 record", { "kelvane.schedules.v2": { events: [ev("e1", "gone")], active: false } }, [ev("e1", "gone")], false, false],
    ["a v1 bare list (switched on)", { ...lists, "kelvane.schedules.v1": [ev("e1", "bl1"), ev("e2", "gone")] }, [ev("e1", "bl1")], true, true],
    ["a v1 object switched off", { ...lists, "kelvane.schedules.v1": { events: [ev("e1", "bl1")], active: false } }, [ev("e1", "bl1")], false, true],
    ["a v1 object whose active is not exactly false", { ...lists, "kelvane.schedules.v1": { events: [], active: 0 } }, [], true, true],
    ["v1 with no block lists at all keeps every event", { "kelvane.schedules.v1": [ev("e2", "gone")] }, [ev("e2", "gone")], true, true],
    ["an invalid v2 falls back to v1", { "kelvane.schedules.v2": "{oops", "kelvane.schedules.v1": [ev("e3", "x")] }, [ev("e3", "x")], true, true],
    ["garbage", { "kelvane.schedules.v2": { events: [{ day: "1", start: 0, end: 1 }] } }, [], true, false],
    ["nothing stored", {}, [], true, false],
  ])("%s", async (_name, seeded, events, active, migrated) => {
    seed(seeded);
    const before = localStorage.getItem("kelvane.schedules.v2");
    const { useSchedules } = await loadStores();
    expect(useSchedules.getState().schedulesSnapshot()).toEqual({ events, active });
    if (migrated) {
      expect(stored("kelvane.schedules.v2")).toEqual({ events, active });
      expect(localStorage.getItem("kelvane.schedules.v1")).toBeNull();
    } else {
      // Loading alone never rewrites (or deletes) what is there.
      expect(localStorage.getItem("kelvane.schedules.v2")).toBe(before);
    }
  });

  it("keeps the old record when the new one cannot be written", async () => {
    seed({ "kelvane.schedules.v1": [ev("e1", "bl1")] });
    const setItem = Storage.prototype.setItem;
    Storage.prototype.setItem = () => {
      throw new DOMException("full", "QuotaExceededError");
    };
    try {
      const { useSchedules } = await loadStores();
      expect(useSchedules.getState().events).toEqual([ev("e1", "bl1")]);
    } finally {
      Storage.prototype.setItem = setItem;
    }
    expect(stored("kelvane.schedules.v1")).toEqual([ev("e1", "bl1")]);
  });
});

describe("pruneSampleLists", () => {
  const night = list("n1", "Night Mode", NIGHT);
  it.each([
    ["an untouched sample nothing refers to is dropped", {}, night, false],
    ["referenced by a v2 schedule", { "kelvane.schedules.v2": { events: [ev("e", "n1")], active: true } }, night, true],
    ["referenced by a v1 schedule list", { "kelvane.schedules.v1": [ev("e", "n1")] }, night, true],
    ["referenced by a v1 schedule object", { "kelvane.schedules.v1": { events: [ev("e", "n1")] } }, night, true],
    ["referenced by an older session", { "kelvane.session.v1": envelope({ active: { config: { blId: "n1" } } }) }, night, true],
    ["referenced by a run", { "kelvane.focus-runs.v1": envelope({ runs: [{ id: "r", blId: "n1" }] }) }, night, true],
    ["one chip label changed", {}, list("n1", "Night Mode", ["Yt", "N", "Tw"]), true],
    ["one chip more", {}, list("n1", "Night Mode", [...NIGHT, "X"]), true],
    ["with bundle ids", {}, { ...night, bundleIds: ["com.discord"] }, true],
    ["with application keys", {}, { ...night, appKeys: ["discord"] }, true],
    ["a parse failure elsewhere leaves everything", { "kelvane.focus-runs.v1": "{not json" }, night, true],
  ])("%s", async (_name, seeded, sample, kept) => {
    const mine = list("m1", "Mine", ["S"], { bundleIds: ["com.slack"], domains: [] });
    seed({ ...seeded, "kelvane.blocklists.v2": envelope({ lists: [sample, mine] }) });
    const before = localStorage.getItem("kelvane.blocklists.v2");
    const { useBlocklists } = await loadStores();
    const ids = useBlocklists.getState().lists.map((l) => l.id);
    expect(ids).toEqual(kept ? ["n1", "m1"] : ["m1"]);
    if (kept) expect(localStorage.getItem("kelvane.blocklists.v2")).toBe(before);
    else expect((stored("kelvane.blocklists.v2") as { state: { lists: { id: string }[] } }).state.lists.map((l) => l.id)).toEqual(["m1"]);
  });
});

describe("backfillIconDomains", () => {
  it("fills the Instagram and TikTok icon chips and the list's domains, rewriting only what changed", async () => {
    const reading = list("r1", "Reading", ["Ig", "X", "Tk"], { domains: ["x.com"] });
    reading.apps[0] = chip("Ig", { hasIcon: true });
    reading.apps[2] = chip("Tk", { hasIcon: true });
    const done = list("d1", "Done", ["Ig"], { domains: ["instagram.com"] });
    done.apps[0] = chip("Ig", { hasIcon: true, domain: "instagram.com" });
    const letters = list("l1", "Letters", ["Ig"]);
    seed({ "kelvane.blocklists.v2": envelope({ lists: [reading, done, letters] }) });
    const { useBlocklists } = await loadStores();
    const [r, d, l] = useBlocklists.getState().lists;
    expect(r.apps.map((c) => c.domain)).toEqual(["instagram.com", undefined, "tiktok.com"]);
    expect(r.domains).toEqual(["x.com", "instagram.com", "tiktok.com"]);
    expect([d, l]).toEqual([done, letters]);
    expect((stored("kelvane.blocklists.v2") as { state: { lists: unknown[] } }).state.lists).toEqual([r, d, l]);
  });

  it("writes nothing when no list needs it", async () => {
    const text = JSON.stringify(envelope({ lists: [list("l1", "Letters", ["Ig"], { domains: [] })] }));
    seed({ "kelvane.blocklists.v2": text });
    await loadStores();
    expect(localStorage.getItem("kelvane.blocklists.v2")).toBe(text);
  });
});

describe("migrateOnboardingV1", () => {
  it.each([
    ["submitted", { state: { submitted: true, answers: { displayName: "Ada" } } }, null, { submitted: true, unverifiedUserId: null }],
    ["unverified", { state: { submitted: "yes", unverifiedUserId: "u1" } }, null, { submitted: false, unverifiedUserId: "u1" }],
    ["nothing worth keeping", { state: { submitted: false, answers: {} } }, null, null],
    ["unreadable", "{broken", null, null],
    ["v2 already there", { state: { submitted: true } }, envelope({ submitted: false }), { submitted: false }],
  ])("%s", async (_name, v1, v2, expected) => {
    seed({ "kelvane.onboarding.v1": v1, ...(v2 ? { "kelvane.onboarding.v2": v2 } : {}) });
    const { useOnboarding } = await loadStores();
    expect(localStorage.getItem("kelvane.onboarding.v1")).toBeNull();
    expect((stored("kelvane.onboarding.v2") as { state: unknown } | null)?.state ?? null).toEqual(expected);
    // The old answers are never carried over.
    expect(useOnboarding.getState().answers.displayName).toBe("");
    if (expected) expect(useOnboarding.getState()).toMatchObject(expected);
  });
});
