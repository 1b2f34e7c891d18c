import { afterEach, describe, expect, it, vi } from "vitest";
import type { FocusEngine } from "../../../src/blocking/focusEngine";
import { startMainLoop } from "../../../src/workspace/mainLoop";

afterEach(() => vi.useRealTimers());

function spyEngine() {
  const log: string[] = [];
  let listener: (() => void) | null = null;
  const engine: FocusEngine = {
    reconcileSession: (reason) => void log.push(`reconcile:${reason}`),
    flushFocusEvents: () => void log.push("flush"),
    expireRuns: (now) => void log.push(`expire:${now}`),
    reconcileBlocking: () => void log.push("blocking"),
    subscribe: (l) => {
      listener = l;
      return () => {
        listener = null;
      };
    },
    holdsSignOut: () => false,
  };
  return { engine, log, change: () => listener?.(), subscribed: () => listener !== null };
}

const TICK = ["reconcile:tick", "flush", "expire:1000", "blocking"];

describe("the main loop", () => {
  it("reconciles at boot once, then runs the four steps in order at once and every second", () => {
    vi.useFakeTimers();
    const { engine, log } = spyEngine();
    const stop = startMainLoop(engine, () => 1000);
    expect(log).toEqual(["reconcile:boot", ...TICK]);
    log.length = 0;
    vi.advanceTimersByTime(2_000);
    expect(log).toEqual([...TICK, ...TICK]);
    stop();
  });

  it.each([
    ["a window focus", () => window.dispatchEvent(new Event("focus"))],
    ["a visibility change", () => document.dispatchEvent(new Event("visibilitychange"))],
  ])("runs the whole tick on %s", (_name, fire) => {
    vi.useFakeTimers();
    const { engine, log } = spyEngine();
    const stop = startMainLoop(engine, () => 1000);
    log.length = 0;
    fire();
    expect(log).toEqual(TICK);
    stop();
  });

  it("runs the blocking sweep alone on a store change", () => {
    vi.useFakeTimers();
    const { engine, log, change } = spyEngine();
    const stop = startMainLoop(engine, () => 1000);
    log.length = 0;
    change();
    expect(log).toEqual(["blocking"]);
    stop();
  });

  it("a failing step does not stop the others or the next tick", () => {
    vi.useFakeTimers();
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const { engine, log } = spyEngine();
    engine.flushFocusEvents = () => {
      throw new Error("storage full");
    };
    const stop = startMainLoop(engine, () => 1000);
    expect(log).toEqual(["reconcile:boot", "reconcile:tick", "expire:1000", "blocking"]);
    stop();
  });

  it("stops the interval, the listeners and the subscription on teardown", () => {
    vi.useFakeTimers();
    const { engine, log, subscribed } = spyEngine();
    const stop = startMainLoop(engine, () => 1000);
    stop();
    log.length = 0;
    vi.advanceTimersByTime(5_000);
    window.dispatchEvent(new Event("focus"));
    document.dispatchEvent(new Event("visibilitychange"));
    expect(log).toEqual([]);
    expect(subscribed()).toBe(false);
  });
});
