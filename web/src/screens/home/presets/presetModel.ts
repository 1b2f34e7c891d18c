// The decisions of the preset dialogs: the schedule blocks a preset becomes, the add button's
// state, and the time window of a new preset.
import { PRESET_CATEGORIES, WEEKDAY_SHORT, presetCategory } from "../../../model/constants";
import { presetMinuteRange } from "../../../model/presets";
import type { Blocklist, Preset, ScheduleEvent } from "../../../model/records";
import { hasTargets } from "../../../model/targets";

// Weekday numbers (0 = Sunday) in the order the popover shows and adds them.
export const MONDAY_FIRST: readonly number[] = Object.freeze([1, 2, 3, 4, 5, 6, 0]);

export function mondayFirst(days: Iterable<number>): number[] {
  const chosen = new Set(days);
  return MONDAY_FIRST.filter((d) => chosen.has(d));
}

export function scheduleBlocksFor(
  preset: Pick<Preset, "title" | "start" | "end" | "allDay">,
  listId: string,
  days: Iterable<number>,
): Omit<ScheduleEvent, "id">[] {
  const range = presetMinuteRange(preset);
  return mondayFirst(days).map((day) => ({
    day,
    start: range.start,
    end: range.end,
    title: preset.title,
    bl: listId,
    hard: false,
    enabled: true,
  }));
}

export function addedToText(days: Iterable<number>): string {
  return `Added to ${mondayFirst(days)
    .map((d) => WEEKDAY_SHORT[d])
    .join(", ")}`;
}

export interface AddButtonState {
  enabled: boolean;
  label: string;
}

export function addButtonState(list: Blocklist | null | undefined, days: ReadonlySet<number>): AddButtonState {
  if (!list) return { enabled: false, label: "Pick a blocklist" };
  if (!hasTargets(list)) return { enabled: false, label: "This blocklist is empty" };
  if (days.size === 0) return { enabled: false, label: "Pick a day to schedule" };
  return { enabled: true, label: `Add to schedule · ${days.size} ${days.size === 1 ? "day" : "days"}` };
}

// ---- a new preset ----

const CLOCK = /^([01]\d|2[0-3]):([0-5]\d)$/;

function clockMinutes(text: string): number | null {
  const m = CLOCK.exec(text);
  return m ? Number(m[1]) * 60 + Number(m[2]) : null;
}

export type WindowCheck = { ok: true; text: string } | { ok: false; text: string };

function lengthText(minutes: number): string {
  const h = Math.floor(minutes / 60);
  const m = minutes % 60;
  const parts: string[] = [];
  if (h !== 0) parts.push(`${h} ${h === 1 ? "hour" : "hours"}`);
  if (m !== 0) parts.push(`${m} min`);
  return parts.join(" ");
}

// Whether the window can be created, with the line shown under the time fields.
export function checkWindow(start: string, end: string, allDay: boolean): WindowCheck {
  if (allDay) return { ok: true, text: `Runs for ${lengthText(1440)}` };
  const s = clockMinutes(start);
  const e = clockMinutes(end);
  // A cleared time field leaves nothing to compare.
  if (s === null || e === null) return { ok: false, text: "Enter a start and an end time." };
  if (e <= s) return { ok: false, text: "End time must be after the start time." };
  return { ok: true, text: `Runs for ${lengthText(e - s)}` };
}

export const NEW_PRESET_DEFAULTS = Object.freeze({ category: "social", start: "09:00", end: "11:00", allDay: false });

export function newPresetRecord(input: {
  name: string;
  category: string;
  start: string;
  end: string;
  allDay: boolean;
}): Omit<Preset, "id"> {
  const category = presetCategory(input.category);
  return {
    category: category.label,
    title: input.name.trim() || "Focus session",
    start: input.start,
    end: input.end,
    allDay: input.allDay,
    tagBg: category.bg,
    tagFg: category.fg,
  };
}

export { PRESET_CATEGORIES };

// ---- typing a time ----

// What a time field shows while the user types: digits, with the colon put in after the hours, so
// that "1926" reads "19:26" as it is typed. A typed colon is kept where the user put it ("9:30").
export function shapeTypedTime(raw: string): string {
  const colon = raw.indexOf(":");
  if (colon >= 0) {
    const h = raw.slice(0, colon).replace(/\D/g, "").slice(0, 2);
    const m = raw.slice(colon + 1).replace(/\D/g, "").slice(0, 2);
    return `${h}:${m}`;
  }
  const d = raw.replace(/\D/g, "").slice(0, 4);
  return d.length > 2 ? `${d.slice(0, 2)}:${d.slice(2)}` : d;
}

// The "HH:MM" time a typed text stands for, or null. While typing only a whole time counts (two
// minute digits); when the field is left (`leaving`), missing digits are filled with zeros: "9"
// is 09:00 and "19:3" is 19:03. Hours above 23 or minutes above 59 are no time.
export function typedTime(text: string, leaving: boolean): string | null {
  const shaped = shapeTypedTime(text);
  const [h, m = ""] = shaped.split(":");
  if (h === "" || (!leaving && m.length < 2)) return null;
  const hours = Number(h);
  const minutes = Number(m || "0");
  if (hours > 23 || minutes > 59) return null;
  return `${String(hours).padStart(2, "0")}:${String(minutes).padStart(2, "0")}`;
}
