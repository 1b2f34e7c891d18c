// What the workspace and the root gate need of the focus-session store and the blocking projection:
// the steps of the reconcile tick, the changes that re-run the projection, whether anything holds a
// sign-out, and the few values the frame shows. One small interface, so the main loop and the gate
// can be tested against spies.
import { useSyncExternalStore } from "react";
import { useFocusRuns } from "../stores/focusRuns";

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

const NO_LINES: SessionLines = Object.freeze({ preparing: false, error: null });

// The focus-session store and the projection are not in this build yet: runs expire, the rest is
// inert until they land.
export const focusEngine: FocusEngine = {
  reconcileSession: () => undefined,
  flushFocusEvents: () => undefined,
  expireRuns: (now) => {
    useFocusRuns.getState().expire(now);
  },
  reconcileBlocking: () => undefined,
  subscribe: (listener) => useFocusRuns.subscribe(listener),
  holdsSignOut: () => false,
};

const noSubscription = () => () => undefined;

export function useSessionLines(): SessionLines {
  return useSyncExternalStore(noSubscription, () => NO_LINES, () => NO_LINES);
}

// Whether any owner of blocking exists now (re-read every second).
export function useHasBlockingOwners(): boolean {
  return false;
}

// The study room to come back to, or none.
export function useRoomResume(): RoomResume | null {
  return null;
}
