// The helper-health watcher, the offline flag and the automation watchdog of the workspace.
import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import { readAutomation, readBlockingStatus, readHelperStatus, showWindow } from "../bridge/commands";
import { oneAtATime } from "../model/wait";

export const HEALTH_TICK_MS = 8_000;
export const AUTOMATION_TICK_MS = 6_000;

export interface HelperHealth {
  applicable: boolean;
  down: boolean;
  notInstalled: boolean;
  approval: string | null;
}

export const INITIAL_HEALTH: HelperHealth = Object.freeze({ applicable: false, down: false, notInstalled: false, approval: null });

interface Counters {
  badStatus: number;
  notRunningReads: number;
  index: number;
  notInstalled: boolean;
  approval: string | null;
}

// One health tick; undefined when the blocking status could not be read (nothing is published and
// the counters keep their values) or the workspace went away meanwhile.
export async function healthTick(c: Counters, alive: () => boolean): Promise<HelperHealth | undefined> {
  let status;
  try {
    status = await readBlockingStatus();
  } catch {
    return undefined;
  }
  if (!alive()) return undefined;
  const applicable = status.platform !== "web";
  c.badStatus = applicable && status.active && !status.supported ? c.badStatus + 1 : 0;
  if (applicable && c.index % 3 === 0) {
    const helper = await readHelperStatus();
    if (!alive()) return undefined;
    c.approval = helper.approval;
    const hardTrouble = helper.translocated || !helper.binaryFound || helper.approval === "requires-approval";
    c.notRunningReads = !helper.running && !helper.agentInstalled ? c.notRunningReads + 1 : 0;
    c.notInstalled = hardTrouble || c.notRunningReads >= 2;
  }
  c.index += 1;
  return { applicable, down: c.badStatus >= 2, notInstalled: applicable && c.notInstalled, approval: c.approval };
}

// Runs the helper-health watcher until the returned function is called; `publish` hears each new
// state.
export function watchHealth(publish: (health: HelperHealth) => void): () => void {
  let alive = true;
  const counters: Counters = { badStatus: 0, notRunningReads: 0, index: 0, notInstalled: false, approval: null };
  const tick = oneAtATime(async () => {
    const next = await healthTick(counters, () => alive);
    if (next && alive) publish(next);
  });
  tick();
  const timer = setInterval(tick, HEALTH_TICK_MS);
  return () => {
    alive = false;
    clearInterval(timer);
  };
}

export function useHelperHealth(): HelperHealth {
  const [health, setHealth] = useState<HelperHealth>(INITIAL_HEALTH);
  useEffect(() => watchHealth(setHealth), []);
  return health;
}

function subscribeOnline(notify: () => void): () => void {
  window.addEventListener("online", notify);
  window.addEventListener("offline", notify);
  return () => {
    window.removeEventListener("online", notify);
    window.removeEventListener("offline", notify);
  };
}

export function useOffline(): boolean {
  return useSyncExternalStore(
    subscribeOnline,
    () => !navigator.onLine,
    () => false,
  );
}

// Whether a browser's automation went to "denied" since the previous read. A browser absent from
// the previous read, or already denied there, does not count.
export function newlyDenied(previous: ReadonlyMap<string, string> | null, next: ReadonlyMap<string, string>): boolean {
  if (!previous) return false;
  for (const [id, status] of next) {
    const before = previous.get(id);
    if (status === "denied" && (before === "granted" || before === "undetermined")) return true;
  }
  return false;
}

// Brings the window forward and opens Permissions when a browser's automation is withdrawn.
// Runs the automation watchdog until the returned function is called: `openPermissions` when a
// browser's automation is withdrawn.
export function watchAutomation(openPermissions: () => void): () => void {
  let alive = true;
  let previous: Map<string, string> | null = null;
  const tick = oneAtATime(async () => {
    const list = await readAutomation();
    if (!alive) return;
    const next = new Map(list.map((b) => [b.bundleId, String(b.status)]));
    const denied = newlyDenied(previous, next);
    previous = next;
    if (!denied) return;
    await showWindow().catch(() => undefined);
    if (alive) openPermissions();
  });
  tick();
  const timer = setInterval(tick, AUTOMATION_TICK_MS);
  return () => {
    alive = false;
    clearInterval(timer);
  };
}

export function useAutomationWatchdog(openPermissions: () => void): void {
  const open = useRef(openPermissions);
  open.current = openPermissions;
  useEffect(() => watchAutomation(() => open.current()), []);
}
