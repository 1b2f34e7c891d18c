// The onboarding steps, their order, the progress bar's share of them, and the motion of each: the
// transition a step plays when it is left and where the mascot stands while it is current.
import type { MascotPose, StepTransition } from "../../ui/entry/kit";
import { UNIVERSITY_PROFILES } from "../../model/constants";

export const ONBOARDING_STEPS = [
  "intro",
  "name",
  "age",
  "profile",
  "university",
  "screentime",
  "shock",
  "calc",
  "analysis",
  "plan",
  "commit",
  "account",
  "permissions",
] as const;

export type OnboardingStep = (typeof ONBOARDING_STEPS)[number];

// The university step is asked only of students at a university (and so not before a profile is chosen).
export function onboardingStepsFor(profile: string | null | undefined): OnboardingStep[] {
  const withUniversity = typeof profile === "string" && UNIVERSITY_PROFILES.includes(profile);
  return ONBOARDING_STEPS.filter((s) => s !== "university" || withUniversity);
}

export const PROGRESS_STEPS: readonly OnboardingStep[] = Object.freeze([
  "name",
  "age",
  "profile",
  "university",
  "screentime",
  "calc",
  "plan",
  "commit",
  "account",
]);

// The bar's fill for a step, or null for the steps that hide it. On the profile step the university
// step is not counted yet: whether it comes is what the step asks.
export function stepProgress(step: OnboardingStep, flow: readonly OnboardingStep[]): number | null {
  if (!PROGRESS_STEPS.includes(step)) return null;
  let counted = PROGRESS_STEPS.filter((s) => flow.includes(s));
  if (step === "profile") counted = counted.filter((s) => s !== "university");
  const at = counted.indexOf(step);
  return at < 0 ? null : (at + 1) / counted.length;
}

export type TransitionKind = "curtain" | "slideLeft" | "fadeScale" | "slideUp" | "crossfade" | "scaleUp";

export interface OnboardingTransition extends StepTransition {
  kind: TransitionKind;
  // The entering step waits this long before it fades in.
  enterDelayMs: number;
}

const SHAPES: Record<TransitionKind, { enter: string; exit: string; enterDelayMs: number }> = {
  curtain: { enter: "none", exit: "none", enterDelayMs: 240 },
  slideLeft: { enter: "translateX(112%)", exit: "translateX(-46%)", enterDelayMs: 0 },
  fadeScale: { enter: "scale(1.08)", exit: "scale(0.94)", enterDelayMs: 0 },
  slideUp: { enter: "translateY(92px)", exit: "translateY(-58px)", enterDelayMs: 0 },
  crossfade: { enter: "scale(1.03)", exit: "scale(0.985)", enterDelayMs: 0 },
  scaleUp: { enter: "scale(0.9)", exit: "scale(1.06)", enterDelayMs: 0 },
};

function transition(kind: TransitionKind, durationMs: number): OnboardingTransition {
  return { kind, durationMs, ...SHAPES[kind] };
}

// The transition played when a step is left (both the leaving and the entering step use it).
export const STEP_TRANSITIONS: Readonly<Record<OnboardingStep, OnboardingTransition>> = Object.freeze({
  intro: transition("curtain", 780),
  name: transition("slideLeft", 600),
  age: transition("fadeScale", 560),
  profile: transition("slideUp", 600),
  university: transition("slideLeft", 600),
  screentime: transition("crossfade", 480),
  shock: transition("scaleUp", 600),
  calc: transition("slideUp", 600),
  analysis: transition("crossfade", 480),
  plan: transition("slideLeft", 600),
  commit: transition("slideUp", 600),
  account: transition("slideLeft", 600),
  permissions: transition("crossfade", 480),
});

// Under reduced motion every transition is a short fade.
export const REDUCED_TRANSITION: OnboardingTransition = Object.freeze({
  kind: "crossfade",
  durationMs: 120,
  enter: "none",
  exit: "none",
  enterDelayMs: 0,
});

export interface StepPose {
  // null: the mascot is hidden.
  pose: MascotPose | null;
  raised: boolean;
  glow: boolean;
}

export const STEP_POSES: Readonly<Record<OnboardingStep, StepPose>> = Object.freeze({
  intro: { pose: "open", raised: false, glow: false },
  name: { pose: "gesture", raised: true, glow: true },
  age: { pose: "clasped", raised: true, glow: true },
  profile: { pose: "open", raised: true, glow: true },
  university: { pose: "clasped", raised: true, glow: true },
  screentime: { pose: "clasped", raised: true, glow: true },
  shock: { pose: null, raised: false, glow: false },
  calc: { pose: "open", raised: true, glow: true },
  analysis: { pose: "clasped", raised: true, glow: true },
  plan: { pose: "open", raised: true, glow: true },
  commit: { pose: "clasped", raised: true, glow: true },
  account: { pose: "gesture", raised: true, glow: true },
  permissions: { pose: "open", raised: true, glow: true },
});

export const MASCOT_RAISED_BOTTOM = 466;
export const MASCOT_LOW_BOTTOM = 112;

export const STAGE_WIDTH = 1120;
export const STAGE_HEIGHT = 716;

// The stage keeps its proportions and fills as much of the window as it can.
export function stageScale(width: number, height: number): number {
  const s = Math.min(width / STAGE_WIDTH, height / STAGE_HEIGHT);
  return Number.isFinite(s) && s > 0 ? s : 1;
}

// Every timing of the steps, in milliseconds.
export const TIMING = Object.freeze({
  fieldFocus: 120,
  shake: 460,
  nameDelay: 260,
  nameCharMs: 34,
  ageGreetingDelay: 420,
  ageGreetingCharMs: 48,
  ageLine2Pause: 320,
  ageLine2CharMs: 34,
  ageLine3Pause: 240,
  ageLine3CharMs: 42,
  ageInputPause: 300,
  profileFirstPill: 170,
  profilePillStep: 75,
  profileAdvance: 430,
  shockTitle: 1_100,
  shockBar: 5_000,
  shockAdvance: 5_200,
  calcLine1Start: 758,
  calcLine1CharMs: 58,
  calcLine2Base: 700,
  calcLine2Pause: 380,
  calcLine2CharMs: 46,
  calcResultPause: 460,
  calcCounterStep: 40,
  analysisTick: 40,
  analysisP2: 900,
  analysisP3: 1_800,
  analysisDone: 2_600,
  planCardStep: 120,
  commitAdvance: 340,
  accountFocus: 420,
});

export type ShockKeys = { title: string; sub: string };

export function shockTexts(hours: number): ShockKeys {
  const title =
    hours >= 6 ? "onb.shock.title_lot" : hours >= 4 ? "onb.shock.title_adds_up" : hours >= 2 ? "onb.shock.title_fast" : "onb.shock.title_every_hour";
  return { title, sub: hours >= 4 ? "onb.shock.sub_cost" : "onb.shock.sub_total" };
}

// 4380 → "4 380", the groups of three digits kept apart by a narrow no-break space.
export function groupDigits(n: number): string {
  return String(Math.trunc(n)).replace(/\B(?=(\d{3})+(?!\d))/g, "\u202f");
}

// The calculation step's schedule for its two typed lines and the result, from the step's opening.
export function calcSchedule(line1: string, line2: string): { line2Start: number; resultAt: number } {
  const line2Start = TIMING.calcLine2Base + TIMING.calcLine1CharMs * line1.length + TIMING.calcLine2Pause;
  return { line2Start, resultAt: line2Start + TIMING.calcLine2CharMs + TIMING.calcLine2CharMs * line2.length + TIMING.calcResultPause };
}

// The analysis step at `elapsed` ms: its status text and the bar's percentage.
export function analysisState(elapsed: number): { key: string; percent: number } {
  const key = elapsed < TIMING.analysisP2 ? "onb.analysis.p1" : elapsed < TIMING.analysisP3 ? "onb.analysis.p2" : "onb.analysis.p3";
  return { key, percent: Math.min(100, Math.round((elapsed / TIMING.analysisDone) * 100)) };
}

// The screen-time tank: the share of its height filled for h hours, and the hours a pointer at
// `fromBottom` px up a tank `height` px tall stands for.
export function tankFillPercent(hours: number): number {
  return Math.round(11 + (hours / 12) * 72);
}

export function hoursAt(fromBottom: number, height: number): number {
  if (!(height > 0)) return 0;
  return Math.min(12, Math.max(0, Math.round((fromBottom / height) * 12)));
}
