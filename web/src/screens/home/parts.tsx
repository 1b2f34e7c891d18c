// Home's smaller pieces: the block-list row, the preset tile, the study-room launcher, the week
// summary and the toast times.
import { useEffect, useRef, useState } from "react";
import { useNavigate } from "react-router";
import { presetTimeText, presetTodayText } from "../../model/presets";
import type { Blocklist, Preset } from "../../model/records";
import { useWeekSummary } from "../../stores/insights";
import { ChipStack } from "../../targets";

export const DELETE_ARM_MS = 8_000;
export const LOCK_TOAST_MS = 2_800;
export const STATUS_TOAST_MS = 2_400;

export function BlocklistRow({ list, onEdit, onDelete }: { list: Blocklist; onEdit: () => void; onDelete: (armed: boolean) => boolean }) {
  const [armed, setArmed] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);
  const name = list.name || "Untitled";
  const disarm = () => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
    setArmed(false);
  };
  const clickDelete = () => {
    // The caller refuses (lock test) or deletes on the second click; true means "arm".
    if (!onDelete(armed)) {
      disarm();
      return;
    }
    setArmed(true);
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => {
      timer.current = null;
      setArmed(false);
    }, DELETE_ARM_MS);
  };
  return (
    <li className="flex items-center gap-3 rounded-2xl bg-white px-4 py-3" data-testid="blocklist-row">
      <span className="flex-1">
        <span className="block font-semibold">{name}</span>
        <span className="block text-xs opacity-70">{list.count}</span>
      </span>
      <ChipStack chips={(list.apps ?? []).slice(0, 5)} size={24} />
      <button type="button" className="rounded-full px-3 py-1 text-sm font-medium hover:bg-black/5" onClick={onEdit}>
        Edit blocklist
      </button>
      <button
        type="button"
        className={`rounded-full px-3 py-1 text-sm font-medium ${armed ? "bg-[#a42b1b] text-white" : "hover:bg-black/5"}`}
        title={armed ? "Click again to delete" : "Delete blocklist"}
        aria-label={armed ? `Confirm deleting ${name}` : `Delete ${name}`}
        onClick={clickDelete}
      >
        {armed ? "Delete?" : "🗑"}
      </button>
    </li>
  );
}

export function PresetCard({ preset, onOpen }: { preset: Preset; onOpen: () => void }) {
  const windowText = presetTimeText(preset);
  return (
    <button
      type="button"
      title={`${preset.title} · ${windowText}`}
      onClick={onOpen}
      className="flex flex-col items-start gap-1 rounded-2xl bg-white p-4 text-left"
      data-testid="preset-card"
    >
      <span className="rounded-full px-2 py-0.5 text-[11px] font-semibold" style={{ background: preset.tagBg, color: preset.tagFg }}>
        {preset.category}
      </span>
      <span className="font-semibold">{preset.title}</span>
      <span className="text-sm opacity-70">{windowText}</span>
      <span className="text-xs opacity-70">{presetTodayText(preset)}</span>
    </button>
  );
}

export function FriendsLauncher() {
  const navigate = useNavigate();
  return (
    <button type="button" onClick={() => void navigate("/study-room")} className="flex flex-col items-start rounded-3xl bg-white p-5 text-left">
      <span className="font-bold">Focus with Friends</span>
      <span className="text-sm opacity-70">One timer. One mode. Your own apps.</span>
    </button>
  );
}

export function WeekSummaryCard() {
  const navigate = useNavigate();
  const week = useWeekSummary();
  return (
    <section className="flex flex-col gap-3 rounded-3xl bg-white p-5" data-testid="week-summary">
      <p>
        <span className="text-3xl font-bold">{week.weekLabel}</span> <span className="text-sm opacity-70">focused this week</span>
      </p>
      <div className="flex gap-6 text-sm">
        <p>
          <span className="font-bold">{week.weekSessions}</span> {week.weekSessions === 1 ? "session" : "sessions"}
        </p>
        <p>
          <span className="font-bold">{week.dayStreak}</span> day streak
        </p>
      </div>
      <p className="text-sm opacity-70">{week.weekSessions > 0 ? "Sessions you held to the end." : "Finish a session to see your patterns."}</p>
      <div className="flex items-center gap-2">
        <div className="h-2 flex-1 overflow-hidden rounded-full bg-neutral-200">
          <div className="h-full bg-neutral-900" style={{ width: `${week.heldPct}%` }} />
        </div>
        <span className="text-sm font-semibold">{week.heldPct}% held</span>
      </div>
      <button type="button" className="self-start text-sm font-semibold underline" onClick={() => void navigate("/insights")}>
        See insights
      </button>
    </section>
  );
}
