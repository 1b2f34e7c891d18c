// The onboarding answers as the cloud service receives them, sent once when the account step is left
// and again, while they wait, each time the signed-in workspace opens.
import { useAuth } from "../account/auth";
import { errorText, inNativeShell, invokeCommand } from "../bridge/native";
import { FUNNEL_VERSION } from "../model/constants";
import { screenTimeFigures } from "../model/format";
import type { OnboardingAnswers } from "../model/records";
import { useOnboarding } from "./onboarding";

// Keys in the order the service's records list them; an absent value leaves its key out.
export interface OnboardingSubmission {
  clientSubmissionId: string;
  funnelVersion: string;
  displayName?: string;
  age?: number;
  profile?: string;
  university: string | null;
  selfReportedDailyHours: number;
  locale?: string;
  startedAt?: string;
  clientProjection: { hoursPerYear: number; yearsLost: number; reclaimDaysPerYear: number };
}

export type SubmitResult =
  | { ok: true }
  | { ok: false; reason: "age-below-minimum"; minAge: number }
  | { ok: false; reason: "offline" }
  | { ok: false; reason: "error"; message: string };

export const GENERIC_SUBMIT_ERROR = "Something went wrong.";

// The web view's language tag, or undefined when it reports none.
export function webViewLocale(): string | undefined {
  const tag = typeof navigator === "undefined" ? undefined : navigator.language;
  return typeof tag === "string" && tag !== "" ? tag : undefined;
}

export function isoWithMs(ms: number | null | undefined): string | undefined {
  if (typeof ms !== "number" || !Number.isFinite(ms)) return undefined;
  const d = new Date(ms);
  return Number.isNaN(d.getTime()) ? undefined : d.toISOString();
}

export function buildSubmission(answers: OnboardingAnswers, submissionId: string, startedAt: number | null): OnboardingSubmission {
  // Built key by key so that the JSON keeps the order above whatever is left out.
  const out: Record<string, unknown> = { clientSubmissionId: submissionId, funnelVersion: FUNNEL_VERSION };
  const name = typeof answers.displayName === "string" ? answers.displayName.trim() : "";
  if (name !== "") out.displayName = name;
  if (typeof answers.age === "number" && Number.isInteger(answers.age)) out.age = answers.age;
  if (typeof answers.profile === "string" && answers.profile !== "") out.profile = answers.profile;
  out.university = typeof answers.university === "string" ? answers.university : null;
  out.selfReportedDailyHours = answers.selfReportedDailyHours;
  const locale = webViewLocale();
  if (locale !== undefined) out.locale = locale;
  const started = isoWithMs(startedAt);
  if (started !== undefined) out.startedAt = started;
  const f = screenTimeFigures(answers.selfReportedDailyHours);
  out.clientProjection = { hoursPerYear: f.hoursPerYear, yearsLost: f.yearsLost, reclaimDaysPerYear: f.reclaimDaysPerYear };
  return out as unknown as OnboardingSubmission;
}

function outcomeOf(reply: unknown): SubmitResult {
  const r = reply !== null && typeof reply === "object" ? (reply as Record<string, unknown>) : {};
  switch (r.kind) {
    case "ok":
      return { ok: true };
    case "ageBelowMinimum":
      if (typeof r.minAge === "number" && Number.isFinite(r.minAge)) return { ok: false, reason: "age-below-minimum", minAge: r.minAge };
      break;
    case "offline":
      return { ok: false, reason: "offline" };
  }
  const message = typeof r.message === "string" && r.message !== "" ? r.message : GENERIC_SUBMIT_ERROR;
  return { ok: false, reason: "error", message };
}

export async function submitOnboarding(answers: OnboardingAnswers, submissionId: string, startedAt: number | null): Promise<SubmitResult> {
  if (!inNativeShell) return { ok: false, reason: "offline" };
  let reply: unknown;
  try {
    reply = await invokeCommand("onboarding_submit", { body: buildSubmission(answers, submissionId, startedAt) });
  } catch (e) {
    const message = errorText(e);
    return { ok: false, reason: "error", message: message !== "" ? message : GENERIC_SUBMIT_ERROR };
  }
  return outcomeOf(reply);
}

// Sends answers still waiting from an onboarding whose submission failed. Marked sent only when the
// same user is signed in and the store holds the same submission once the reply is in: another
// account may have signed in, or another onboarding begun, while it was on its way.
export async function pushPendingOnboarding(): Promise<void> {
  const user = useAuth.getState().user;
  if (!user) return;
  const s = useOnboarding.getState();
  if (!s.pendingPush || s.submitted || !s.submissionId) return;
  const id = s.submissionId;
  const result = await submitOnboarding(s.answers, id, s.startedAt);
  if (!result.ok) return;
  if (useAuth.getState().user?.id !== user.id || useOnboarding.getState().submissionId !== id) return;
  useOnboarding.getState().markSubmitted();
}
