// The time window of a preset: its text, its length and what is left of it today.
import { addDays, localDayTime } from "./dates";
import { durationText, parseClock } from "./format";
import type { Preset } from "./records";

type PresetWindow = Pick<Preset, "start" | "end" | "allDay">;

export function presetTimeText(p: PresetWindow): string {
  return p.allDay ? "All day" : `${p.start} – ${p.end}`;
}

// Minutes; a window whose end is not after its start runs past midnight.
export function presetDuration(p: PresetWindow): number {
  if (p.allDay) return 1440;
  const d = parseClock(p.end) - parseClock(p.start);
  return d > 0 ? d : d + 1440;
}

export function presetMinuteRange(p: PresetWindow): { start: number; end: number } {
  return p.allDay ? { start: 0, end: 1439 } : { start: parseClock(p.start), end: parseClock(p.end) };
}

// Minutes from now to today's end of the window, or the whole length once that end has passed.
export function minutesLeftToday(p: PresetWindow, now: number): number {
  let endAt: number;
  if (p.allDay) {
    endAt = addDays(now, 1);
  } else {
    endAt = localDayTime(now, 0, parseClock(p.end));
  }
  const left = Math.round((endAt - now) / 60_000);
  return left > 0 ? left : presetDuration(p);
}

export function presetTodayText(p: PresetWindow): string {
  if (p.allDay) return "Today · 24 h";
  return `Today · ${durationText(Math.round(presetDuration(p) / 5) * 5)}`;
}
