// Fixed tables of the local data: onboarding choices, the default presets, preset categories, the
// sample block lists of older versions and the weekday names.
import type { OnboardingAnswers, Preset } from "./records";

export const PROFILES: readonly { slug: string; label: string }[] = Object.freeze([
  { slug: "high_school", label: "High School" },
  { slug: "undergraduate", label: "Undergraduate" },
  { slug: "postgraduate", label: "Postgraduate" },
  { slug: "phd_student", label: "PhD Student" },
  { slug: "working", label: "Working" },
]);

// The profiles that are asked for a university.
export const UNIVERSITY_PROFILES: readonly string[] = Object.freeze(["undergraduate", "postgraduate", "phd_student"]);

export const FUNNEL_VERSION = "desktop_v2";

export const DEFAULT_ANSWERS: Readonly<OnboardingAnswers> = Object.freeze({
  displayName: "",
  age: null,
  profile: null,
  university: null,
  selfReportedDailyHours: 6,
});

// The presets of a new installation, without ids (each store draws its own).
export const DEFAULT_PRESETS: readonly Readonly<Omit<Preset, "id">>[] = Object.freeze([
  { category: "Study", title: "Study time", start: "16:00", end: "21:00", allDay: false, tagBg: "#ddefdc", tagFg: "#54a078" },
  { category: "Detox", title: "Digital detox", start: "00:00", end: "23:59", allDay: true, tagBg: "#ece7df", tagFg: "#6b6258" },
  { category: "Evening", title: "Decompress", start: "20:00", end: "23:59", allDay: false, tagBg: "#ede3f0", tagFg: "#8a6b96" },
  { category: "Me time", title: "Time for myself", start: "17:00", end: "18:00", allDay: false, tagBg: "#f4e7d6", tagFg: "#b08646" },
]);

export interface PresetCategory {
  key: string;
  label: string;
  bg: string;
  fg: string;
}

// The categories offered for a new preset.
export const PRESET_CATEGORIES: readonly PresetCategory[] = Object.freeze([
  { key: "social", label: "Social", bg: "#fbe4e0", fg: "#b07a70" },
  { key: "study", label: "Study", bg: "#ddefdc", fg: "#54a078" },
  { key: "sleep", label: "Sleep", bg: "#ede3f0", fg: "#8a6b96" },
  { key: "work", label: "Work", bg: "#dce8f3", fg: "#5a7db8" },
  { key: "reading", label: "Reading", bg: "#f4e7d6", fg: "#b08646" },
  { key: "custom", label: "Custom", bg: "#ece7df", fg: "#6b6258" },
]);

export function presetCategory(key: string): PresetCategory {
  return PRESET_CATEGORIES.find((c) => c.key === key) ?? PRESET_CATEGORIES[PRESET_CATEGORIES.length - 1];
}

// Chip labels of the sample block lists that older versions created; untouched copies are removed.
export const SAMPLE_LISTS: Readonly<Record<string, readonly string[]>> = Object.freeze({
  "Deep Work": ["Ig", "X", "Yt", "N", "H", "r"],
  "Night Mode": ["Yt", "N", "Dc"],
  "Reading Time": ["Ig", "X", "Tk", "Yt"],
});

// Indexed by the weekday number, 0 = Sunday.
export const WEEKDAY_SHORT: readonly string[] = Object.freeze(["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"]);
export const WEEKDAY_LONG: readonly string[] = Object.freeze([
  "Sunday",
  "Monday",
  "Tuesday",
  "Wednesday",
  "Thursday",
  "Friday",
  "Saturday",
]);

// The history keeps this many records, newest first, so that its storage key stays bounded.
export const HISTORY_LIMIT = 10_000;

export { OWN_BUNDLE_IDS } from "../bridge/ownApps";
