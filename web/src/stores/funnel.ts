// The record of one onboarding's step changes (which steps were entered, when they were left), kept
// in local storage so that a restart continues it, and sent after every change until the service
// accepts it. One run per onboarding submission id; at most one send in flight.
import { inNativeShell, invokeCommand } from "../bridge/native";
import { FUNNEL_VERSION } from "../model/constants";
import { STORAGE_KEYS } from "../storage/keys";
import { readJson, writeJson } from "../storage/safeStorage";
import { webViewLocale } from "./submission";

export interface FunnelStepRecord {
  step: string;
  enteredAt: string | null;
  leftAt: string | null;
  ms: number | null;
}

export interface FunnelTrack {
  runId: string;
  startedAt: string;
  completedAt: string | null;
  lastStep: string;
  withAccount: boolean;
  screenTotal: number;
  steps: FunnelStepRecord[];
  seq: number;
  dirty: boolean;
}

export interface FunnelContext {
  runId: string | null | undefined;
  withAccount: boolean;
  screenTotal: number;
}

export const FUNNEL_STEP_LIMIT = 60;
// Thirty days: a record left open across a long pause still gets a bounded duration.
export const FUNNEL_MS_CAP = 2_592_000_000;

let run: FunnelTrack | null = null;
// Runs replaced by a newer onboarding before the service accepted their last change, oldest first.
// They are stored beside the run (field "replaced") and go out before it, so a failed send loses
// none of them.
let replaced: FunnelTrack[] = [];
const REPLACED_LIMIT = 3;
let loaded = false;
let sending = false;

const text = (v: unknown): string | null => (typeof v === "string" ? v : null);

function stepRecord(v: unknown): FunnelStepRecord | null {
  if (v === null || typeof v !== "object" || Array.isArray(v)) return null;
  const r = v as Record<string, unknown>;
  if (typeof r.step !== "string") return null;
  return {
    step: r.step,
    enteredAt: text(r.enteredAt),
    leftAt: text(r.leftAt),
    ms: typeof r.ms === "number" && Number.isFinite(r.ms) ? r.ms : null,
  };
}

// A stored run is kept when its id, start and step list have the right kinds; the rest is read
// leniently (a `seq` that is not a finite number counts as 0).
export function acceptStoredRun(value: unknown): FunnelTrack | null {
  if (value === null || typeof value !== "object" || Array.isArray(value)) return null;
  const v = value as Record<string, unknown>;
  if (typeof v.runId !== "string" || typeof v.startedAt !== "string" || !Array.isArray(v.steps)) return null;
  const steps = v.steps.map(stepRecord).filter((r): r is FunnelStepRecord => r !== null);
  return {
    runId: v.runId,
    startedAt: v.startedAt,
    completedAt: text(v.completedAt),
    lastStep: text(v.lastStep) ?? steps[steps.length - 1]?.step ?? "intro",
    withAccount: v.withAccount === true,
    screenTotal: typeof v.screenTotal === "number" && Number.isFinite(v.screenTotal) ? v.screenTotal : 0,
    steps,
    seq: typeof v.seq === "number" && Number.isFinite(v.seq) ? v.seq : 0,
    dirty: v.dirty === true,
  };
}

function loadOnce(): void {
  if (loaded) return;
  loaded = true;
  try {
    const value = readJson(STORAGE_KEYS.funnelTrack);
    run = acceptStoredRun(value);
    const older = run && Array.isArray((value as { replaced?: unknown }).replaced) ? (value as { replaced: unknown[] }).replaced : [];
    replaced = older.map(acceptStoredRun).filter((r): r is FunnelTrack => r !== null && r.dirty).slice(-REPLACED_LIMIT);
  } catch {
    run = null;
    replaced = [];
  }
}

function store(): void {
  if (run) writeJson(STORAGE_KEYS.funnelTrack, replaced.length > 0 ? { ...run, replaced } : run);
}

// Milliseconds between two instants, within 0 … 30 days; null without a start.
export function stepMs(enteredAt: string | null, leftAt: string): number | null {
  if (enteredAt === null) return null;
  const span = Date.parse(leftAt) - Date.parse(enteredAt);
  if (!Number.isFinite(span)) return null;
  return Math.min(FUNNEL_MS_CAP, Math.max(0, Math.round(span)));
}

export function funnelBody(r: FunnelTrack): Record<string, unknown> {
  const body: Record<string, unknown> = { runId: r.runId, seq: r.seq, funnelVersion: FUNNEL_VERSION };
  const locale = webViewLocale();
  if (locale !== undefined) body.locale = locale;
  body.withAccount = r.withAccount;
  body.screenTotal = r.screenTotal;
  body.startedAt = r.startedAt;
  body.completedAt = r.completedAt;
  body.lastStep = r.lastStep;
  body.steps = r.steps;
  return body;
}

// Records one step change, before the step changes; `to` is null when the flow ends. Never throws:
// the funnel must not stop onboarding.
export function trackFunnelStep(from: string, to: string | null, ctx: FunnelContext): void {
  try {
    loadOnce();
    if (!ctx.runId) return;
    const now = new Date().toISOString();
    if (!run || run.runId !== ctx.runId) {
      // Only leaving the first screen opens a run.
      if (from !== "intro" || to === null) return;
      const old = run;
      run = {
        runId: ctx.runId,
        startedAt: now,
        completedAt: null,
        lastStep: to,
        withAccount: ctx.withAccount,
        screenTotal: ctx.screenTotal,
        steps: [
          { step: "intro", enteredAt: null, leftAt: now, ms: null },
          { step: to, enteredAt: now, leftAt: null, ms: null },
        ],
        seq: 1,
        dirty: true,
      };
      // The replaced run still goes out when it has unsent changes, before the new one.
      if (old?.dirty) replaced = [...replaced.filter((r) => r.runId !== old.runId), old].slice(-REPLACED_LIMIT);
      store();
      void flushFunnelTrack();
      return;
    }
    const steps = run.steps.map((r) => ({ ...r }));
    const last = steps[steps.length - 1];
    if (last && last.leftAt === null) {
      last.leftAt = now;
      last.ms = stepMs(last.enteredAt, now);
    }
    let lastStep: string;
    let completedAt = run.completedAt;
    if (to !== null) {
      if (steps.length < FUNNEL_STEP_LIMIT) steps.push({ step: to, enteredAt: now, leftAt: null, ms: null });
      lastStep = to;
    } else {
      completedAt = now;
      lastStep = from;
    }
    run = {
      ...run,
      steps,
      lastStep,
      completedAt,
      withAccount: ctx.withAccount,
      screenTotal: ctx.screenTotal,
      seq: run.seq + 1,
      dirty: true,
    };
    store();
    void flushFunnelTrack();
  } catch (e) {
    console.warn("[funnel] a step change was not recorded:", e);
  }
}

// Sends one run; whether the service accepted it.
async function send(r: FunnelTrack): Promise<boolean> {
  if (sending || !inNativeShell || !r.dirty) return false;
  sending = true;
  const seq = r.seq;
  let accepted = false;
  try {
    accepted = (await invokeCommand<unknown>("funnel_track", { body: funnelBody(r) })) === true;
  } catch {
    accepted = false;
  } finally {
    sending = false;
  }
  if (!accepted) return false;
  if (replaced.some((o) => o.runId === r.runId && o.seq === seq)) {
    replaced = replaced.filter((o) => o.runId !== r.runId);
    store();
  } else if (run && run.runId === r.runId && run.seq === seq) {
    // A reply about an older state of the run changes nothing.
    run = { ...run, dirty: false };
    store();
  }
  return true;
}

// Sends the replaced runs, oldest first, then the run when it has changes the service has not
// accepted. A replaced run the service keeps refusing does not hold the current one back.
export async function flushFunnelTrack(): Promise<void> {
  if (sending || !inNativeShell) return;
  for (const old of [...replaced]) {
    if (!(await send(old))) break;
  }
  if (sending || !run?.dirty) return;
  const current = run;
  // A change made while the send was out goes at once.
  if ((await send(current)) && run?.dirty) await flushFunnelTrack();
}

// Called at boot and when onboarding opens: a run left unsent by an earlier start goes now.
export async function resumeFunnelTrack(): Promise<void> {
  try {
    loadOnce();
  } catch {
    return;
  }
  await flushFunnelTrack();
}

// A copy of the run in memory.
export function currentFunnelRun(): FunnelTrack | null {
  loadOnce();
  return run ? { ...run, steps: run.steps.map((r) => ({ ...r })) } : null;
}
