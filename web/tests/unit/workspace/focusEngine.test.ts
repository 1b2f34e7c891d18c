import { describe, expect, it } from "vitest";
import { FakeNative } from "../../support/fakeNative";
import { insideProgram } from "../page";

const NOW = Date.UTC(2026, 2, 10, 10, 0);
const session = (extra: Record<string, unknown> = {}) => ({
  id: "s-1",
  startedAt: NOW - 600_000,
  endsAtMs: NOW + 1_800_000,
  config: { name: "Deep work", hardLock: true, bundleIds: [], domains: ["news.example.com"] },
  ...extra,
});

describe("what holds a sign-out", () => {
  it.each([
    ["nothing", {}, false],
    ["an active session", { active: session() }, true],
    ["an active hard session in its break", { active: session({ breakUntilMs: NOW + 300_000 }) }, true],
    ["a prepared session", { prepared: { session: session(), sealing: false } }, true],
    ["a live preset run", { run: true }, true],
  ] as const)("%s → %s", async (_name, state, expected) => {
    await insideProgram(new FakeNative());
    const { focusEngine } = await import("../../../src/blocking/focusEngine");
    const { useFocusSession } = await import("../../../src/stores/focusSession");
    const { useFocusRuns } = await import("../../../src/stores/focusRuns");
    const s = state as { active?: unknown; prepared?: unknown; run?: boolean };
    useFocusSession.setState({ active: (s.active ?? null) as never, prepared: (s.prepared ?? null) as never });
    if (s.run) {
      useFocusRuns.setState({
        runs: [{ id: "r-1", presetId: "p", name: "Reading", apps: [], domains: ["a.example"], hard: false, blId: "b", startedAt: NOW - 1, endsAt: NOW + 60_000 }],
      });
    }
    expect(focusEngine.holdsSignOut(NOW)).toBe(expected);
  });

  it("a change of the runs store re-runs the projection through the loop's subscription", async () => {
    const fake = await insideProgram(new FakeNative());
    const { focusEngine } = await import("../../../src/blocking/focusEngine");
    const { useFocusRuns } = await import("../../../src/stores/focusRuns");
    let changes = 0;
    const stop = focusEngine.subscribe(() => changes++);
    const now = Date.now();
    useFocusRuns.getState().start({ presetId: "p", name: "Reading", apps: [], domains: ["a.example"], hard: false, blId: "b", startedAt: now, endsAt: now + 60_000 });
    expect(changes).toBe(1);
    stop();
    focusEngine.reconcileBlocking(now);
    await new Promise((ok) => setTimeout(ok, 0));
    expect(fake.callsOf("apply_block").length).toBe(1);
  });
});
