// What the workspace and the root gate need of the focus-session store and the blocking projection:
// the steps of the reconcile tick, the changes that re-run the projection, whether anything holds a
// sign-out, and the few values the frame shows. One small interface, so the main loop and the gate
// can be tested against spies.
import { currentOwners, reconcileBlocking, roomOwner, useBlockingOwners } from "./projection";
import { useFocusRuns } from "../stores/focusRuns";
import { flushFocusEvents, useFocusSession } from "../stores/focusSession";
import { useSchedules } from "../stores/schedules";
import { useStudyRoom } from "../stores/studyRoom";

export interface FocusEngine {
  // useFocusSession.reconcile
  reconcileSession(reason: "boot" | "tick"): void;
  flushFocusEvents(): void;
  expireRuns(now: number): void;
  reconcileBlocking(now?: number): void;
  // Every change of the session store or the runs store.
  subscribe(listener: () => void): () => void;
  // A current owner of blocking (a manual session in its break included), an active or prepared
  // manual session, or a running study room.
  holdsSignOut(now: number): boolean;
}

export interface SessionLines {
  preparing: boolean;
  error: string | null;
}

export interface RoomResume {
  status: string;
  pendingLeave: boolean;
  hasError: boolean;
}

export const focusEngine: FocusEngine = {
  reconcileSession: (reason) => useFocusSession.getState().reconcile(reason),
  flushFocusEvents: () => void flushFocusEvents().catch(() => undefined),
  expireRuns: (now) => {
    useFocusRuns.getState().expire(now);
  },
  reconcileBlocking: (now) => {
    reconcileBlocking(now ?? Date.now());
  },
  subscribe: (listener) => {
    const session = useFocusSession.subscribe(listener);
    const runs = useFocusRuns.subscribe(listener);
    return () => {
      session();
      runs();
    };
  },
  // The live owners drop a manual session during its break; the current ones keep it, so a break
  // never opens a way out of a hard session.
  holdsSignOut: (now) => {
    const { active, prepared } = useFocusSession.getState();
    if (active || prepared) return true;
    const { events, active: schedulesOn } = useSchedules.getState();
    if (currentOwners(null, events, schedulesOn, useFocusRuns.getState().runs, now).length > 0) return true;
    return roomOwner(useStudyRoom.getState().view, now) !== null;
  },
};

export function useSessionLines(): SessionLines {
  const preparing = useFocusSession((s) => s.prepared !== null);
  const error = useFocusSession((s) => s.error);
  return { preparing, error };
}

// Whether any owner of blocking exists now (re-read every second).
export function useHasBlockingOwners(): boolean {
  return useBlockingOwners().owners.length > 0;
}

// The study room to come back to, or none.
export function useRoomResume(): RoomResume | null {
  const view = useStudyRoom((s) => s.view);
  if (!view.room && !view.pendingLeave) return null;
  return { status: view.room?.status ?? "", pendingLeave: view.pendingLeave, hasError: !!view.error };
}
