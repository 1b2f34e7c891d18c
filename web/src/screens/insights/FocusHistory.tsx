// The focus-history explorer: every saved session by day, week, month or year.
import { useMemo, useState } from "react";
import type { PeriodUnit } from "../../model/dates";
import { compactDuration, longDate, periodLabel, recordTimeRange } from "../../model/format";
import {
  choosePeriod,
  dateFieldTarget,
  HISTORY_JUMPS,
  HISTORY_PAGE_SIZE,
  historyView,
  INITIAL_HISTORY_NAV,
  jump,
  moveTo,
  oldestStart,
  type HistoryNav,
} from "../../model/focusHistory";
import { streaks } from "../../model/history";
import { HISTORY_LIMIT } from "../../model/constants";
import { startOfDay } from "../../model/dates";
import { useNow } from "../../model/useNow";
import { useInsights } from "../../stores/insights";

const PERIODS: ReadonlyArray<[PeriodUnit, string]> = [
  ["day", "Day"],
  ["week", "Week"],
  ["month", "Month"],
  ["year", "Year"],
];

const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

function Total({ value, label }: { value: string; label: string }) {
  return (
    <div className="history-total rounded-2xl bg-white/70 p-4">
      <p className="text-2xl font-bold">{value}</p>
      <p className="text-sm opacity-70">{label}</p>
    </div>
  );
}

export function FocusHistory() {
  const records = useInsights((s) => s.records);
  const now = useNow();
  const [nav, setNav] = useState<HistoryNav>(INITIAL_HISTORY_NAV);
  const view = useMemo(() => historyView(records, nav, now), [records, nav, now]);
  const streak = useMemo(() => streaks(records, now), [records, now]);
  const oldest = useMemo(() => oldestStart(records), [records]);
  const { summary, range } = view;
  const count = summary.records.length;
  const go = (to: number | null) => setNav((n) => moveTo(n, to, Date.now()));

  return (
    <section className="focus-history rounded-3xl bg-white p-6" aria-label="Focus history">
      <div className="history-head flex flex-wrap items-end justify-between gap-3">
        <div>
          <h2 className="text-xl font-bold">Focus history</h2>
          <p className="text-sm opacity-70">Revisit a day, a week, a month or a year.</p>
        </div>
        <div className="history-periods flex gap-1">
          {PERIODS.map(([p, label]) => (
            <button
              key={p}
              type="button"
              aria-pressed={nav.period === p}
              className={`rounded-full px-3 py-1 text-sm ${nav.period === p ? "bg-neutral-900 text-white" : "bg-neutral-100"}`}
              onClick={() => setNav((n) => choosePeriod(n, p))}
            >
              {label}
            </button>
          ))}
        </div>
      </div>

      <div className="history-nav mt-4 flex items-center gap-3">
        <button type="button" aria-label={`Previous ${nav.period}`} className="rounded-full px-3 py-1 text-lg" onClick={() => go(view.previous)}>
          ‹
        </button>
        <div className="flex-1 text-center">
          <p className="font-semibold" data-testid="history-title">
            {periodLabel(range, nav.period)}
          </p>
          <p className="text-xs opacity-70">
            {view.isCurrent ? `This ${nav.period}` : "Past period"} · {nav.period === "week" ? "Monday to Sunday · " : ""}Local dates
          </p>
        </div>
        <button
          type="button"
          aria-label={`Next ${nav.period}`}
          disabled={!view.canGoNext}
          className="rounded-full px-3 py-1 text-lg disabled:opacity-30"
          onClick={() => go(view.next)}
        >
          ›
        </button>
        <button type="button" className="rounded-full bg-neutral-100 px-3 py-1 text-sm" onClick={() => go(null)}>
          Today
        </button>
      </div>

      <div className="history-jumps mt-3 flex flex-wrap items-center gap-2 text-sm">
        <label className="flex items-center gap-2">
          Go to date
          <input
            type="date"
            className="rounded-lg border px-2 py-0.5"
            value={view.dateValue}
            min="0001-01-01"
            max={view.maxDate}
            onChange={(e) => {
              const target = dateFieldTarget(e.target.value, Date.now());
              if (target !== null) go(target);
            }}
          />
        </label>
        {HISTORY_JUMPS.map((j) => (
          <button key={j.label} type="button" className="rounded-full bg-neutral-100 px-3 py-1" onClick={() => setNav((n) => jump(n, j, Date.now()))}>
            {j.label}
          </button>
        ))}
      </div>

      <div className="history-totals mt-5 grid grid-cols-2 gap-3 min-[1001px]:grid-cols-4">
        <Total value={compactDuration(summary.minutes)} label="focus time" />
        <Total value={String(count)} label={count === 1 ? "session" : "sessions"} />
        <Total value={String(summary.days.length)} label={summary.days.length === 1 ? "active day" : "active days"} />
        <Total value={summary.heldPercent === null ? "—" : `${summary.heldPercent}%`} label="held to the end" />
      </div>
      {count > 0 && (
        <p className="history-average mt-3 text-sm">
          Average {compactDuration(summary.averageMinutes)} · Longest {compactDuration(summary.longestMinutes)} · {summary.completed} completed ·{" "}
          {count - summary.completed} ended early
        </p>
      )}
      <p className="history-note mt-1 text-xs opacity-70">
        Sessions are grouped by their start date. Totals include the full session, including sessions that end the next day.
      </p>

      <div className="history-streaks mt-4 text-sm">
        <p>
          <strong>{streak.current}</strong> day current streak · <strong>{streak.best}</strong> day best saved streak
        </p>
        <p className="text-xs opacity-70">
          Complete a session to count a day. Your current streak stays active through today if you completed a session yesterday.
        </p>
      </div>

      <div className="history-availability mt-3 text-xs opacity-70">
        <p>
          {oldest === null ? "No saved sessions yet." : `Oldest saved session: ${longDate(oldest)}.`} Saved on this Mac, up to{" "}
          {HISTORY_LIMIT.toLocaleString("en-US")} sessions. Previously removed history cannot be restored.
        </p>
        {oldest !== null && range.start < startOfDay(oldest) && <p>Dates before the oldest saved session have no available history.</p>}
        {oldest !== null && (
          <button type="button" className="mt-1 underline" onClick={() => go(oldest)}>
            Go to oldest saved
          </button>
        )}
      </div>

      <div className="history-list mt-5">
        {count === 0 ? (
          <div className="history-empty py-8 text-center">
            <p className="font-semibold">{records.length === 0 ? "Your history starts with a session" : "No saved sessions in this period"}</p>
            <p className="text-sm opacity-70">
              {records.length === 0
                ? "Finish a focus session and its date, duration and result will appear here."
                : "Try another date or return to today to explore your saved sessions."}
            </p>
          </div>
        ) : (
          <>
            {view.days.map(({ day, listed }) => (
              <div key={day.date} className="history-day mt-4">
                <p className="history-day-heading text-sm font-semibold" data-testid="history-day-heading">
                  {longDate(day.date)} · {plural(day.records.length, "session", "sessions")} · {compactDuration(day.minutes)}
                </p>
                <ul>
                  {listed.map((r) => (
                    <li key={r.id} className="history-record flex items-center gap-3 py-2" data-testid="history-record">
                      <span
                        aria-hidden="true"
                        className="inline-block h-2 w-2 rounded-full"
                        style={{ background: r.completed ? "#2e9e6b" : "#c9bfae" }}
                      />
                      <span className="flex-1">
                        <span className="block text-sm">{recordTimeRange(r)}</span>
                        <span className="block text-xs opacity-70">
                          {r.completed ? "Held to the end" : "Ended early"} · Planned {compactDuration(r.plannedMin)}
                        </span>
                      </span>
                      <span className="text-sm font-semibold">{compactDuration(r.actualMin)}</span>
                    </li>
                  ))}
                </ul>
              </div>
            ))}
            <p className="history-showing mt-4 text-sm opacity-70">
              Showing {view.shown} of {plural(count, "session", "sessions")}
            </p>
            {nav.visible < count && (
              <button
                type="button"
                className="mt-2 rounded-full bg-neutral-100 px-4 py-1 text-sm"
                onClick={() => setNav((n) => ({ ...n, visible: n.visible + HISTORY_PAGE_SIZE }))}
              >
                Load more sessions
              </button>
            )}
          </>
        )}
      </div>
    </section>
  );
}
