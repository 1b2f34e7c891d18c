// Insights: the last seven days in four figures, the blocks the helper caught on this Mac, and the
// focus-history explorer. Everything is computed here from local data; fixed English texts.
import { useEffect } from "react";
import { topBlocked, totalBlocks } from "../../model/blockStats";
import { useBlockStats } from "../../stores/blockStats";
import { useWeekSummary } from "../../stores/insights";
import { SiteIcon } from "../../targets";
import { FocusHistory } from "./FocusHistory";

export const BLOCK_STATS_REFRESH_MS = 5_000;
const ACCENT = "#A42B1B";

function InsightTile({ value, label }: { value: string | number; label: string }) {
  return (
    <div className="rounded-3xl bg-white p-5" data-testid="insight-tile">
      <p className="text-3xl font-bold">{value}</p>
      <p className="mt-1 text-sm opacity-70">{label}</p>
    </div>
  );
}

function BlocksCard() {
  const stats = useBlockStats((s) => s.stats);
  useEffect(() => {
    const refresh = () => void useBlockStats.getState().refresh();
    refresh();
    const timer = setInterval(refresh, BLOCK_STATS_REFRESH_MS);
    return () => clearInterval(timer);
  }, []);
  const total = totalBlocks(stats);
  const rows = topBlocked(stats, 6);
  return (
    <section className="rounded-3xl bg-white p-6" data-testid="blocks-card">
      <p className="text-[11px] font-semibold tracking-wider uppercase opacity-70">{total > 0 ? "We had your back" : "We've got your back"}</p>
      <p className="text-sm opacity-70">Blocks caught on this Mac · all recorded time</p>
      <p className="mt-3">
        <span className="text-5xl font-bold" data-testid="blocks-total">
          {total}
        </span>{" "}
        <span className="text-lg">{total === 1 ? "block caught" : "blocks caught"}</span>
      </p>
      {total === 0 ? (
        <p className="mt-3 text-sm opacity-70">
          No blocks caught yet — when a blocked app or site slips in during a session, we'll step in and it'll show up here.
        </p>
      ) : (
        <ul className="mt-4 space-y-2">
          {rows.map((row) => (
            <li key={`${row.kind}:${row.key}`} className="flex items-center gap-3" data-testid="blocked-row">
              {row.kind === "site" ? (
                <span className="inline-flex h-[30px] w-[30px] shrink-0 overflow-hidden rounded-full" aria-hidden="true">
                  <SiteIcon domain={row.key} label={row.label.charAt(0).toUpperCase()} size={30} />
                </span>
              ) : (
                <span
                  aria-hidden="true"
                  className="inline-flex h-[30px] w-[30px] items-center justify-center rounded-full text-sm font-bold"
                  style={{ background: "#ece7df" }}
                >
                  {row.label.charAt(0)}
                </span>
              )}
              <span className="flex-1 truncate">{row.label}</span>
              <span className="font-semibold" style={{ color: ACCENT }}>
                {row.count}
              </span>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

export function InsightsPage() {
  const week = useWeekSummary();
  return (
    <div className="mx-auto w-full max-w-[1120px] space-y-6 px-8 py-8">
      <header>
        <h1 className="text-3xl font-bold">Insights</h1>
        <p className="opacity-70">Your focus, measured. Everything here is derived from real sessions.</p>
      </header>
      <div className="grid grid-cols-2 gap-4 lg:grid-cols-4">
        <InsightTile value={week.weekLabel} label="focused in the last 7 days" />
        <InsightTile value={week.weekSessions} label={week.weekSessions === 1 ? "session in the last 7 days" : "sessions in the last 7 days"} />
        <InsightTile value={week.dayStreak} label="day streak" />
        <InsightTile value={`${week.heldPct}%`} label="held to the end · last 7 days" />
      </div>
      <BlocksCard />
      <FocusHistory />
    </div>
  );
}
