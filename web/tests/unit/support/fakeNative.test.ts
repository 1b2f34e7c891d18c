import { describe, expect, it } from "vitest";
import { FakeNative } from "../../support/fakeNative";

const config = (endsAtMs: number) => ({
  protocolVersion: 2,
  owners: [{ instanceId: "manual", kind: "manual", apps: [], domains: ["example.com"], mode: "blocklist", hard: false, endsAtMs }],
  sessionId: "s1",
  apps: [],
  domains: ["example.com"],
  mode: "blocklist",
  hardLock: false,
  adult: false,
  endsAtMs,
});

describe("the fake program's helper knob", () => {
  it.each([
    [1, [true, true]],
    [2, [false, true]],
    ["never", [false, false]],
  ] as const)("acknowledges after %s projection(s)", async (ack, applied) => {
    const fake = new FakeNative();
    fake.knobs.helperAck = ack;
    const end = Date.now() + 60_000;
    for (const expected of applied) {
      const status = (await fake.invoke("apply_block", { config: config(end) })) as Record<string, unknown>;
      expect(status.active).toBe(true);
      expect(status.appliedGeneration === status.requestedGeneration && status.appliedEpoch === status.requestedEpoch).toBe(
        expected,
      );
    }
    // The same configuration again keeps its generation.
    expect(((await fake.invoke("blocking_status")) as Record<string, unknown>).requestedGeneration).toBe(1);
  });

  it("refuses a projection when the helper does not announce owner projections", async () => {
    const fake = new FakeNative();
    fake.knobs.helperAck = "unsupported";
    await expect(fake.invoke("apply_block", { config: config(Date.now() + 60_000) })).rejects.toBe(
      "Update or enable the blocking helper before starting this session.",
    );
  });

  it("logs every call, holds and releases answers, and emits events to listeners", async () => {
    const fake = new FakeNative();
    const bridge = fake.bridge();
    fake.hold("show_window");
    let answered = false;
    const pending = bridge.invoke("show_window").then(() => (answered = true));
    await Promise.resolve();
    expect(answered).toBe(false);
    fake.release("show_window");
    await pending;
    const seen: unknown[] = [];
    const stop = await bridge.event.listen("friend-focus-changed", (e) => seen.push(e.payload));
    fake.emit("friend-focus-changed", { room: null });
    await stop();
    fake.emit("friend-focus-changed", { room: 1 });
    expect(seen).toEqual([{ room: null }]);
    expect(fake.calls.map((c) => c.command)).toEqual([
      "show_window",
      "plugin:event|listen",
      "plugin:event|unlisten",
    ]);
  });
});
