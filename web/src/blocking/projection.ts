// The owners of blocking sent to native code: the block configuration (`apply_block`, or
// `stop_blocking` when nobody blocks), the hard locks, the schedule windows and the close guard;
// arming a prepared session, which becomes active only once the helper reports that it applied
// exactly the projection that holds it; and the sweep that ends hard-locked owners after the
// helper's manual unlock. All projections run on one promise chain, in call order.
import { useEffect, useRef, useState } from "react";
import {
  applyBlock,
  readBlockingStatus,
  readHardLockState,
  setCloseGuard,
  setHardLocks,
  setScheduleWindows,
  stopBlocking,
} from "../bridge/commands";
import { inNativeShell } from "../bridge/native";
import type { BlockingStatus } from "../bridge/types";
import { wait } from "../model/wait";
import { blockConfigRefusal, wordedRefusal } from "./fileBounds";
import { useFocusRuns } from "../stores/focusRuns";
import { currentOwnerUserId, setSessionBlocking, useFocusSession, type FocusSession } from "../stores/focusSession";
import { useSchedules } from "../stores/schedules";
import { useStudyRoom } from "../stores/studyRoom";
import {
  buildBlockConfig,
  currentOwners,
  hardLocksFor,
  liveOwners,
  roomOwner,
  scheduleWindows,
  type BlockingOwner,
} from "./owners";

export * from "./owners";

export const BLOCKING_MESSAGES = {
  helperMissing: "Update or enable the blocking helper, then retry.",
  previousHardLock: "A previous manual hard lock is still active. Wait for it to end.",
  roomRunning: "Finish the study room before starting another focus.",
  notCurrent: "Session preparation is no longer current.",
  accountChanged: "The account changed during session preparation.",
  notConfirmed: "The blocking helper did not confirm this session. Retry after checking Permissions.",
} as const;

export const ARM_ATTEMPTS = 32;
export const ARM_INTERVAL_MS = 250;


// The owners of `now` from the stores, with `session` as the manual one.
function ownersOf(session: FocusSession | null, now: number): BlockingOwner[] {
  const { events, active } = useSchedules.getState();
  return currentOwners(session, events, active, useFocusRuns.getState().runs, now);
}

function roomSessionEnd(): number {
  const end = useStudyRoom.getState().view.localSession?.endsAtMs;
  return typeof end === "number" && Number.isFinite(end) ? end : -Infinity;
}

// ---- the projection chain ----

let tail: Promise<unknown> = Promise.resolve();

export function projectCurrentSession(): Promise<BlockingStatus | null> {
  const run = async (): Promise<BlockingStatus | null> => {
    const { active, prepared } = useFocusSession.getState();
    const session = active ?? prepared?.session ?? null;
    const userId = currentOwnerUserId();
    if (session?.ownerUserId && session.ownerUserId !== userId) throw new Error(BLOCKING_MESSAGES.accountChanged);
    const config = buildBlockConfig(ownersOf(session, Date.now()), session);
    if (config) {
      // Refused here as native code would refuse it: the configuration written before stays.
      const tooLarge = blockConfigRefusal(config);
      if (tooLarge) throw new Error(tooLarge);
      return applyBlock(config, userId).catch((e: unknown) => {
        throw wordedRefusal(e);
      });
    }
    await stopBlocking();
    return null;
  };
  const next = tail.then(run, run);
  tail = next.catch(() => undefined);
  return next;
}

// The helper enforces exactly what was last requested: same epoch and same generation.
export function exactProjectionAck(status: BlockingStatus | null | undefined): boolean {
  if (!status || status.supported !== true || status.ownerProjectionV2 !== true) return false;
  const requestedEpoch: unknown = status.requestedEpoch;
  if (typeof requestedEpoch !== "string" || requestedEpoch === "") return false;
  if (status.requestedGeneration === undefined || status.requestedGeneration === null) return false;
  return status.appliedEpoch === requestedEpoch && status.appliedGeneration === status.requestedGeneration;
}

export async function assertManualStartAvailable(allowedSessionId?: string): Promise<void> {
  const status = await readBlockingStatus();
  if (status.platform !== "web" && (status.supported !== true || status.ownerProjectionV2 !== true)) {
    throw new Error(BLOCKING_MESSAGES.helperMissing);
  }
  const locks = await readHardLockState();
  if (locks.manualInstanceIds.some((id) => id !== allowedSessionId)) throw new Error(BLOCKING_MESSAGES.previousHardLock);
  if (roomSessionEnd() > Date.now()) throw new Error(BLOCKING_MESSAGES.roomRunning);
}

// Projects the prepared session until the helper acknowledges it, then (hard locks) seals it.
// `stillCurrent` is asked before every step and after every wait, so an account switch, a reload
// or another session cannot have a stale preparation armed.
export async function armPreparedSession(
  session: FocusSession,
  stillCurrent: () => boolean,
  onAcknowledged: () => unknown,
): Promise<void> {
  const guard = () => {
    const now = Date.now();
    if (!stillCurrent() || !(session.endsAtMs > now)) throw new Error(BLOCKING_MESSAGES.notCurrent);
    if (roomSessionEnd() > now) throw new Error(BLOCKING_MESSAGES.roomRunning);
  };
  guard();
  const status = await readBlockingStatus();
  guard();
  // The browser preview has no helper: nothing to project, acknowledge or seal.
  if (status.platform === "web") return;
  if (status.supported !== true || status.ownerProjectionV2 !== true) throw new Error(BLOCKING_MESSAGES.helperMissing);
  await assertManualStartAvailable(session.id);
  guard();
  for (let attempt = 1; attempt <= ARM_ATTEMPTS; attempt++) {
    const reply = await projectCurrentSession();
    guard();
    if (exactProjectionAck(reply)) {
      await onAcknowledged();
      if (session.config.hardLock) {
        const now = Date.now();
        const own = hardLocksFor(ownersOf(session, now), session, now).filter((l) => l.instanceId === session.id);
        await setHardLocks(own).catch((e: unknown) => {
          throw wordedRefusal(e);
        });
      }
      guard();
      return;
    }
    await wait(ARM_INTERVAL_MS);
    guard();
  }
  throw new Error(BLOCKING_MESSAGES.notConfirmed);
}

// ---- the regular sends ----

let unlockedAt = 0;
let closeGuardSent: boolean | undefined;

function rememberUnlock(): void {
  void readHardLockState().then((view) => {
    unlockedAt = typeof view.unlockedAtMs === "number" && Number.isFinite(view.unlockedAtMs) ? view.unlockedAtMs : 0;
  });
}
if (inNativeShell) rememberUnlock();

// Hard-locked owners that began at or before the helper's manual unlock end through their stores.
function sweepUnlocked(unlock: number, now: number): void {
  if (!(unlock > 0)) return;
  const session = useFocusSession.getState();
  if (session.active?.config.hardLock && session.active.startedAt <= unlock) session.stop();
  const runs = useFocusRuns.getState();
  for (const run of runs.runs) if (run.hard && run.startedAt <= unlock) useFocusRuns.getState().end(run.id);
  const { events, active } = useSchedules.getState();
  for (const owner of currentOwners(null, events, active, [], now)) {
    if (owner.kind !== "schedule" || !owner.hard || owner.startedAt > unlock) continue;
    // "sch." + block id + "." + occurrence key; the key never holds a dot, a block id might.
    const rest = owner.key.slice("sch.".length);
    const dot = rest.lastIndexOf(".");
    useSchedules.getState().forceSkipOccurrence(rest.slice(0, dot), rest.slice(dot + 1), owner.endsAt);
  }
}

export function syncCloseGuard(owners: readonly BlockingOwner[]): void {
  const locked = owners.some((o) => o.hard);
  if (locked === closeGuardSent) return;
  closeGuardSent = locked;
  void setCloseGuard(locked).catch(() => undefined);
}

// One pass of the blocking sweep (every tick and after every change of the session or the runs).
// Returns the live owners and the room owner.
export function reconcileBlocking(now: number = Date.now()): BlockingOwner[] {
  rememberUnlock();
  sweepUnlocked(unlockedAt, now);
  const session = useFocusSession.getState().active;
  const { events, active } = useSchedules.getState();
  const runs = useFocusRuns.getState().runs;
  const live = liveOwners(session, events, active, runs, now);
  const current = currentOwners(session, events, active, runs, now);
  void projectCurrentSession().catch(() => undefined);
  void setHardLocks(hardLocksFor(current, session, now)).catch(() => undefined);
  void setScheduleWindows(scheduleWindows(events, active, now, 7)).catch(() => undefined);
  const room = roomOwner(useStudyRoom.getState().view, now);
  syncCloseGuard(room ? [...current, room] : current);
  return room ? [...live, room] : live;
}

// ---- the owners for screens ----

const ownersText = (owners: readonly BlockingOwner[]) => owners.map((o) => `${o.key}:${o.endsAt}:${o.hard}`).join("|");

export function useBlockingOwners(period = 1_000): { owners: BlockingOwner[]; now: number } {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), period);
    return () => clearInterval(timer);
  }, [period]);
  const session = useFocusSession((s) => s.active);
  const runs = useFocusRuns((s) => s.runs);
  const view = useStudyRoom((s) => s.view);
  const { events, active } = useSchedules.getState();
  const room = roomOwner(view, now);
  const fresh = [...currentOwners(session, events, active, runs, now), ...(room ? [room] : [])];
  const kept = useRef<{ text: string; owners: BlockingOwner[] } | null>(null);
  const text = ownersText(fresh);
  if (!kept.current || kept.current.text !== text) kept.current = { text, owners: fresh };
  return { owners: kept.current.owners, now };
}

// The session store arms and projects through this module without importing it.
setSessionBlocking({ armPreparedSession, projectCurrentSession });
