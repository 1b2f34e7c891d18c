// The records the page keeps in local storage. Older page versions wrote some of them with fields
// missing, so readers go through the helpers of this folder rather than trusting every field.

// One displayed target of a block list, as the block-list editor draws it.
export interface TargetChip {
  label: string;
  fg: string;
  hasIcon: boolean;
  chipBg: string;
  iconImgStyle?: Record<string, string> | null;
  // Only on site chips.
  domain?: string;
}

export interface Blocklist {
  id: string;
  name: string;
  count: string;
  bg: string;
  fg: string;
  color: string;
  label: string;
  apps: TargetChip[];
  // Lists of older versions may lack the three below; every reader treats a missing one as empty.
  bundleIds?: string[];
  domains?: string[];
  appKeys?: string[];
}

export interface Preset {
  id: string;
  category: string;
  title: string;
  // Local times "HH:MM".
  start: string;
  end: string;
  allDay: boolean;
  tagBg: string;
  tagFg: string;
}

// A skipped occurrence of a schedule block; dropped once `until` lies in the past.
export interface OccurrenceOverride {
  // The local date of the occurrence's start as eight digits (YYYYMMDD).
  skipOccKey: string;
  until: number;
}

export interface ScheduleEvent {
  id: string;
  title: string;
  bl: string;
  hard: boolean;
  // 0 = Sunday.
  day: number;
  // Minutes since local midnight; an end not after the start runs past midnight.
  start: number;
  end: number;
  // Absent counts as true.
  enabled?: boolean;
  overrides?: OccurrenceOverride[];
}

export interface SchedulesState {
  events: ScheduleEvent[];
  active: boolean;
}

// A preset started from Home.
export interface FocusRun {
  id: string;
  presetId: string;
  name: string;
  apps: string[];
  domains: string[];
  hard: boolean;
  blId: string;
  startedAt: number;
  endsAt: number;
}

// One finished session. Manual sessions carry more fields (their whole finished-session record),
// which are kept as they are.
export interface HistoryRecord {
  id: string;
  startedAt: number;
  endedAt: number;
  plannedMin: number;
  actualMin: number;
  completed: boolean;
  [extra: string]: unknown;
}

export interface OnboardingAnswers {
  displayName: string;
  age: number | null;
  profile: string | null;
  university: string | null;
  selfReportedDailyHours: number;
}

// Anything with targets: a block list or a session configuration.
export interface TargetSource {
  bundleIds?: readonly string[] | null;
  apps?: readonly Partial<TargetChip>[] | null;
  domains?: readonly string[] | null;
}

export interface Targets {
  apps: string[];
  domains: string[];
}
