// The focus-history explorer's navigation: which period is shown, where it may move, and what of
// the saved history it lists. Pure, so that the screen only renders what this computes.
import { dayKey, parseDayKey, periodRange, shiftPeriod, startOfDay, type PeriodRange, type PeriodUnit } from "./dates";
import { periodSummary, type DaySummary, type PeriodSummary } from "./history";
import type { HistoryRecord } from "./records";

export const HISTORY_PAGE_SIZE = 30;

export const HISTORY_JUMPS: ReadonlyArray<{ label: string; period: PeriodUnit; amount: number }> = Object.freeze([
  { label: "2 weeks ago", period: "week", amount: -2 },
  { label: "3 weeks ago", period: "week", amount: -3 },
  { label: "1 month ago", period: "month", amount: -1 },
  { label: "1 year ago", period: "year", amount: -1 },
]);

export interface HistoryNav {
  period: PeriodUnit;
  // null: today.
  anchor: number | null;
  visible: number;
}

export const INITIAL_HISTORY_NAV: Readonly<HistoryNav> = Object.freeze({ period: "week", anchor: null, visible: HISTORY_PAGE_SIZE });

// Moving never goes past now, and starts the list again from its first page.
export function moveTo(nav: HistoryNav, to: number | null, now: number): HistoryNav {
  return { ...nav, anchor: to === null ? null : Math.min(to, now), visible: HISTORY_PAGE_SIZE };
}

export function choosePeriod(nav: HistoryNav, period: PeriodUnit): HistoryNav {
  return { ...nav, period, visible: HISTORY_PAGE_SIZE };
}

export function jump(nav: HistoryNav, j: { period: PeriodUnit; amount: number }, now: number): HistoryNav {
  return moveTo(choosePeriod(nav, j.period), shiftPeriod(now, j.period, j.amount), now);
}

// The date field's value: a real calendar date not after today moves there; anything else is ignored.
export function dateFieldTarget(text: string, now: number): number | null {
  const day = parseDayKey(text);
  return day !== null && day <= startOfDay(now) ? day : null;
}

export interface ListedDay {
  day: DaySummary<HistoryRecord>;
  // The records of the day that are within the listed first `visible` ones.
  listed: HistoryRecord[];
}

export interface HistoryView {
  anchorDay: number;
  range: PeriodRange;
  summary: PeriodSummary<HistoryRecord>;
  isCurrent: boolean;
  canGoNext: boolean;
  next: number;
  previous: number;
  dateValue: string;
  maxDate: string;
  days: ListedDay[];
  shown: number;
}

export function historyView(records: readonly HistoryRecord[], nav: HistoryNav, now: number): HistoryView {
  const anchorDay = nav.anchor === null ? startOfDay(now) : nav.anchor;
  const range = periodRange(anchorDay, nav.period);
  const summary = periodSummary(records, range);
  const next = shiftPeriod(anchorDay, nav.period, 1);
  return {
    anchorDay,
    range,
    summary,
    isCurrent: range.start === periodRange(now, nav.period).start,
    canGoNext: periodRange(next, nav.period).start <= startOfDay(now),
    next,
    previous: shiftPeriod(anchorDay, nav.period, -1),
    dateValue: dayKey(anchorDay),
    maxDate: dayKey(now),
    days: listedDays(summary, nav.visible),
    shown: Math.min(nav.visible, summary.records.length),
  };
}

// Cut to the first `visible` records before grouping; each day keeps its whole-day totals.
export function listedDays(summary: PeriodSummary<HistoryRecord>, visible: number): ListedDay[] {
  const listed = summary.records.slice(0, Math.max(0, visible));
  const out: ListedDay[] = [];
  let i = 0;
  for (const day of summary.days) {
    if (i >= listed.length) break;
    const take = Math.min(day.records.length, listed.length - i);
    out.push({ day, listed: listed.slice(i, i + take) });
    i += take;
  }
  return out;
}

export function oldestStart(records: readonly HistoryRecord[]): number | null {
  let oldest: number | null = null;
  for (const r of records) if (oldest === null || r.startedAt < oldest) oldest = r.startedAt;
  return oldest;
}
