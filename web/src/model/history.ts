// Streaks, period summaries and the week summary of the history, and the history record of a
// finished preset run.
import { addDays, startOfDay, type PeriodRange } from "./dates";
import { hoursMinutesText } from "./format";
import type { FocusRun, HistoryRecord } from "./records";

type Timed = Pick<HistoryRecord, "startedAt" | "endedAt" | "actualMin" | "completed">;

const WEEK_MS = 7 * 86_400_000;

// A run ended within this much of its planned end counts as held to the end.
const COMPLETION_GRACE_MS = 2_000;

export function runHistoryRecord(run: Pick<FocusRun, "id" | "startedAt" | "endsAt">, endedAt: number): HistoryRecord {
  return {
    id: run.id,
    startedAt: run.startedAt,
    endedAt,
    plannedMin: Math.max(1, Math.round((run.endsAt - run.startedAt) / 60_000)),
    actualMin: Math.max(0, Math.round((Math.min(endedAt, run.endsAt) - run.startedAt) / 60_000)),
    completed: endedAt >= run.endsAt - COMPLETION_GRACE_MS,
  };
}

export interface Streaks {
  current: number;
  best: number;
}

// Days with a completed session; consecutive calendar days form a streak, and the current streak
// still counts through today when yesterday was completed.
export function streaks(records: readonly Timed[], now: number): Streaks {
  const days = new Set<number>();
  for (const r of records) if (r.completed && r.startedAt <= now) days.add(startOfDay(r.startedAt));
  const sorted = [...days].sort((a, b) => a - b);
  let best = 0;
  let run = 0;
  for (let i = 0; i < sorted.length; i++) {
    run = i > 0 && addDays(sorted[i - 1], 1) === sorted[i] ? run + 1 : 1;
    best = Math.max(best, run);
  }
  let day = startOfDay(now);
  if (!days.has(day)) day = addDays(day, -1);
  let current = 0;
  while (days.has(day)) {
    current++;
    day = addDays(day, -1);
  }
  return { current, best };
}

export interface DaySummary<R> {
  // Local midnight of the day.
  date: number;
  records: R[];
  minutes: number;
}

export interface PeriodSummary<R> {
  records: R[];
  days: DaySummary<R>[];
  minutes: number;
  completed: number;
  heldPercent: number | null;
  averageMinutes: number;
  longestMinutes: number;
}

// The records started in the range, newest first, grouped by the local day they started on (a
// session past midnight counts whole in its start day).
export function periodSummary<R extends Timed>(records: readonly R[], range: PeriodRange): PeriodSummary<R> {
  const inRange = records
    .filter((r) => r.startedAt >= range.start && r.startedAt < range.end)
    .sort((a, b) => b.startedAt - a.startedAt);
  const days: DaySummary<R>[] = [];
  let minutes = 0;
  let completed = 0;
  let longest = 0;
  for (const r of inRange) {
    const date = startOfDay(r.startedAt);
    let day = days[days.length - 1];
    if (!day || day.date !== date) {
      day = { date, records: [], minutes: 0 };
      days.push(day);
    }
    day.records.push(r);
    day.minutes += r.actualMin;
    minutes += r.actualMin;
    if (r.completed) completed++;
    longest = Math.max(longest, r.actualMin);
  }
  const count = inRange.length;
  return {
    records: inRange,
    days,
    minutes,
    completed,
    heldPercent: count ? Math.round((completed / count) * 100) : null,
    averageMinutes: count ? minutes / count : 0,
    longestMinutes: count ? longest : 0,
  };
}

export interface WeekSummary {
  weekLabel: string;
  weekSessions: number;
  dayStreak: number;
  heldPct: number;
}

// The last seven days by the clock (not by the calendar), with the current streak over all records.
export function weekSummary(records: readonly Timed[], now: number): WeekSummary {
  const week = records.filter((r) => r.endedAt >= now - WEEK_MS);
  const minutes = week.reduce((sum, r) => sum + r.actualMin, 0);
  const completed = week.filter((r) => r.completed).length;
  return {
    weekLabel: hoursMinutesText(minutes),
    weekSessions: week.length,
    dayStreak: streaks(records, now).current,
    heldPct: week.length ? Math.round((completed / week.length) * 100) : 0,
  };
}
