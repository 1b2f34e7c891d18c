// The history store and preset runs: de-duplication, the cap, ordering and how runs are recorded.
import { describe, expect, it, vi } from "vitest";
import { envelope, loadStores, seed, stored } from "./load";

const rec = (id: string, startedAt: number, extra: Record<string, unknown> = {}) => ({
  id,
  startedAt,
  endedAt: startedAt + 60_000,
  plannedMin: 1,
  actualMin: 1,
  completed: true,
  ...extra,
});

describe("useInsights.record", () => {
  it("ignores an id it already holds, even with other fields", async () => {
    const { useInsights } = await loadStores();
    useInsights.getState().record(rec("a", 1_000, { actualMin: 1 }));
    const before = localStorage.getItem("kelvane.insights.v1");
    useInsights.getState().record(rec("a", 9_000, { actualMin: 50, completed: false }));
    expect(useInsights.getState().records).toEqual([rec("a", 1_000)]);
    expect(localStorage.getItem("kelvane.insights.v1")).toBe(before);
  });

  it("keeps the 10,000 newest by start, newest first, whatever the order of insertion", async () => {
    const t0 = Date.UTC(2026, 0, 1);
    // Stored newest first, as the store keeps them: starts t0 + 10,000 min down to t0 + 1 min.
    const full = Array.from({ length: 10_000 }, (_, i) => rec(`r${i}`, t0 + (10_000 - i) * 60_000));
    seed({ "kelvane.insights.v1": envelope({ records: full }) });
    const { useInsights } = await loadStores();

    // A record older than all of them is the 10,001st and the one that goes.
    useInsights.getState().record(rec("old", t0));
    expect(useInsights.getState().records).toHaveLength(10_000);
    expect(useInsights.getState().records.some((r) => r.id === "old")).toBe(false);

    // A record in the middle stays; the oldest by start goes, not the last inserted.
    useInsights.getState().record(rec("mid", t0 + 5_000 * 60_000 + 30_000));
    const records = useInsights.getState().records;
    expect(records).toHaveLength(10_000);
    expect(records.findIndex((r) => r.id === "mid")).toBe(5_000);
    expect(records.at(-1)!.id).toBe("r9998");
    expect(records.every((r, i) => i === 0 || records[i - 1].startedAt >= r.startedAt)).toBe(true);
    expect((stored("kelvane.insights.v1") as { state: { records: unknown[] } }).state.records).toHaveLength(10_000);
  });

  it("keeps a finished manual session's extra fields", async () => {
    const { useInsights } = await loadStores();
    const finished = rec("s1", 5_000, { ownerUserId: "u1", plannedSeconds: 60, provenance: "measured" });
    useInsights.getState().record(finished);
    expect(stored("kelvane.insights.v1")).toEqual({ state: { records: [finished] }, version: 0 });
  });
});

describe("useFocusRuns", () => {
  const run = (startedAt: number, minutes: number) => ({
    presetId: "p1",
    name: "Study time",
    apps: ["com.slack"],
    domains: ["youtube.com"],
    hard: false,
    blId: "bl1",
    startedAt,
    endsAt: startedAt + minutes * 60_000,
  });

  it("counts a run ended within 2 s of its end as completed", async () => {
    vi.useFakeTimers();
    try {
      const { useFocusRuns, useInsights } = await loadStores();
      const t0 = Date.UTC(2026, 0, 5, 9);
      const a = useFocusRuns.getState().start(run(t0, 30));
      const b = useFocusRuns.getState().start(run(t0 + 1, 30));
      vi.setSystemTime(t0 + 30 * 60_000 - 1_500);
      useFocusRuns.getState().end(a);
      vi.setSystemTime(t0 + 1 + 30 * 60_000 - 2_500);
      useFocusRuns.getState().end(b);
      const byId = Object.fromEntries(useInsights.getState().records.map((r) => [r.id, r]));
      expect(byId[a]).toEqual({ id: a, startedAt: t0, endedAt: t0 + 30 * 60_000 - 1_500, plannedMin: 30, actualMin: 30, completed: true });
      expect(byId[b]).toMatchObject({ completed: false, actualMin: 30, plannedMin: 30 });
      expect(useFocusRuns.getState().runs).toEqual([]);
      expect(stored("kelvane.focus-runs.v1")).toEqual({ state: { runs: [] }, version: 0 });
    } finally {
      vi.useRealTimers();
    }
  });

  it("records expired runs at their own end and keeps the others", async () => {
    const { useFocusRuns, useInsights } = await loadStores();
    const t0 = Date.UTC(2026, 0, 5, 9);
    const short = useFocusRuns.getState().start(run(t0, 10));
    const long = useFocusRuns.getState().start(run(t0, 60));
    useFocusRuns.getState().addTime(short, 5);

    expect(useFocusRuns.getState().expire(t0 + 14 * 60_000)).toEqual([]);
    const due = useFocusRuns.getState().expire(t0 + 40 * 60_000);
    expect(due.map((r) => r.id)).toEqual([short]);
    expect(useInsights.getState().records).toEqual([
      { id: short, startedAt: t0, endedAt: t0 + 15 * 60_000, plannedMin: 15, actualMin: 15, completed: true },
    ]);
    expect(useFocusRuns.getState().runs.map((r) => r.id)).toEqual([long]);
  });

  it("records a run stopped at once with planned ≥ 1 and actual ≥ 0, then cancels its invitations", async () => {
    const { useFocusRuns, useInsights } = await loadStores();
    const { setRunEndedHandler } = await import("../../../src/stores/focusRuns");
    const ended: string[] = [];
    setRunEndedHandler((id) => {
      // The run is already gone and recorded when invitations are cancelled.
      expect(useFocusRuns.getState().runs).toEqual([]);
      expect(useInsights.getState().records.map((r) => r.id)).toEqual([id]);
      ended.push(id);
      return Promise.reject(new Error("offline"));
    });
    const now = Date.now();
    const id = useFocusRuns.getState().start({ ...run(now + 120_000, 0), endsAt: now + 120_000 });
    useFocusRuns.getState().end(id);
    useFocusRuns.getState().end("missing");
    expect(ended).toEqual([id]);
    expect(useInsights.getState().records[0]).toMatchObject({ plannedMin: 1, actualMin: 0, completed: false });
  });
});
