// The workspace's main loop: once at mount the session store's boot reconcile, then a one-second tick
// that keeps the session, the queued focus events, the preset runs and the blocking projection in
// step with the native side. The tick only starts commands; it never waits for one.
import { focusEngine, type FocusEngine } from "../blocking/focusEngine";

export const TICK_MS = 1_000;

function step(name: string, run: () => void): void {
  try {
    run();
  } catch (e) {
    // One failing step must not stop the others, nor the next tick.
    console.warn(`[workspace] ${name} failed:`, e);
  }
}

export function runTick(engine: FocusEngine, now: () => number = Date.now): void {
  step("reconcile", () => engine.reconcileSession("tick"));
  step("flush", () => engine.flushFocusEvents());
  step("expire", () => engine.expireRuns(now()));
  step("blocking", () => engine.reconcileBlocking());
}

// Starts the loop; the returned function stops it. The close guard keeps the last value sent.
export function startMainLoop(engine: FocusEngine = focusEngine, now: () => number = Date.now): () => void {
  step("boot reconcile", () => engine.reconcileSession("boot"));
  const tick = () => runTick(engine, now);
  tick();
  const timer = setInterval(tick, TICK_MS);
  window.addEventListener("focus", tick);
  document.addEventListener("visibilitychange", tick);
  const unsubscribe = engine.subscribe(() => step("blocking", () => engine.reconcileBlocking()));
  return () => {
    clearInterval(timer);
    window.removeEventListener("focus", tick);
    document.removeEventListener("visibilitychange", tick);
    unsubscribe();
  };
}
