// Presets started from Home and still running. A run leaves only through `end` or `expire`, each
// time leaving a history record.
import { registerAccountReset } from "../account/wipe";
import type { FocusRun } from "../model/records";
import { newUuid } from "../model/uuid";
import { STORAGE_KEYS } from "../storage/keys";
import { recordRunHistory } from "./insights";
import { createPersistedStore } from "./persisted";
import { readFocusRun } from "../model/recordGuards";

export interface FocusRunsState {
  runs: FocusRun[];
  start(run: Omit<FocusRun, "id"> & { id?: string }): string;
  end(id: string): void;
  addTime(id: string, minutes: number): void;
  expire(now: number): FocusRun[];
}

// Invitations sent to the user's other devices for a run are cancelled when it ends by hand. The
// invitations client registers that step when it loads (it builds on this store, not the reverse).
type RunEndedHandler = (runId: string) => unknown;
let runEndedHandler: RunEndedHandler | null = null;
export function setRunEndedHandler(handler: RunEndedHandler | null): void {
  runEndedHandler = handler;
}

export const useFocusRuns = createPersistedStore<Pick<FocusRunsState, "runs">, FocusRunsState>(
  STORAGE_KEYS.focusRuns,
  { runs: { entries: readFocusRun } },
  (set, get) => ({
    runs: [],
    start(run) {
      const id = newUuid();
      set({ runs: [...get().runs, { ...run, id }] });
      return id;
    },
    end(id) {
      const run = get().runs.find((r) => r.id === id);
      if (!run) return;
      recordRunHistory(run, Date.now());
      set({ runs: get().runs.filter((r) => r.id !== id) });
      try {
        void Promise.resolve(runEndedHandler?.(id)).catch(() => undefined);
      } catch {
        // Cancelling invitations never stands in the way of ending the run.
      }
    },
    addTime(id, minutes) {
      const runs = get().runs;
      if (!runs.some((r) => r.id === id)) return;
      set({ runs: runs.map((r) => (r.id === id ? { ...r, endsAt: r.endsAt + minutes * 60_000 } : r)) });
    },
    expire(now) {
      const due = get().runs.filter((r) => r.endsAt <= now);
      if (due.length === 0) return [];
      // Each at its own end, not at the moment this check ran.
      for (const r of due) recordRunHistory(r, r.endsAt);
      set({ runs: get().runs.filter((r) => r.endsAt > now) });
      return due;
    },
  }),
);

registerAccountReset("focusRuns", () => useFocusRuns.setState({ runs: [] }));
