// Local calendar arithmetic. Days are moved through the calendar, never by adding 86,400,000 ms, so
// that a day across a daylight-saving change is still one day.

export type PeriodUnit = "day" | "week" | "month" | "year";

export interface PeriodRange {
  start: number;
  // Exclusive.
  end: number;
}

// Local midnight of a calendar date. `new Date(y, m, d)` reads years below 100 as 19xx, hence
// `setFullYear`. Months and days out of range roll over as the calendar does.
export function localMidnight(year: number, monthIndex: number, day: number): number {
  const d = new Date(2000, 0, 1, 0, 0, 0, 0);
  d.setFullYear(year, monthIndex, day);
  d.setHours(0, 0, 0, 0);
  return d.getTime();
}

export function startOfDay(ms: number): number {
  const d = new Date(ms);
  return localMidnight(d.getFullYear(), d.getMonth(), d.getDate());
}

// `minutes` after local midnight of the day `dayOffset` days from the day of `ms`, counted on the
// calendar and the wall clock, so that days across a month end or a daylight-saving change keep
// their calendar times.
export function localDayTime(ms: number, dayOffset: number, minutes: number): number {
  const base = new Date(ms);
  const d = new Date(localMidnight(base.getFullYear(), base.getMonth(), base.getDate() + dayOffset));
  d.setHours(0, minutes, 0, 0);
  return d.getTime();
}

// Midnight `n` calendar days after (or before) the day of `ms`.
export function addDays(ms: number, n: number): number {
  const d = new Date(ms);
  return localMidnight(d.getFullYear(), d.getMonth(), d.getDate() + n);
}

function daysInMonth(year: number, monthIndex: number): number {
  return new Date(localMidnight(year, monthIndex + 1, 0)).getDate();
}

export function shiftPeriod(ms: number, unit: PeriodUnit, n: number): number {
  const d = new Date(startOfDay(ms));
  switch (unit) {
    case "day":
      return addDays(d.getTime(), n);
    case "week":
      return addDays(d.getTime(), 7 * n);
    case "month":
    case "year": {
      const months = d.getFullYear() * 12 + d.getMonth() + (unit === "month" ? n : 12 * n);
      const year = Math.floor(months / 12);
      const month = months - year * 12;
      return localMidnight(year, month, Math.min(d.getDate(), daysInMonth(year, month)));
    }
  }
}

// The day, Monday-to-Sunday week, month or year holding `ms`.
export function periodRange(ms: number, unit: PeriodUnit): PeriodRange {
  const d = new Date(startOfDay(ms));
  let start: number;
  switch (unit) {
    case "day":
      start = d.getTime();
      break;
    case "week":
      start = addDays(d.getTime(), -((d.getDay() + 6) % 7));
      break;
    case "month":
      start = localMidnight(d.getFullYear(), d.getMonth(), 1);
      break;
    case "year":
      start = localMidnight(d.getFullYear(), 0, 1);
      break;
  }
  return { start, end: shiftPeriod(start, unit, 1) };
}

// `n` in at least `width` digits, with leading zeros.
export function pad(n: number, width = 2): string {
  return String(n).padStart(width, "0");
}

export function dayKey(ms: number): string {
  const d = new Date(ms);
  return `${pad(d.getFullYear(), 4)}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

// Local midnight of "YYYY-MM-DD", or null for any other text or a date that does not exist.
export function parseDayKey(text: string): number | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
  if (!m) return null;
  const year = Number(m[1]);
  const month = Number(m[2]);
  const day = Number(m[3]);
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month - 1)) return null;
  return localMidnight(year, month - 1, day);
}
