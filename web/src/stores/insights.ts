// The history of finished sessions, newest first and bounded.
import { useMemo } from "react";
import { registerAccountReset } from "../account/wipe";
import { HISTORY_LIMIT } from "../model/constants";
import { runHistoryRecord, weekSummary, type WeekSummary } from "../model/history";
import type { FocusRun, HistoryRecord } from "../model/records";
import { useNow } from "../model/useNow";
import { STORAGE_KEYS } from "../storage/keys";
import { createPersistedStore } from "./persisted";
import { readHistoryRecord } from "../model/recordGuards";

export interface InsightsState {
  records: HistoryRecord[];
  record(r: HistoryRecord): void;
}

export const useInsights = createPersistedStore<Pick<InsightsState, "records">, InsightsState>(
  STORAGE_KEYS.insights,
  { records: { entries: readHistoryRecord } },
  (set, get) => ({
    records: [],
    record(r) {
      const records = get().records;
      // A record already held stays as it was, even when the new copy differs.
      if (records.some((x) => x.id === r.id)) return;
      // The new record goes in front, so among equal start times it counts as the newer one.
      const next = [r, ...records].sort((a, b) => b.startedAt - a.startedAt);
      set({ records: next.length > HISTORY_LIMIT ? next.slice(0, HISTORY_LIMIT) : next });
    },
  }),
);

// The history of a preset run that ended at `endedAt` (ignored when the run is already recorded).
export function recordRunHistory(run: Pick<FocusRun, "id" | "startedAt" | "endsAt">, endedAt: number): void {
  useInsights.getState().record(runHistoryRecord(run, endedAt));
}

// The week summary, re-evaluated when the history changes and at least every 30 s.
export function useWeekSummary(): WeekSummary {
  const records = useInsights((s) => s.records);
  const now = useNow();
  return useMemo(() => weekSummary(records, now), [records, now]);
}

registerAccountReset("insights", () => useInsights.setState({ records: [] }));
