// Texts of durations, clocks, dates and periods shared by the screens. Dates and times are US
// English whatever the interface language, as the screens that show them expect.
import { pad, type PeriodRange, type PeriodUnit } from "./dates";

// Recent ICU versions put a narrow no-break space before "AM"/"PM" and thin spaces around range
// dashes; the screens use plain spaces.
function plain(text: string): string {
  return text.replace(/[\u202f\u2009\u00a0]/g, " ");
}

// Built on first use: the page's first date formatter loads the locale's calendar data, tens of
// milliseconds at a cold start that no entry screen needs.
function formatter(options: Intl.DateTimeFormatOptions): (ms: number) => string {
  let f: Intl.DateTimeFormat | null = null;
  return (ms) => plain((f ??= new Intl.DateTimeFormat("en-US", options)).format(new Date(ms)));
}

const longDateFmt = formatter({ weekday: "long", month: "short", day: "numeric", year: "numeric" });
const shortDateFmt = formatter({ month: "short", day: "numeric", year: "numeric" });
const monthYearFmt = formatter({ month: "long", year: "numeric" });
const timeFmt = formatter({ hour: "numeric", minute: "2-digit" });

export interface ScreenTimeFigures {
  selfReportedDailyHours: number;
  hoursPerYear: number;
  yearsLost: number;
  reclaimDaysPerYear: number;
}

export function screenTimeFigures(hours: number): ScreenTimeFigures {
  const whole = Number.isFinite(hours) ? Math.trunc(hours) : 0;
  const h = Math.min(12, Math.max(0, whole));
  return {
    selfReportedDailyHours: h,
    hoursPerYear: h * 365,
    yearsLost: Math.round((h / 24) * 80),
    reclaimDaysPerYear: Math.round((h * 0.4 * 365) / 24),
  };
}

// 545 → "09:05".
export function minutesToClock(m: number): string {
  const h = Math.floor(m / 60);
  return `${pad(h)}:${pad(Math.floor(m - h * 60))}`;
}

export function snapToQuarterHour(m: number): number {
  return Math.round(m / 15) * 15;
}

// The schedules calendar draws 72 pixels per hour.
export function pixelsToMinutes(px: number): number {
  return Math.min(1440, Math.max(0, snapToQuarterHour((px / 72) * 60)));
}

// "H:M" → minutes; a part that is not a number counts 0.
export function parseClock(text: string): number {
  const [h, m] = String(text).split(":");
  const num = (part: string | undefined) => {
    const n = Number(part);
    return part === undefined || !Number.isFinite(n) ? 0 : n;
  };
  return num(h) * 60 + num(m);
}

// Whole hours and remaining minutes of a duration in minutes, rounded and not below 0.
function hoursAndMinutes(m: number): [number, number] {
  const total = Math.max(0, Math.round(m));
  return [Math.floor(total / 60), total % 60];
}

// 90 → "1 h 30 min", 60 → "1 h", 45 → "45 min", 0 → "0 min".
export function durationText(m: number): string {
  const [h, min] = hoursAndMinutes(m);
  if (h === 0) return `${min} min`;
  return min === 0 ? `${h} h` : `${h} h ${min} min`;
}

// 65 → "1h 5m", 120 → "2h", 45 → "45m".
export function compactDuration(m: number): string {
  const [h, min] = hoursAndMinutes(m);
  if (h === 0) return `${min}m`;
  return min === 0 ? `${h}h` : `${h}h ${min}m`;
}

// The week summary's focus time; the same text as `compactDuration`.
export function hoursMinutesText(m: number): string {
  return compactDuration(m);
}

function wholeSeconds(s: number): number {
  return Number.isFinite(s) ? Math.max(0, Math.floor(s)) : 0;
}

// 3,725 s → "1:02:05".
export function clockHMS(s: number): string {
  const t = wholeSeconds(s);
  return `${Math.floor(t / 3600)}:${pad(Math.floor((t % 3600) / 60))}:${pad(t % 60)}`;
}

// 3,725 s → "62:05".
export function clockMS(s: number): string {
  const t = wholeSeconds(s);
  return `${Math.floor(t / 60)}:${pad(t % 60)}`;
}

// 3,725 s → "1:02".
export function clockHM(s: number): string {
  const t = wholeSeconds(s);
  return `${Math.floor(t / 3600)}:${pad(Math.floor((t % 3600) / 60))}`;
}

// Local "9:05".
export function timeOfDay(ms: number): string {
  const d = new Date(ms);
  return `${d.getHours()}:${pad(d.getMinutes())}`;
}

// "Monday, Jan 5, 2026".
export function longDate(ms: number): string {
  return longDateFmt(ms);
}

export function periodLabel(range: PeriodRange, unit: PeriodUnit): string {
  switch (unit) {
    case "day":
      return longDate(range.start);
    case "month":
      return monthYearFmt(range.start);
    case "year":
      return String(new Date(range.start).getFullYear());
    case "week":
      return `${shortDateFmt(range.start)} – ${shortDateFmt(range.end - 1)}`;
  }
}

// "9:05 AM – 10:35 AM"; a record across midnight shows each date before its time.
export function recordTimeRange(r: { startedAt: number; endedAt: number }): string {
  const a = new Date(r.startedAt);
  const b = new Date(r.endedAt);
  const sameDay = a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
  if (sameDay) return `${timeFmt(r.startedAt)} – ${timeFmt(r.endedAt)}`;
  const at = (ms: number) => `${shortDateFmt(ms)}, ${timeFmt(ms)}`;
  return `${at(r.startedAt)} – ${at(r.endedAt)}`;
}
