// Who blocks what at an instant: the owners of blocking made from the manual session, the preset
// runs, the weekly schedule and the study room, and the records native code is sent for them (the
// block configuration, the hard locks, the schedule windows). Plain functions of their inputs;
// projection.ts gathers the inputs from the stores and sends the results.
import type { BlockConfig, HardLock, OwnerProjection, ScheduleWindow } from "../bridge/types";
import { dayKey, localDayTime } from "../model/dates";
import type { Blocklist, FocusRun, ScheduleEvent, TargetChip } from "../model/records";
import { targetsOf } from "../model/targets";
import type { FocusSession } from "../stores/focusSession";
import { useBlocklists } from "../stores/blocklists";
import type { RoomView } from "../stores/studyRoom";

const storedLists = (): readonly Blocklist[] => useBlocklists.getState().lists;

export interface BlockingOwner {
  key: string;
  instanceId: string;
  kind: "manual" | "run" | "schedule" | "room";
  name: string;
  apps: string[];
  domains: string[];
  mode: "blocklist";
  hard: boolean;
  blId?: string;
  startedAt: number;
  endsAt: number;
}

export interface Occurrence {
  occStart: number;
  occEnd: number;
  occKey: string;
}

// ---- schedule occurrences, in local time ----

// The local date an occurrence starts on, as eight digits.
export function occurrenceKey(ms: number): string {
  return dayKey(ms).replaceAll("-", "");
}

export function isOvernight(block: Pick<ScheduleEvent, "start" | "end">): boolean {
  return block.end <= block.start;
}

export function isOccurrenceSkipped(block: Pick<ScheduleEvent, "overrides">, occKey: string, now: number): boolean {
  return (block.overrides ?? []).some((o) => o && o.skipOccKey === occKey && o.until > now);
}

const isDisabled = (block: ScheduleEvent) => block.enabled === false;

function occurrenceOn(block: ScheduleEvent, dayMs: number, dayOffset: number): Occurrence {
  const occStart = localDayTime(dayMs, dayOffset, block.start);
  const occEnd = localDayTime(dayMs, dayOffset + (isOvernight(block) ? 1 : 0), block.end);
  return { occStart, occEnd, occKey: occurrenceKey(occStart) };
}

export function currentOccurrence(block: ScheduleEvent, t: number): Occurrence | null {
  const d = new Date(t);
  const m = d.getHours() * 60 + d.getMinutes();
  const day = d.getDay();
  if (!isOvernight(block)) {
    return block.day === day && block.start <= m && m < block.end ? occurrenceOn(block, t, 0) : null;
  }
  if (block.day === day && m >= block.start) return occurrenceOn(block, t, 0);
  if (block.day === (day + 6) % 7 && m < block.end) return occurrenceOn(block, t, -1);
  return null;
}

export interface ListedOccurrence extends Occurrence {
  id: string;
}

// Today's occurrences overlapping today's range [startMinute, endMinute), whether or not the
// schedule is switched on.
export function occurrencesInRange(blocks: readonly ScheduleEvent[], startMinute: number, endMinute: number, now: number): ListedOccurrence[] {
  const from = localDayTime(now, 0, startMinute);
  const to = localDayTime(now, 0, endMinute);
  const today = new Date(now).getDay();
  const out: ListedOccurrence[] = [];
  for (const block of blocks) {
    if (isDisabled(block)) continue;
    const candidates: Occurrence[] = [];
    if (block.day === today) candidates.push(occurrenceOn(block, now, 0));
    if (isOvernight(block) && block.day === (today + 6) % 7) candidates.push(occurrenceOn(block, now, -1));
    for (const occ of candidates) {
      if (occ.occStart < to && from < occ.occEnd && !isOccurrenceSkipped(block, occ.occKey, now)) out.push({ id: block.id, ...occ });
    }
  }
  return out;
}

// ---- owners ----

const byEnd = <T extends { endsAt: number }>(owners: T[]) => [...owners].sort((a, b) => a.endsAt - b.endsAt);

export function manualOwner(session: FocusSession | null, now: number): BlockingOwner | null {
  if (!session || !(now < session.endsAtMs)) return null;
  const t = targetsOf(session.config);
  return {
    key: "manual",
    instanceId: session.id,
    kind: "manual",
    name: session.config.name || "Focus",
    apps: t.apps,
    domains: t.domains,
    mode: "blocklist",
    hard: session.config.hardLock === true,
    blId: session.config.blId,
    startedAt: session.startedAt,
    endsAt: session.endsAtMs,
  };
}

export function runOwners(runs: readonly FocusRun[], now: number): BlockingOwner[] {
  return byEnd(
    runs
      .filter((r) => now < r.endsAt)
      .map((r) => ({
        key: `run.${r.id}`,
        instanceId: r.id,
        kind: "run" as const,
        name: r.name,
        apps: [...(r.apps ?? [])],
        domains: [...(r.domains ?? [])],
        mode: "blocklist" as const,
        hard: r.hard === true,
        blId: r.blId,
        startedAt: r.startedAt,
        endsAt: r.endsAt,
      })),
  );
}

export function scheduleOwners(
  blocks: readonly ScheduleEvent[],
  schedulesOn: boolean,
  now: number,
  lists: readonly Blocklist[] = storedLists(),
): BlockingOwner[] {
  if (!schedulesOn) return [];
  const owners: BlockingOwner[] = [];
  for (const block of blocks) {
    if (isDisabled(block)) continue;
    const occ = currentOccurrence(block, now);
    if (!occ || isOccurrenceSkipped(block, occ.occKey, now)) continue;
    const list = lists.find((l) => l.id === block.bl);
    if (!list) continue;
    const t = targetsOf(list);
    const key = `sch.${block.id}.${occ.occKey}`;
    owners.push({
      key,
      instanceId: key,
      kind: "schedule",
      name: block.title,
      apps: t.apps,
      domains: t.domains,
      mode: "blocklist",
      hard: block.hard === true,
      blId: block.bl,
      startedAt: occ.occStart,
      endsAt: occ.occEnd,
    });
  }
  return byEnd(owners);
}

// The owners of `now` in their fixed order: manual, runs, schedule occurrences.
export function currentOwners(
  session: FocusSession | null,
  blocks: readonly ScheduleEvent[],
  schedulesOn: boolean,
  runs: readonly FocusRun[],
  now: number,
  lists: readonly Blocklist[] = storedLists(),
): BlockingOwner[] {
  const manual = manualOwner(session, now);
  return [...(manual ? [manual] : []), ...runOwners(runs, now), ...scheduleOwners(blocks, schedulesOn, now, lists)];
}

const hasTargets = (o: BlockingOwner) => o.apps.length > 0 || o.domains.length > 0;

const inBreak = (session: FocusSession | null, now: number) =>
  !!session && typeof session.breakUntilMs === "number" && now < session.breakUntilMs;

// The owners that block something right now.
export function liveOwners(
  session: FocusSession | null,
  blocks: readonly ScheduleEvent[],
  schedulesOn: boolean,
  runs: readonly FocusRun[],
  now: number,
  lists: readonly Blocklist[] = storedLists(),
): BlockingOwner[] {
  const paused = inBreak(session, now);
  return currentOwners(session, blocks, schedulesOn, runs, now, lists).filter((o) => hasTargets(o) && !(paused && o.kind === "manual"));
}

export function roomOwner(view: RoomView | null | undefined, now: number): BlockingOwner | null {
  const local = view?.localSession;
  const room = view?.room;
  if (!view || !local || !room || view.pendingLeave || room.status !== "active" || local.roomId !== room.id) return null;
  const { startedAtMs, endsAtMs } = local;
  if (!Number.isFinite(startedAtMs) || !Number.isFinite(endsAtMs)) return null;
  if (startedAtMs <= 0 || startedAtMs > now || endsAtMs <= now || endsAtMs <= startedAtMs) return null;
  const roomEnd = typeof room.endsAt === "string" ? Date.parse(room.endsAt) : NaN;
  if (roomEnd !== endsAtMs) return null;
  return {
    key: `room.${room.id}`,
    instanceId: local.id,
    kind: "room",
    name: (typeof room.name === "string" ? room.name.trim() : "") || "Focus with friends",
    apps: [],
    domains: [],
    mode: "blocklist",
    hard: local.hardLock === true,
    ...(view.blocklistId ? { blId: view.blocklistId } : {}),
    startedAt: startedAtMs,
    endsAt: roomEnd,
  };
}

// ---- records for native code ----

function union(lists: string[][]): string[] {
  const out: string[] = [];
  const seen = new Set<string>();
  for (const list of lists) {
    for (const x of list) {
      if (!seen.has(x)) {
        seen.add(x);
        out.push(x);
      }
    }
  }
  return out;
}

// The configuration of the owners that have something to block (rooms never: their protection is
// the room code's). An owner without targets is left out: with only such owners left, native code
// would refuse a hard configuration and keep enforcing the previous one, so nothing is sent and
// blocking stops instead. `session`, when in a break, gives the manual owner its resume instant.
export function buildBlockConfig(owners: readonly BlockingOwner[], session?: FocusSession | null): BlockConfig | null {
  const kept = owners.filter((o) => o.kind !== "room" && hasTargets(o));
  if (kept.length === 0) return null;
  const first = byEnd(kept)[0];
  const projections: OwnerProjection[] = kept.map((o) => {
    const p: OwnerProjection = {
      instanceId: o.instanceId,
      kind: o.kind as OwnerProjection["kind"],
      apps: o.apps,
      domains: o.domains,
      mode: "blocklist",
      hard: o.hard,
      endsAtMs: o.endsAt,
    };
    if (session && o.kind === "manual" && o.instanceId === session.id && typeof session.breakUntilMs === "number") {
      p.resumeAtMs = session.breakUntilMs;
    }
    return p;
  });
  return {
    protocolVersion: 2,
    owners: projections,
    sessionId: first.key,
    apps: union(kept.map((o) => o.apps)),
    domains: union(kept.map((o) => o.domains)),
    mode: "blocklist",
    hardLock: kept.some((o) => o.hard),
    adult: false,
    endsAtMs: first.endsAt,
  };
}

export function hardLocksFor(owners: readonly BlockingOwner[], session: FocusSession | null, now: number): HardLock[] {
  return owners
    .filter((o) => o.hard && o.kind !== "room")
    .map((o) => {
      const lock: HardLock = {
        instanceId: o.instanceId,
        label: o.name,
        kind: o.kind,
        apps: o.apps,
        domains: o.domains,
        sealedAtMs: o.startedAt,
        endsAtMs: o.endsAt,
      };
      if (o.kind === "manual" && session && o.instanceId === session.id && inBreak(session, now)) {
        lock.suspendUntilMs = session.breakUntilMs;
      }
      return lock;
    });
}

export function scheduleWindows(
  blocks: readonly ScheduleEvent[],
  schedulesOn: boolean,
  now: number,
  days = 7,
  lists: readonly Blocklist[] = storedLists(),
): ScheduleWindow[] {
  if (!schedulesOn) return [];
  const windows: ScheduleWindow[] = [];
  for (const block of blocks) {
    if (isDisabled(block)) continue;
    const list = lists.find((l) => l.id === block.bl);
    if (!list) continue;
    const t = targetsOf(list);
    for (let offset = -1; offset <= days - 1; offset++) {
      if (new Date(localDayTime(now, offset, 0)).getDay() !== block.day) continue;
      const occ = occurrenceOn(block, now, offset);
      if (!(occ.occEnd > now) || isOccurrenceSkipped(block, occ.occKey, now)) continue;
      windows.push({
        occId: `sch.${block.id}.${occ.occKey}`,
        label: block.title,
        startsAtMs: occ.occStart,
        endsAtMs: occ.occEnd,
        apps: t.apps,
        domains: t.domains,
        hard: block.hard === true,
      });
    }
  }
  return windows.sort((a, b) => a.startsAtMs - b.startsAtMs);
}

// ---- block-list look-ups ----

export interface BlocklistSummary {
  id: string;
  name: string;
  color: string;
  meta: string;
  chips: TargetChip[];
  missing?: true;
}

export function blocklistSummaries(lists: readonly Blocklist[] = storedLists()): BlocklistSummary[] {
  return lists.map((l) => ({
    id: l.id,
    name: l.name || "Untitled",
    color: l.bg,
    meta: l.count,
    chips: Array.isArray(l.apps) ? l.apps : [],
  }));
}

// The summary of a list, or the placeholder shown where a deleted list was in use.
export function blocklistSummary(id: string | null | undefined, lists: readonly Blocklist[] = storedLists()): BlocklistSummary {
  const found = id ? blocklistSummaries(lists).find((s) => s.id === id) : undefined;
  return found ?? { id: id ?? "", name: "No blocklist", color: "#efe7dd", meta: "Deleted — pick one to re-arm", chips: [], missing: true };
}

export function blocklistTargets(id: string, lists: readonly Blocklist[] = storedLists()): { apps: string[]; domains: string[] } | null {
  const list = lists.find((l) => l.id === id);
  return list ? targetsOf(list) : null;
}

export function blocklistHasTargets(id: string | null | undefined, lists: readonly Blocklist[] = storedLists()): boolean {
  if (!id) return false;
  const t = blocklistTargets(id, lists);
  return !!t && t.apps.length + t.domains.length > 0;
}
