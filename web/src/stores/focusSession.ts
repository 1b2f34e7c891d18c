// The focus session the user runs by hand or joins from another device, from its preparation
// through arming (active only once the helper acknowledged its projection), breaks and added time,
// to its history record. The state is stored under "kelvane.session.v2" by this module alone, and
// always before the store changes: a transition whose write fails does not happen. Finished
// sessions wait in `pending` until the history holds them and, when measured and owned, the native
// outbox accepted their event. The store has no timers: the workspace's reconcile drives it.
import { create } from "zustand";
import { useAuth } from "../account/auth";
import { currentDeviceId } from "../account/device";
import { registerAccountReset } from "../account/wipe";
import { errorText, inNativeShell, invokeCommand } from "../bridge/native";
import { HISTORY_LIMIT } from "../model/constants";
import { isOwnAppId } from "../bridge/ownApps";
import type { HistoryRecord, TargetChip } from "../model/records";
import { targetsOf } from "../model/targets";
import { newUuid } from "../model/uuid";
import { STORAGE_KEYS } from "../storage/keys";
import { readKey, tryWrite } from "../storage/safeStorage";
import { useInsights } from "./insights";
import { isPlainObject } from "./persisted";

// ---- records ----

export interface SessionConfig {
  name: string;
  apps: TargetChip[];
  blockedCount: number;
  totalMin: number;
  breaksOn: boolean;
  blen: number;
  bevery: number;
  hardLock: boolean;
  devCount: number;
  sound: string;
  blId: string;
  bundleIds?: string[];
  domains?: string[];
  targetDeviceIds?: string[];
}

export interface FocusSession {
  id: string;
  ownerUserId?: string;
  sourceDeviceId?: string;
  clientEventId?: string;
  origin: "manual" | "invite";
  config: SessionConfig;
  startedAt: number;
  endsAtMs: number;
  plannedSeconds?: number;
  pausedMs?: number;
  nextBreakAtSeconds?: number;
  enforcedAt?: number;
  breakStartedAt?: number;
  breakUntilMs?: number;
  breakDeadlineExtended?: true;
}

export interface PreparedSession {
  session: FocusSession;
  operationId?: string;
  inviteId?: string;
  sealing: boolean;
}

export interface JoinReservation {
  id: string;
  inviteId: string;
  ownerUserId: string;
  endsAtMs: number;
}

export interface FinishedSession {
  id: string;
  ownerUserId?: string;
  startedAt: number;
  endedAt: number;
  sourceDeviceId?: string;
  clientEventId?: string;
  plannedMin: number;
  actualMin: number;
  plannedSeconds: number;
  actualSeconds: number;
  completed: boolean;
  hardLock: boolean;
  provenance: "measured" | "legacy";
}

export interface SessionState {
  active: FocusSession | null;
  pending: FinishedSession[];
  join: JoinReservation | null;
  prepared: PreparedSession | null;
}

export interface FocusEventV2 {
  clientEventId: string;
  deviceId: string;
  platform: "macos";
  name: "Focus";
  startedAt: string;
  endedAt: string;
  plannedSeconds: number;
  actualSeconds: number;
  completed: boolean;
  hardLock: boolean;
  emergencyUsed: false;
}

export interface AddedTargets {
  apps?: Array<{ bundleId: string; chip: TargetChip }>;
  sites?: Array<{ domain: string; chip: TargetChip }>;
}

// ---- limits and messages ----

export const HARD_LOCK_MAX_MS = 43_200_000;
export const SESSION_MAX_MS = 86_400_000;
export const BREAK_MAX_MS = 600_000;
export const FLUSH_INTERVAL_MS = 30_000;

// Shown in English whatever the interface language.
export const SESSION_MESSAGES = {
  saveFailed: "Could not save this session. Free some storage and retry.",
  inviteChanged: "This invitation changed. Choose it again before joining.",
  preparationNotSaved: "Session preparation could not be saved.",
  helperNotConfirmed: "The blocking helper could not confirm this session.",
  enqueueWaiting: "Session saved locally; cloud history is waiting to be queued.",
  storageWaiting: "Session saved; history is waiting for available storage.",
  identityMissing: "Captured device identity unavailable; history remains saved locally.",
} as const;

const breakLengthMs = (c: SessionConfig) => (c.blen || 5) * 60_000;
const breakEverySeconds = (c: SessionConfig) => (c.bevery || 60) * 60;

// ---- validation of stored data ----

const isNum = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v) && v >= 0;
const optNum = (v: unknown) => v === undefined || v === null || isNum(v);
const optText = (v: unknown) => v === undefined || v === null || typeof v === "string";
const optTexts = (v: unknown) => v === undefined || v === null || (Array.isArray(v) && v.every((x) => typeof x === "string"));
const optCount = (v: unknown) => v === undefined || v === null || (isNum(v) && Number.isInteger(v));

export function isValidSession(value: unknown): value is FocusSession {
  if (!isPlainObject(value)) return false;
  const s = value;
  if (typeof s.id !== "string" || s.id === "") return false;
  if (!isNum(s.startedAt) || !isNum(s.endsAtMs)) return false;
  if (!(s.endsAtMs > s.startedAt) || s.endsAtMs - s.startedAt > SESSION_MAX_MS) return false;
  const c = s.config;
  if (!isPlainObject(c)) return false;
  if (!isNum(c.totalMin) || !(c.totalMin > 0) || typeof c.hardLock !== "boolean" || !Array.isArray(c.apps)) return false;
  if (!optTexts(c.bundleIds) || !optTexts(c.domains)) return false;
  if (!optText(s.ownerUserId)) return false;
  for (const f of ["enforcedAt", "plannedSeconds", "pausedMs", "breakUntilMs", "breakStartedAt", "nextBreakAtSeconds"]) {
    if (!optNum(s[f])) return false;
  }
  return (s.breakUntilMs === undefined) === (s.breakStartedAt === undefined);
}

function isValidFinished(r: unknown): r is FinishedSession {
  return (
    isPlainObject(r) &&
    typeof r.id === "string" &&
    isNum(r.startedAt) &&
    isNum(r.endedAt) &&
    r.endedAt >= r.startedAt &&
    isNum(r.plannedMin) &&
    isNum(r.actualMin) &&
    typeof r.completed === "boolean" &&
    optText(r.ownerUserId) &&
    optCount(r.actualSeconds) &&
    optCount(r.plannedSeconds)
  );
}

function isValidJoin(j: unknown): j is JoinReservation {
  return (
    isPlainObject(j) &&
    typeof j.id === "string" &&
    typeof j.inviteId === "string" &&
    typeof j.ownerUserId === "string" &&
    typeof j.endsAtMs === "number" &&
    Number.isFinite(j.endsAtMs)
  );
}

function isValidPrepared(p: unknown): p is PreparedSession {
  return isPlainObject(p) && isValidSession(p.session) && typeof p.sealing === "boolean";
}

export function isValidSessionState(value: unknown): value is SessionState {
  return (
    isPlainObject(value) &&
    (value.active === null || isValidSession(value.active)) &&
    Array.isArray(value.pending) &&
    value.pending.every(isValidFinished) &&
    (value.join === null || isValidJoin(value.join)) &&
    (value.prepared === undefined || value.prepared === null || isValidPrepared(value.prepared))
  );
}

// ---- load and save ----

export function emptySessionState(): SessionState {
  return { active: null, pending: [], join: null, prepared: null };
}

function warnDropped(what: string): void {
  console.warn(`[storage] "${STORAGE_KEYS.session}": ${what}`);
}

// A stored state is taken part by part: an invalid session, preparation or reservation is dropped
// alone, so a session that fails validation never takes the unsent history with it.
function salvage(state: Record<string, unknown>): SessionState {
  const out = emptySessionState();
  if (state.active === null || state.active === undefined) out.active = null;
  else if (isValidSession(state.active)) out.active = state.active;
  else warnDropped("the stored active session is not valid; dropped");
  if (state.prepared !== null && state.prepared !== undefined) {
    if (isValidPrepared(state.prepared)) out.prepared = state.prepared;
    else warnDropped("the stored prepared session is not valid; dropped");
  }
  if (state.join !== null && state.join !== undefined) {
    if (isValidJoin(state.join)) out.join = state.join;
    else warnDropped("the stored join reservation is not valid; dropped");
  }
  if (Array.isArray(state.pending)) {
    out.pending = state.pending.filter(isValidFinished);
    if (out.pending.length !== state.pending.length) {
      warnDropped(`left out ${state.pending.length - out.pending.length} pending records that are not valid`);
    }
  } else if (state.pending !== undefined) {
    warnDropped("the stored pending records are not a list; dropped");
  }
  return out;
}

function writeState(state: SessionState): boolean {
  let text: string;
  try {
    text = JSON.stringify({ version: 2, state });
  } catch {
    return false;
  }
  return tryWrite(STORAGE_KEYS.session, text);
}

export function loadSessionState(): SessionState {
  try {
    const text = readKey(STORAGE_KEYS.session);
    if (text !== null) {
      const parsed: unknown = JSON.parse(text);
      if (!isPlainObject(parsed) || parsed.version !== 2 || !isPlainObject(parsed.state)) {
        warnDropped("stored value is not a version 2 session state; starting empty");
        return emptySessionState();
      }
      return isValidSessionState(parsed.state) ? { ...emptySessionState(), ...parsed.state } : salvage(parsed.state);
    }
    const legacy = readKey(STORAGE_KEYS.legacySession);
    if (legacy === null) return emptySessionState();
    const old: unknown = JSON.parse(legacy);
    const active = isPlainObject(old) && isPlainObject(old.state) ? old.state.active : undefined;
    if (!isValidSession(active)) return emptySessionState();
    const migrated: SessionState = { ...emptySessionState(), active };
    writeState(migrated);
    return migrated;
  } catch {
    return emptySessionState();
  }
}

// ---- the store ----

export interface FocusSessionStore extends SessionState {
  error: string | null;
  // The session that just ran to its end while the page watched, kept (in memory only) so Home can
  // show its result until the user leaves it; a new session or the account switch drops it.
  lastCompleted: FocusSession | null;
  dismissCompleted(id?: string): void;
  start(config: SessionConfig, endsAtMs?: number, operationId?: string): Promise<boolean>;
  resumePrepared(): Promise<boolean>;
  beginJoin(inviteId: string, endsAtMs: number): JoinReservation | null;
  cancelJoin(id: string): void;
  finish(id: string, completed: boolean, at?: number): void;
  replay(): void;
  stop(): void;
  addTime(minutes: number): void;
  addBlocked(added: AddedTargets): void;
  startBreak(seconds: number): void;
  endBreak(): void;
  reconcile(kind?: "boot" | "tick"): void;
  reset(): void;
}

// The `ownerUserId` that the signed-in user's sessions and projections carry: none while signed out
// (an empty id counts as none).
export function currentOwnerUserId(): string | undefined {
  return useAuth.getState().user?.id || undefined;
}

// What the session needs of the blocking projection, which sits above the stores: arming a prepared
// session and projecting the current one. The projection hands itself in when its module loads, as
// each store hands in its account reset.
export interface SessionBlocking {
  armPreparedSession(session: FocusSession, stillCurrent: () => boolean, onAcknowledged: () => unknown): Promise<void>;
  projectCurrentSession(): Promise<unknown>;
}

let sessionBlocking: SessionBlocking | null = null;

export function setSessionBlocking(blocking: SessionBlocking): void {
  sessionBlocking = blocking;
}

// Module state: sessions whose `resumePrepared` runs, pending records whose enqueue runs, the flush.
const resuming = new Set<string>();
const enqueuing = new Set<string>();
// Pending records the stored history was seen to hold. The history only grows (older records drop
// off its end, which counts as recorded), so a record waiting for the outbox is not read back from
// a history of several megabytes again on every tick.
const seenInHistory = new Set<string>();
let lastFlushStart = 0;
let flushing = false;

export function saveSessionState(patch: Partial<SessionState>): boolean {
  const { active, pending, join, prepared } = useFocusSession.getState();
  const next: SessionState = { active, pending, join, prepared, ...patch };
  if (!writeState(next)) {
    useFocusSession.setState({ error: SESSION_MESSAGES.saveFailed });
    return false;
  }
  // A session being prepared or becoming active supersedes the result of the last one.
  useFocusSession.setState(patch.active || patch.prepared ? { ...patch, error: null, lastCompleted: null } : { ...patch, error: null });
  return true;
}

function messageOf(e: unknown): string | null {
  return e instanceof Error && e.message ? e.message : null;
}

// Whether the history now stored holds the record. A record older than every one of a full history
// was dropped for its age, not for want of storage: it counts as recorded, or the queue behind it
// would wait forever.
function historyHolds(record: FinishedSession): boolean {
  const text = readKey(STORAGE_KEYS.insights);
  if (text === null) return false;
  const parsed: unknown = JSON.parse(text);
  const records = isPlainObject(parsed) && isPlainObject(parsed.state) ? parsed.state.records : undefined;
  if (!Array.isArray(records)) return false;
  let oldest = Infinity;
  for (const r of records) {
    if (!isPlainObject(r)) continue;
    if (r.id === record.id) return true;
    if (typeof r.startedAt === "number") oldest = Math.min(oldest, r.startedAt);
  }
  return records.length >= HISTORY_LIMIT && record.startedAt < oldest;
}

export const useFocusSession = create<FocusSessionStore>()((set, get) => {
  const withoutPending = (id: string) => get().pending.filter((r) => r.id !== id);

  // The preparation of `id` may still become active: same session, same account, nothing active.
  const stillCurrent = (id: string) => {
    const { prepared, active } = get();
    return !!prepared && prepared.session.id === id && prepared.session.ownerUserId === currentOwnerUserId() && !active;
  };

  return {
    ...loadSessionState(),
    error: null,
    lastCompleted: null,

    dismissCompleted(id) {
      const last = get().lastCompleted;
      if (last && (id === undefined || last.id === id)) set({ lastCompleted: null });
    },

    async start(config, endsAtMs, operationId) {
      get().reconcile("tick");
      const { active, prepared, join } = get();
      if (active || prepared) return false;
      const userId = currentOwnerUserId();
      if (join && (join.id !== operationId || join.ownerUserId !== userId)) return false;
      if (operationId !== undefined && join?.id !== operationId) return false;
      const now = Date.now();
      const end = endsAtMs ?? now + config.totalMin * 60_000;
      const deviceId = currentDeviceId() || undefined;
      const id = newUuid();
      const session: FocusSession = {
        id,
        ...(userId ? { ownerUserId: userId } : {}),
        ...(deviceId ? { sourceDeviceId: deviceId, clientEventId: `${deviceId}:${id}` } : {}),
        origin: endsAtMs !== undefined ? "invite" : "manual",
        config,
        startedAt: now,
        endsAtMs: end,
        plannedSeconds: Math.floor((end - now) / 1000),
        pausedMs: 0,
        nextBreakAtSeconds: breakEverySeconds(config),
      };
      const targets = targetsOf(config);
      if (!isValidSession(session) || !(end > now)) return false;
      if (targets.apps.length === 0 && targets.domains.length === 0) return false;
      if (config.hardLock && end - now > HARD_LOCK_MAX_MS) return false;
      const slot: PreparedSession = { session, sealing: false };
      if (operationId !== undefined) slot.operationId = operationId;
      if (join) slot.inviteId = join.inviteId;
      if (!saveSessionState({ prepared: slot })) return false;
      return get().resumePrepared();
    },

    async resumePrepared() {
      const first = get().prepared;
      if (!first || resuming.has(first.session.id)) return false;
      const id = first.session.id;
      resuming.add(id);
      try {
        const current = () => stillCurrent(id);
        const blocking = sessionBlocking;
        if (!blocking) throw new Error("The blocking projection is not loaded.");
        if (!current()) return false;
        try {
          const prep = get().prepared!;
          const session = prep.session;
          if (session.endsAtMs <= Date.now()) {
            if (prep.sealing || session.enforcedAt !== undefined) {
              if (saveSessionState({ active: session, prepared: null, join: null })) get().finish(id, true);
            } else {
              saveSessionState({ prepared: null, join: null });
            }
            return false;
          }
          if (prep.inviteId !== undefined && !prep.sealing) {
            const { acceptInvite } = await import("./focusInvites");
            const invite = await acceptInvite(prep.inviteId);
            if (!current() || Date.parse(String(invite.endsAt)) !== session.endsAtMs || invite.hardLock !== session.config.hardLock) {
              throw new Error(SESSION_MESSAGES.inviteChanged);
            }
          }
          await blocking.armPreparedSession(session, current, () => {
            const now = get().prepared;
            if (!current() || !now) throw new Error(SESSION_MESSAGES.preparationNotSaved);
            const armed: PreparedSession = {
              ...now,
              session: { ...now.session, enforcedAt: now.session.enforcedAt ?? Date.now() },
              sealing: now.sealing || now.session.config.hardLock,
            };
            if (!saveSessionState({ prepared: armed })) throw new Error(SESSION_MESSAGES.preparationNotSaved);
          });
          if (!current()) return false;
          const armed = get().prepared!;
          if (!saveSessionState({ active: armed.session, prepared: null, join: null })) return false;
          if (armed.inviteId !== undefined) {
            const { useFocusInvites } = await import("./focusInvites");
            const now = get().active;
            if (!now || now.id !== id || now.ownerUserId !== currentOwnerUserId()) return false;
            useFocusInvites.getState().complete(armed.inviteId);
          }
          void blocking.projectCurrentSession().catch(() => undefined);
          return true;
        } catch (e) {
          if (current()) {
            if (!get().prepared!.sealing && saveSessionState({ prepared: null, join: null })) {
              await blocking.projectCurrentSession().catch(() => undefined);
            }
            set({ error: messageOf(e) ?? SESSION_MESSAGES.helperNotConfirmed });
          }
          return false;
        }
      } finally {
        resuming.delete(id);
      }
    },

    beginJoin(inviteId, endsAtMs) {
      get().reconcile("tick");
      const userId = currentOwnerUserId();
      const { active, prepared, join } = get();
      if (!userId || active || prepared || !Number.isFinite(endsAtMs) || !(endsAtMs > Date.now())) return null;
      if (join) return join.inviteId === inviteId && join.ownerUserId === userId ? join : null;
      const reservation: JoinReservation = { id: newUuid(), inviteId, ownerUserId: userId, endsAtMs };
      return saveSessionState({ join: reservation }) ? reservation : null;
    },

    cancelJoin(id) {
      if (get().join?.id === id) saveSessionState({ join: null });
    },

    finish(id, completed, at = Date.now()) {
      const s = get().active;
      if (!s || s.id !== id || !Number.isFinite(at)) return;
      const start = s.enforcedAt ?? s.startedAt;
      const endedAt = Math.max(start, completed ? s.endsAtMs : Math.min(at, s.endsAtMs));
      let paused = s.pausedMs ?? 0;
      if (s.breakStartedAt !== undefined && s.breakStartedAt !== null) {
        paused += Math.max(0, Math.min(endedAt, s.breakUntilMs ?? endedAt) - s.breakStartedAt);
      }
      const measured = typeof s.plannedSeconds === "number";
      const planned = measured ? s.plannedSeconds! : Math.floor(s.config.totalMin * 60);
      const actual = Math.max(0, Math.min(planned, Math.floor((endedAt - start - paused) / 1000)));
      const record: FinishedSession = {
        id,
        ownerUserId: s.ownerUserId,
        startedAt: start,
        endedAt,
        sourceDeviceId: s.sourceDeviceId,
        clientEventId: s.clientEventId,
        plannedMin: planned / 60,
        actualMin: actual / 60,
        plannedSeconds: planned,
        actualSeconds: actual,
        completed,
        hardLock: s.config.hardLock === true,
        provenance: measured ? "measured" : "legacy",
      };
      if (!saveSessionState({ active: null, pending: [...withoutPending(id), record] })) return;
      void import("./focusInvites").then((m) => m.endSessionInvites(id)).catch(() => undefined);
      get().replay();
    },

    replay() {
      try {
        for (const record of [...get().pending]) {
          if (record.ownerUserId && record.ownerUserId !== currentOwnerUserId()) continue;
          if (!seenInHistory.has(record.id)) {
            useInsights.getState().record(record as unknown as HistoryRecord);
            if (!historyHolds(record)) return;
            seenInHistory.add(record.id);
          }
          if (record.ownerUserId && record.provenance === "measured") {
            if (enqueuing.has(record.id)) continue;
            enqueuing.add(record.id);
            void enqueueFocusEvent(record)
              .then(
                () => {
                  saveSessionState({ pending: withoutPending(record.id) });
                },
                () => set({ error: SESSION_MESSAGES.enqueueWaiting }),
              )
              .finally(() => enqueuing.delete(record.id));
          } else if (!saveSessionState({ pending: withoutPending(record.id) })) {
            return;
          }
        }
      } catch {
        set({ error: SESSION_MESSAGES.storageWaiting });
      }
    },

    stop() {
      const s = get().active;
      if (s) get().finish(s.id, Date.now() >= s.endsAtMs);
    },

    addTime(minutes) {
      const s = get().active;
      if (!s || s.origin === "invite" || !Number.isFinite(minutes) || !(minutes > 0)) return;
      const cap = s.startedAt + (s.config.hardLock ? HARD_LOCK_MAX_MS : SESSION_MAX_MS);
      const added = Math.max(0, Math.min(Math.floor(minutes * 60), Math.floor((cap - s.endsAtMs) / 1000)));
      if (added <= 0) return;
      saveSessionState({
        active: {
          ...s,
          endsAtMs: s.endsAtMs + added * 1000,
          plannedSeconds: (s.plannedSeconds ?? Math.floor(s.config.totalMin * 60)) + added,
          config: { ...s.config, totalMin: s.config.totalMin + added / 60 },
        },
      });
    },

    addBlocked({ apps = [], sites = [] }) {
      const s = get().active;
      if (!s) return;
      const current = targetsOf(s.config).apps;
      const oldDomains = s.config.domains ?? [];
      const newApps: typeof apps = [];
      for (const a of apps) {
        if (a.bundleId && !current.includes(a.bundleId) && !isOwnAppId(a.bundleId) && !newApps.some((x) => x.bundleId === a.bundleId)) {
          newApps.push(a);
        }
      }
      const newSites: typeof sites = [];
      for (const site of sites) {
        if (site.domain && !oldDomains.includes(site.domain) && !newSites.some((x) => x.domain === site.domain)) newSites.push(site);
      }
      if (newApps.length === 0 && newSites.length === 0) return;
      const bundleIds = [...current, ...newApps.map((a) => a.bundleId)];
      const domains = [...oldDomains, ...newSites.map((x) => x.domain)];
      saveSessionState({
        active: {
          ...s,
          config: {
            ...s.config,
            apps: [...s.config.apps, ...newApps.map((a) => a.chip), ...newSites.map((x) => x.chip)],
            bundleIds,
            domains,
            blockedCount: bundleIds.length + domains.length,
          },
        },
      });
    },

    startBreak(seconds) {
      const s = get().active;
      const now = Date.now();
      if (!s || s.breakStartedAt !== undefined || !s.config.breaksOn || now >= s.endsAtMs) return;
      if (!Number.isFinite(seconds) || !(seconds > 0)) return;
      const focused = (now - s.startedAt - (s.pausedMs ?? 0)) / 1000;
      if (focused < (s.nextBreakAtSeconds ?? breakEverySeconds(s.config))) return;
      // A break extends the end, so it may not carry the session past the longest it may last: as
      // stored (24 hours) or, for a hard lock, sealed (12 hours).
      const cap = s.startedAt + (s.config.hardLock ? HARD_LOCK_MAX_MS : SESSION_MAX_MS) - s.endsAtMs;
      const length = Math.min(seconds * 1000, s.endsAtMs - now, breakLengthMs(s.config), BREAK_MAX_MS, cap);
      if (!(length > 0)) return;
      saveSessionState({
        active: { ...s, breakStartedAt: now, breakUntilMs: now + length, breakDeadlineExtended: true, endsAtMs: s.endsAtMs + length },
      });
    },

    endBreak() {
      const s = get().active;
      if (!s || s.breakStartedAt === undefined || s.breakUntilMs === undefined) return;
      const now = Date.now();
      const until = Math.min(now, s.breakUntilMs);
      const taken = Math.max(0, until - s.breakStartedAt);
      const pausedMs = (s.pausedMs ?? 0) + taken;
      const endsAtMs = s.breakDeadlineExtended
        ? s.endsAtMs - Math.max(0, s.breakUntilMs - s.breakStartedAt - taken)
        : s.endsAtMs + taken;
      const { breakStartedAt: _a, breakUntilMs: _b, breakDeadlineExtended: _c, ...rest } = s;
      saveSessionState({
        active: {
          ...rest,
          pausedMs,
          endsAtMs,
          nextBreakAtSeconds: Math.max(0, (until - s.startedAt - pausedMs) / 1000) + breakEverySeconds(s.config),
        },
      });
    },

    reconcile(kind = "boot") {
      get().replay();
      if (kind === "boot" && get().join && !get().prepared) saveSessionState({ join: null });
      if (get().prepared) void get().resumePrepared();
      const now = Date.now();
      const running = get().active;
      if (running?.breakUntilMs !== undefined && (kind === "boot" || now >= running.breakUntilMs)) get().endBreak();
      const s = get().active;
      if (s && s.endsAtMs <= now) {
        get().finish(s.id, true, s.endsAtMs);
        // Seen running out, not found ended at start-up: its result stays on screen.
        if (kind === "tick" && get().active === null) set({ lastCompleted: s });
      }
      const join = get().join;
      if (join && join.endsAtMs <= now) saveSessionState({ join: null });
    },

    reset() {
      seenInHistory.clear();
      set({ lastCompleted: null });
      // The account switch empties the session even when storage refuses the write: the next
      // account must not run on the previous one's session, and a later save would store it again.
      if (!saveSessionState(emptySessionState())) set({ ...emptySessionState(), error: null });
    },
  };
});

// ---- the cloud history ----

const iso = (ms: number) => new Date(ms).toISOString();

export function toFocusEventV2(record: FinishedSession): FocusEventV2 | undefined {
  if (!record.ownerUserId || record.provenance !== "measured") return undefined;
  if (typeof record.actualSeconds !== "number" || typeof record.plannedSeconds !== "number") return undefined;
  if (!record.sourceDeviceId || !record.clientEventId) throw new Error(SESSION_MESSAGES.identityMissing);
  return {
    clientEventId: record.clientEventId,
    deviceId: record.sourceDeviceId,
    platform: "macos",
    name: "Focus",
    startedAt: iso(record.startedAt),
    endedAt: iso(record.endedAt),
    plannedSeconds: record.plannedSeconds,
    actualSeconds: record.actualSeconds,
    completed: record.completed,
    hardLock: record.hardLock === true,
    emergencyUsed: false,
  };
}

export async function enqueueFocusEvent(record: FinishedSession): Promise<void> {
  const event = toFocusEventV2(record);
  if (!event) return;
  await invokeCommand("focus_event_enqueue_v2", { ownerUserId: record.ownerUserId, event });
}

export async function flushFocusEvents(): Promise<void> {
  // Outside the desktop program there is no outbox to flush.
  if (!inNativeShell || flushing) return;
  const now = Date.now();
  if (lastFlushStart !== 0 && now - lastFlushStart < FLUSH_INTERVAL_MS) return;
  lastFlushStart = now;
  flushing = true;
  try {
    await invokeCommand("focus_events_flush_v2");
  } catch (e) {
    console.warn("[focus-history] durable queue retained", errorText(e));
  } finally {
    flushing = false;
  }
}

registerAccountReset("focusSession", () => useFocusSession.getState().reset());
