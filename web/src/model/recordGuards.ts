// Readers of the records kept in local storage. Older page versions, hand edits and interrupted
// writes leave records with fields missing or of the wrong kind; every store reads its records
// through these, so a screen never meets an undefined where it expects a text or a number. A field
// that is missing or of the wrong kind takes its default and the rest of the record is kept; a
// record without the field that identifies it (its id, or a schedule block's day and times) is
// left out, since nothing could refer to it or draw it.
import { DEFAULT_ANSWERS } from "./constants";
import type {
  Blocklist,
  FocusRun,
  HistoryRecord,
  OccurrenceOverride,
  OnboardingAnswers,
  Preset,
  ScheduleEvent,
  TargetChip,
} from "./records";

type Obj = Record<string, unknown>;

function isObj(value: unknown): value is Obj {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

const text = (v: unknown, fallback = ""): string => (typeof v === "string" ? v : fallback);
const num = (v: unknown, fallback: number): number => (typeof v === "number" && Number.isFinite(v) ? v : fallback);
const bool = (v: unknown, fallback: boolean): boolean => (typeof v === "boolean" ? v : fallback);
const textOrNull = (v: unknown): string | null => (typeof v === "string" ? v : null);
const numOrNull = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);
const texts = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);

function entries<T>(v: unknown, read: (o: Obj) => T | null): T[] {
  if (!Array.isArray(v)) return [];
  const out: T[] = [];
  for (const e of v) {
    if (!isObj(e)) continue;
    const r = read(e);
    if (r !== null) out.push(r);
  }
  return out;
}

export function readAnswers(o: Obj): OnboardingAnswers {
  return {
    displayName: text(o.displayName, DEFAULT_ANSWERS.displayName),
    age: numOrNull(o.age),
    profile: textOrNull(o.profile),
    university: textOrNull(o.university),
    selfReportedDailyHours: num(o.selfReportedDailyHours, DEFAULT_ANSWERS.selfReportedDailyHours),
  };
}

function readChip(o: Obj): TargetChip {
  const chip: TargetChip = {
    label: text(o.label),
    fg: text(o.fg),
    hasIcon: bool(o.hasIcon, false),
    chipBg: text(o.chipBg),
  };
  if (isObj(o.iconImgStyle)) {
    chip.iconImgStyle = Object.fromEntries(Object.entries(o.iconImgStyle).filter(([, v]) => typeof v === "string")) as Record<string, string>;
  }
  if (typeof o.domain === "string") chip.domain = o.domain;
  return chip;
}

export function readBlocklist(o: Obj): Blocklist | null {
  if (typeof o.id !== "string" || o.id === "") return null;
  const list: Blocklist = {
    id: o.id,
    name: text(o.name),
    count: text(o.count),
    bg: text(o.bg),
    fg: text(o.fg),
    color: text(o.color),
    label: text(o.label),
    apps: entries(o.apps, readChip),
  };
  // Absent stays absent: older lists without them are told apart by readers (targetsOf).
  if (o.bundleIds !== undefined) list.bundleIds = texts(o.bundleIds);
  if (o.domains !== undefined) list.domains = texts(o.domains);
  if (o.appKeys !== undefined) list.appKeys = texts(o.appKeys);
  return list;
}

const CLOCK = /^\d{1,2}:\d{2}$/;

export function readPreset(o: Obj): Preset | null {
  if (typeof o.id !== "string" || o.id === "") return null;
  const allDay = bool(o.allDay, false);
  const clock = (v: unknown, fallback: string) => (typeof v === "string" && CLOCK.test(v) ? v : fallback);
  return {
    id: o.id,
    category: text(o.category),
    title: text(o.title),
    start: clock(o.start, "00:00"),
    end: clock(o.end, "23:59"),
    allDay,
    tagBg: text(o.tagBg, "#ece7df"),
    tagFg: text(o.tagFg, "#6b6258"),
  };
}

function readOverride(o: Obj): OccurrenceOverride | null {
  if (typeof o.skipOccKey !== "string" || typeof o.until !== "number") return null;
  return { skipOccKey: o.skipOccKey, until: o.until };
}

// Blocks are recognised by their day and times (a record without them is not a schedule block).
export function readScheduleEvent(o: Obj): ScheduleEvent | null {
  if (typeof o.day !== "number" || typeof o.start !== "number" || typeof o.end !== "number") return null;
  const event: ScheduleEvent = {
    id: text(o.id),
    title: text(o.title),
    bl: text(o.bl),
    hard: bool(o.hard, false),
    day: o.day,
    start: o.start,
    end: o.end,
  };
  if (o.enabled !== undefined) event.enabled = o.enabled !== false;
  if (o.overrides !== undefined) event.overrides = entries(o.overrides, readOverride);
  return event;
}

export function readFocusRun(o: Obj): FocusRun | null {
  if (typeof o.id !== "string" || o.id === "") return null;
  if (typeof o.startedAt !== "number" || typeof o.endsAt !== "number") return null;
  return {
    id: o.id,
    presetId: text(o.presetId),
    name: text(o.name),
    apps: texts(o.apps),
    domains: texts(o.domains),
    hard: bool(o.hard, false),
    blId: text(o.blId),
    startedAt: o.startedAt,
    endsAt: o.endsAt,
  };
}

// Manual sessions carry further fields (their whole finished-session record); those stay as stored.
export function readHistoryRecord(o: Obj): HistoryRecord | null {
  if (typeof o.id !== "string" || o.id === "") return null;
  if (typeof o.startedAt !== "number" || !Number.isFinite(o.startedAt)) return null;
  return {
    ...o,
    id: o.id,
    startedAt: o.startedAt,
    endedAt: num(o.endedAt, o.startedAt),
    plannedMin: num(o.plannedMin, 0),
    actualMin: num(o.actualMin, 0),
    completed: o.completed === true,
  };
}
