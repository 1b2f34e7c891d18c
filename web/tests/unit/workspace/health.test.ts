import { afterEach, describe, expect, it, vi } from "vitest";
import { FakeNative } from "../../support/fakeNative";
import { insideProgram, outsideProgram } from "../page";

type Status = { active: boolean; supported: boolean } | "fail";
type Helper = Partial<{ running: boolean; agentInstalled: boolean; binaryFound: boolean; translocated: boolean; approval: string }>;

const GOOD_HELPER = { running: true, agentInstalled: true, binaryFound: true, translocated: false, approval: "enabled" };
const OK: Status = { active: true, supported: true };
const DEAD: Status = { active: true, supported: false };

// Runs ticks against a scripted program: the blocking status of each tick, and the helper status
// returned at each helper read (ticks 0, 3, 6, …). Gives the banner state after each tick.
async function run(statuses: Status[], helpers: Helper[] = []): Promise<string[]> {
  const fake = await insideProgram(new FakeNative());
  const { healthTick } = await import("../../../src/workspace/health");
  const { healthBanner } = await import("../../../src/workspace/chrome");
  let tick = 0;
  let helperRead = 0;
  fake.on("blocking_status", () => {
    const s = statuses[tick];
    if (s === "fail") throw "helper unreachable";
    return { platform: "macos", appsCount: 0, domainsCount: 0, ...s };
  });
  fake.on("helper_status", () => ({ ...GOOD_HELPER, ...(helpers[helperRead++] ?? {}) }));
  const counters = { badStatus: 0, notRunningReads: 0, index: 0, notInstalled: false, approval: null };
  const seen: string[] = [];
  let last = "none";
  for (tick = 0; tick < statuses.length; tick++) {
    const h = await healthTick(counters, () => true);
    // A tick that publishes nothing leaves the banner as it was.
    if (h) last = healthBanner(h)?.text ?? "none";
    seen.push(last);
  }
  return seen;
}

describe("the helper-health watcher", () => {
  it.each([
    ["a dead helper needs two ticks, one good tick clears", [DEAD, DEAD, OK], [], ["none", "mshell.engine_down", "none"]],
    ["an inactive block with a dead helper is no trouble", [{ active: false, supported: false }, { active: false, supported: false }], [], ["none", "none"]],
    ["a failed status read keeps the counters", [DEAD, "fail", DEAD], [], ["none", "none", "mshell.engine_down"]],
    ["a missing executable shows at the first read", [OK], [{ binaryFound: false }], ["mshell.engine_missing"]],
    ["a translocated helper shows at the first read", [OK], [{ translocated: true }], ["mshell.engine_missing"]],
    ["a pending approval shows its own banner at the first read, running or not", [OK], [{ approval: "requires-approval" }], ["mshell.engine_approval"]],
    [
      "no helper and no agent needs two helper reads, 24 s apart",
      [OK, OK, OK, OK],
      [{ running: false, agentInstalled: false }, { running: false, agentInstalled: false }],
      ["none", "none", "none", "mshell.engine_missing"],
    ],
    [
      "a repair shows at the next helper read",
      [OK, OK, OK, OK],
      [{ binaryFound: false }, {}],
      ["mshell.engine_missing", "mshell.engine_missing", "mshell.engine_missing", "none"],
    ],
    ["not installed wins over down", [DEAD, DEAD], [{ binaryFound: false }], ["mshell.engine_missing", "mshell.engine_missing"]],
  ] as const)("%s", async (_name, statuses, helpers, expected) => {
    expect(await run([...statuses], [...helpers])).toEqual(expected);
  });

  it("never shows a banner outside the program", async () => {
    outsideProgram();
    const { healthTick } = await import("../../../src/workspace/health");
    const counters = { badStatus: 0, notRunningReads: 0, index: 0, notInstalled: false, approval: null };
    for (let i = 0; i < 4; i++) {
      expect(await healthTick(counters, () => true)).toEqual({ applicable: false, down: false, notInstalled: false, approval: null });
    }
  });

  it("a read finishing after the workspace went away publishes nothing", async () => {
    const fake = await insideProgram(new FakeNative());
    fake.knobs.helperStatus.binaryFound = false;
    const { healthTick } = await import("../../../src/workspace/health");
    const counters = { badStatus: 0, notRunningReads: 0, index: 0, notInstalled: false, approval: null };
    expect(await healthTick(counters, () => false)).toBeUndefined();
  });
});

describe("the automation watchdog's rule", () => {
  it.each([
    ["the first read only records", null, { s: "denied" }, false],
    ["granted → denied", { s: "granted" }, { s: "denied" }, true],
    ["undetermined → denied", { s: "undetermined" }, { s: "denied" }, true],
    ["denied → denied", { s: "denied" }, { s: "denied" }, false],
    ["a new browser already denied", { s: "granted" }, { s: "granted", c: "denied" }, false],
    ["not-running → denied", { s: "not-running" }, { s: "denied" }, false],
    ["granted → undetermined", { s: "granted" }, { s: "undetermined" }, false],
  ] as const)("%s", async (_name, before, after, expected) => {
    const { newlyDenied } = await import("../../../src/workspace/health");
    const map = (o: Record<string, string> | null) => (o ? new Map(Object.entries(o)) : null);
    expect(newlyDenied(map(before), map(after)!)).toBe(expected);
  });
});

// A watchdog's call that does not answer holds its next ticks: 20 ticks leave one call running,
// and the tick after the answer starts the next one.
describe("the watchdogs while a read is slow", () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  it.each([
    ["automation", "automation_status", "AUTOMATION_TICK_MS", "watchAutomation"],
    ["helper health", "blocking_status", "HEALTH_TICK_MS", "watchHealth"],
  ] as const)("the %s watchdog never starts a call while its last one is unanswered", async (_name, command, tickName, watch) => {
    vi.useFakeTimers();
    const fake = await insideProgram(new FakeNative());
    fake.hold(command);
    const health = await import("../../../src/workspace/health");
    const tick = health[tickName];
    const stop = health[watch](() => undefined);
    for (let i = 0; i < 20; i++) await vi.advanceTimersByTimeAsync(tick);
    expect(fake.callsOf(command)).toHaveLength(1);
    fake.release(command);
    await vi.advanceTimersByTimeAsync(0);
    await vi.advanceTimersByTimeAsync(tick);
    expect(fake.callsOf(command)).toHaveLength(2);
    stop();
    await vi.advanceTimersByTimeAsync(5 * tick);
    expect(fake.callsOf(command)).toHaveLength(2);
  });

  it("a tick whose work throws at once still lets the next one run", async () => {
    const { oneAtATime } = await import("../../../src/model/wait");
    let runs = 0;
    const tick = oneAtATime(() => {
      runs += 1;
      throw new Error("no");
    });
    tick();
    await new Promise((settled) => setTimeout(settled, 0));
    tick();
    expect(runs).toBe(2);
  });
});
