import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeNative } from "../../support/fakeNative";
import { insideProgram, outsideProgram } from "../page";

const KEY = "kelvane.funneltrack.v1";
const T0 = Date.UTC(2026, 11, 16, 10, 0, 0, 0);
const iso = (ms: number) => new Date(ms).toISOString();
const CTX = { runId: "run-1", withAccount: true, screenTotal: 12 };

async function load(fake: FakeNative | null = new FakeNative()) {
  if (fake) await insideProgram(fake);
  else outsideProgram();
  return { fake, ...(await import("../../../src/stores/funnel")) };
}

const stored = () => JSON.parse(localStorage.getItem(KEY) ?? "null");
const sent = (fake: FakeNative) => fake.state.funnelTracks as Array<Record<string, unknown>>;

describe("the funnel run", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(T0);
  });
  afterEach(() => vi.useRealTimers());

  it("opens on leaving the first screen with its fixed first record, and sends it", async () => {
    const { fake, trackFunnelStep, currentFunnelRun } = await load();
    trackFunnelStep("name", "age", CTX);
    expect(currentFunnelRun()).toBeNull();
    trackFunnelStep("intro", "name", CTX);
    await vi.runAllTimersAsync();
    expect(currentFunnelRun()).toMatchObject({
      runId: "run-1",
      startedAt: iso(T0),
      completedAt: null,
      lastStep: "name",
      seq: 1,
      dirty: false,
      steps: [
        { step: "intro", enteredAt: null, leftAt: iso(T0), ms: null },
        { step: "name", enteredAt: iso(T0), leftAt: null, ms: null },
      ],
    });
    const body = sent(fake!)[0];
    expect(Object.keys(body)).toEqual(["runId", "seq", "funnelVersion", "locale", "withAccount", "screenTotal", "startedAt", "completedAt", "lastStep", "steps"]);
    expect(body).toMatchObject({ runId: "run-1", seq: 1, funnelVersion: "desktop_v2", withAccount: true, screenTotal: 12 });
    expect(stored()).toMatchObject({ runId: "run-1", seq: 1, dirty: false });
  });

  it("closes each step, counts seq and records completion with the step left", async () => {
    const { fake, trackFunnelStep, currentFunnelRun } = await load();
    trackFunnelStep("intro", "name", CTX);
    await vi.runAllTimersAsync();
    vi.setSystemTime(T0 + 4_250);
    trackFunnelStep("name", "age", { ...CTX, screenTotal: 13 });
    await vi.runAllTimersAsync();
    vi.setSystemTime(T0 + 6_000);
    trackFunnelStep("permissions", null, CTX);
    await vi.runAllTimersAsync();
    const run = currentFunnelRun()!;
    expect(run.steps.slice(1)).toEqual([
      { step: "name", enteredAt: iso(T0), leftAt: iso(T0 + 4_250), ms: 4_250 },
      { step: "age", enteredAt: iso(T0 + 4_250), leftAt: iso(T0 + 6_000), ms: 1_750 },
    ]);
    expect(run).toMatchObject({ seq: 3, lastStep: "permissions", completedAt: iso(T0 + 6_000), dirty: false });
    expect(sent(fake!).map((b) => b.seq)).toEqual([1, 2, 3]);
    expect(sent(fake!)[1].screenTotal).toBe(13);
  });

  it("continues a stored run after a restart, with the time across the restart, at most 30 days", async () => {
    localStorage.setItem(
      KEY,
      JSON.stringify({
        runId: "run-1",
        startedAt: iso(T0),
        completedAt: null,
        lastStep: "age",
        withAccount: true,
        screenTotal: 12,
        steps: [
          { step: "intro", enteredAt: null, leftAt: iso(T0), ms: null },
          { step: "age", enteredAt: iso(T0), leftAt: null, ms: null },
        ],
        seq: 4,
        dirty: false,
      }),
    );
    vi.setSystemTime(T0 + 40 * 86_400_000);
    const { trackFunnelStep, currentFunnelRun } = await load();
    trackFunnelStep("intro", "name", CTX);
    await vi.runAllTimersAsync();
    const run = currentFunnelRun()!;
    expect(run.seq).toBe(5);
    expect(run.steps[1]).toMatchObject({ step: "age", ms: 2_592_000_000 });
    expect(run.steps[2]).toMatchObject({ step: "name", leftAt: null });
  });

  it.each([
    ["no id", { startedAt: iso(T0), steps: [] }],
    ["a start that is not text", { runId: "run-1", startedAt: 5, steps: [] }],
    ["steps that are not a list", { runId: "run-1", startedAt: iso(T0), steps: {} }],
  ])("refuses a stored run with %s", async (_name, value) => {
    const { acceptStoredRun } = await load();
    expect(acceptStoredRun(value)).toBeNull();
  });

  it("reads a stored seq that is not a number as 0", async () => {
    const { acceptStoredRun } = await load();
    expect(acceptStoredRun({ runId: "r", startedAt: iso(T0), steps: [], seq: "7" })?.seq).toBe(0);
  });

  it("stops adding records at 60 but keeps counting, closes the last once and completes", async () => {
    const { trackFunnelStep, currentFunnelRun } = await load();
    trackFunnelStep("intro", "s1", CTX);
    for (let i = 1; i <= 60; i++) {
      vi.setSystemTime(T0 + i * 1_000);
      trackFunnelStep(`s${i}`, `s${i + 1}`, CTX);
    }
    const atCap = currentFunnelRun()!;
    expect(atCap.steps).toHaveLength(60);
    expect(atCap.steps[59]).toMatchObject({ step: "s59", leftAt: iso(T0 + 59_000), ms: 1_000 });
    expect(atCap).toMatchObject({ seq: 61, lastStep: "s61" });
    vi.setSystemTime(T0 + 100_000);
    trackFunnelStep("s61", null, CTX);
    const done = currentFunnelRun()!;
    expect(done.steps[59].leftAt).toBe(iso(T0 + 59_000));
    expect(done).toMatchObject({ seq: 62, lastStep: "s61", completedAt: iso(T0 + 100_000) });
  });

  it("replaces the run of another onboarding, sending the old one's changes first", async () => {
    const fake = new FakeNative();
    fake.reply("funnel_track", false);
    const { trackFunnelStep, currentFunnelRun } = await load(fake);
    trackFunnelStep("intro", "name", CTX);
    await vi.runAllTimersAsync();
    expect(currentFunnelRun()!.dirty).toBe(true);
    fake.restore("funnel_track");
    trackFunnelStep("age", "profile", { ...CTX, runId: "run-2" });
    expect(currentFunnelRun()!.runId).toBe("run-1");
    trackFunnelStep("intro", "name", { ...CTX, runId: "run-2" });
    await vi.runAllTimersAsync();
    expect(sent(fake).map((b) => [b.runId, b.seq])).toEqual([
      ["run-1", 1],
      ["run-2", 1],
    ]);
    expect(currentFunnelRun()).toMatchObject({ runId: "run-2", dirty: false });
  });
});

describe("a replaced run", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(T0);
  });
  afterEach(() => vi.useRealTimers());

  it("whose send fails is kept beside the new run, across a restart, until the service accepts it", async () => {
    const fake = new FakeNative();
    fake.fail("funnel_track", "network error: offline");
    const { trackFunnelStep } = await load(fake);
    trackFunnelStep("intro", "name", CTX);
    await vi.runAllTimersAsync();
    trackFunnelStep("intro", "name", { ...CTX, runId: "run-2" });
    await vi.runAllTimersAsync();
    expect(stored()).toMatchObject({ runId: "run-2", replaced: [{ runId: "run-1", dirty: true }] });

    fake.restore("funnel_track");
    const again = await load(fake);
    await again.resumeFunnelTrack();
    expect(sent(fake).map((b) => [b.runId, b.seq])).toEqual([
      ["run-1", 1],
      ["run-2", 1],
    ]);
    expect(stored().replaced).toBeUndefined();
    expect(again.currentFunnelRun()).toMatchObject({ runId: "run-2", dirty: false });
  });
});

describe("sending the run", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(T0);
  });
  afterEach(() => vi.useRealTimers());

  it("keeps one send in flight, leaves a stale reply dirty and sends the newer change after it", async () => {
    const fake = new FakeNative();
    fake.hold("funnel_track");
    const { trackFunnelStep, currentFunnelRun } = await load(fake);
    trackFunnelStep("intro", "name", CTX);
    trackFunnelStep("name", "age", CTX);
    expect(fake.callsOf("funnel_track")).toHaveLength(1);
    fake.release("funnel_track");
    await vi.runAllTimersAsync();
    expect(fake.callsOf("funnel_track").map((c) => (c.body as { seq: number }).seq)).toEqual([1, 2]);
    expect(currentFunnelRun()).toMatchObject({ seq: 2, dirty: false });
  });

  it("a refused or failed send stays dirty until the next change or the next start", async () => {
    const fake = new FakeNative();
    fake.reply("funnel_track", false);
    const { trackFunnelStep, currentFunnelRun } = await load(fake);
    trackFunnelStep("intro", "name", CTX);
    await vi.runAllTimersAsync();
    fake.fail("funnel_track", "network error: offline");
    trackFunnelStep("name", "age", CTX);
    await vi.runAllTimersAsync();
    expect(currentFunnelRun()!.dirty).toBe(true);
    expect(stored().dirty).toBe(true);

    // The next start sends it.
    fake.restore("funnel_track");
    const again = await load(fake);
    await again.resumeFunnelTrack();
    expect(sent(fake).map((b) => b.seq)).toEqual([2]);
    expect(again.currentFunnelRun()!.dirty).toBe(false);
  });

  it("sends nothing outside the program, and swallows a broken storage", async () => {
    const { trackFunnelStep, currentFunnelRun, resumeFunnelTrack } = await load(null);
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("quota");
    });
    trackFunnelStep("intro", "name", CTX);
    await resumeFunnelTrack();
    expect(currentFunnelRun()).toMatchObject({ seq: 1, dirty: true });
  });
});
