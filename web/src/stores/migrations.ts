// Load-time migrations of older records and clean-ups of older data. Each runs inside a guard: a
// failure part-way leaves the stored data as it was and never stops the page.
import { SAMPLE_LISTS } from "../model/constants";
import type { Blocklist, ScheduleEvent, SchedulesState, TargetChip } from "../model/records";
import { INSTAGRAM_DOMAIN, TIKTOK_DOMAIN } from "../model/siteDomains";
import { chipDomains } from "../model/targets";
import { STORAGE_KEYS } from "../storage/keys";
import { readScheduleEvent } from "../model/recordGuards";
import { readKey, removeKey, tryRead, writeJson } from "../storage/safeStorage";
import { isPlainObject } from "./persisted";

// Older versions kept the answers under v1. Only the submission flag and the unverified account
// are carried over, and only into an empty v2; v1 goes in every case.
export function migrateOnboardingV1(): void {
  try {
    const old = tryRead(STORAGE_KEYS.legacyOnboarding);
    if (!old.ok || old.value === null) return;
    removeKey(STORAGE_KEYS.legacyOnboarding);
    const current = tryRead(STORAGE_KEYS.onboarding);
    if (!current.ok || current.value !== null) return;
    const state: unknown = (JSON.parse(old.value) as { state?: unknown } | null)?.state;
    if (!isPlainObject(state)) return;
    const submitted = state.submitted === true;
    const unverifiedUserId = typeof state.unverifiedUserId === "string" ? state.unverifiedUserId : null;
    if (submitted || unverifiedUserId !== null) {
      writeJson(STORAGE_KEYS.onboarding, { state: { submitted, unverifiedUserId }, version: 0 });
    }
  } catch {
    // An unreadable old record has nothing worth keeping.
  }
}

function parseStored(key: string): unknown {
  const text = readKey(key);
  return text === null ? null : (JSON.parse(text) as unknown);
}

function eventsOf(value: unknown): unknown[] {
  if (Array.isArray(value)) return value;
  if (isPlainObject(value) && Array.isArray(value.events)) return value.events;
  return [];
}

// The block lists that stored schedules (current and older), an older session or a preset run
// still name. Throws when one of those records does not parse.
export function referencedListIds(): Set<string> {
  const ids = new Set<string>();
  const note = (id: unknown) => {
    if (typeof id === "string") ids.add(id);
  };
  for (const key of [STORAGE_KEYS.schedules, STORAGE_KEYS.legacySchedules]) {
    for (const e of eventsOf(parseStored(key))) if (isPlainObject(e)) note(e.bl);
  }
  const session = parseStored(STORAGE_KEYS.legacySession);
  if (isPlainObject(session) && isPlainObject(session.state) && isPlainObject(session.state.active)) {
    const config = session.state.active.config;
    if (isPlainObject(config)) note(config.blId);
  }
  const runs = parseStored(STORAGE_KEYS.focusRuns);
  if (isPlainObject(runs) && isPlainObject(runs.state) && Array.isArray(runs.state.runs)) {
    for (const r of runs.state.runs) if (isPlainObject(r)) note(r.blId);
  }
  return ids;
}

function isEmptyOrAbsent(value: unknown): boolean {
  return value === undefined || value === null || (Array.isArray(value) && value.length === 0);
}

function isUntouchedSample(list: Blocklist): boolean {
  const labels = Object.prototype.hasOwnProperty.call(SAMPLE_LISTS, list.name) ? SAMPLE_LISTS[list.name] : undefined;
  if (!labels || !isEmptyOrAbsent(list.appKeys) || !isEmptyOrAbsent(list.bundleIds)) return false;
  const chips = Array.isArray(list.apps) ? list.apps : [];
  return chips.length === labels.length && chips.every((c, i) => isPlainObject(c) && c.label === labels[i]);
}

// Removes the sample lists of older versions that the user never changed and nothing refers to.
// Returns the same array when nothing was dropped.
export function pruneSampleLists(lists: Blocklist[]): Blocklist[] {
  if (!lists.some(isUntouchedSample)) return lists;
  const referenced = referencedListIds();
  const kept = lists.filter((l) => !isUntouchedSample(l) || referenced.has(l.id));
  return kept.length === lists.length ? lists : kept;
}

const ICON_DOMAINS: Readonly<Record<string, string>> = { Ig: INSTAGRAM_DOMAIN, Tk: TIKTOK_DOMAIN };

function sameTexts(a: readonly string[], b: readonly string[]): boolean {
  return a.length === b.length && a.every((v, i) => v === b[i]);
}

// Older lists drew Instagram and TikTok as icon chips without a domain, so those sites were never
// blocked; their domains are filled in. Lists that need nothing stay the same objects, and the same
// array comes back when no list changed.
export function backfillIconDomains(lists: Blocklist[]): Blocklist[] {
  let changed = false;
  const out = lists.map((list) => {
    const chips: TargetChip[] = Array.isArray(list.apps) ? list.apps : [];
    let chipsChanged = false;
    const filled = chips.map((c) => {
      const domain = isPlainObject(c) && !c.domain && c.hasIcon === true ? ICON_DOMAINS[c.label] : undefined;
      if (!domain) return c;
      chipsChanged = true;
      return { ...c, domain };
    });
    const old = Array.isArray(list.domains) ? list.domains.filter((d): d is string => typeof d === "string") : [];
    const domains: string[] = [];
    for (const d of [...old, ...chipDomains(filled)]) if (!domains.includes(d)) domains.push(d);
    const domainsChanged = !sameTexts(domains, Array.isArray(list.domains) ? list.domains : []);
    if (!chipsChanged && !domainsChanged) return list;
    changed = true;
    return { ...list, apps: chipsChanged ? filled : list.apps, domains };
  });
  return changed ? out : lists;
}

// Both clean-ups of the block lists at load, under one guard.
export function cleanUpLists(lists: Blocklist[]): Blocklist[] {
  try {
    return backfillIconDomains(pruneSampleLists(lists));
  } catch (e) {
    console.warn("[storage] block-list clean-up skipped:", e instanceof Error ? e.message : e);
    return lists;
  }
}

function isEventList(value: unknown): value is ScheduleEvent[] {
  return (
    Array.isArray(value) &&
    value.every(
      (e) => isPlainObject(e) && typeof e.day === "number" && typeof e.start === "number" && typeof e.end === "number",
    )
  );
}

// A stored schedule record: a bare list of events (then switched on) or {events, active}.
export function parseSchedules(text: string | null): SchedulesState | null {
  if (text === null) return null;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  const read = (events: ScheduleEvent[]) => events.map((e) => readScheduleEvent(e as unknown as Record<string, unknown>)!);
  if (isEventList(value)) return { events: read(value), active: true };
  if (isPlainObject(value) && isEventList(value.events)) return { events: read(value.events), active: value.active !== false };
  return null;
}

// The schedule at load: the current record, else the older one migrated (without the events of
// deleted block lists, unless there are no lists at all), else nothing scheduled and switched on.
export function loadSchedules(lists: readonly Pick<Blocklist, "id">[]): SchedulesState {
  try {
    const currentText = readKey(STORAGE_KEYS.schedules);
    const current = parseSchedules(currentText);
    if (current) return current;
    if (currentText !== null) console.warn(`[storage] "${STORAGE_KEYS.schedules}": unreadable schedule; starting empty`);
    const oldText = readKey(STORAGE_KEYS.legacySchedules);
    const old = parseSchedules(oldText);
    if (old) {
      const ids = new Set(lists.map((l) => l.id));
      const events = lists.length > 0 ? old.events.filter((e) => ids.has(e.bl)) : old.events;
      const migrated = { events, active: old.active };
      // The old record goes only once the new one is stored, so a full storage loses nothing.
      if (writeJson(STORAGE_KEYS.schedules, migrated)) removeKey(STORAGE_KEYS.legacySchedules);
      return migrated;
    }
    if (oldText !== null) console.warn(`[storage] "${STORAGE_KEYS.legacySchedules}": unreadable schedule; left in place`);
  } catch (e) {
    console.warn("[storage] schedule loading failed:", e instanceof Error ? e.message : e);
  }
  return { events: [], active: true };
}
