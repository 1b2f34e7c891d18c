// E-mail verification and password reset: normalised replies and the error classes the entry and
// onboarding screens show.
import { errorText, isNetworkError, isSignedOutError } from "../bridge/native";
import type { DictionaryKey } from "../dictionary";
import { requestPasswordReset, requestVerificationEmail, submitVerificationCode } from "./auth";

export const RESEND_COOLDOWN_MS = 60_000;

export interface VerifyReply {
  alreadyVerified: boolean;
  email: string | null;
  expiresInMinutes: number | null;
}

export type VerifyErrorKind = "invalid" | "exhausted" | "throttled" | "network" | "signed-out" | "generic";

export const VERIFY_ERROR_KEYS: Readonly<Record<VerifyErrorKind, DictionaryKey>> = {
  network: "verify.err_network",
  "signed-out": "verify.err_signed_out",
  exhausted: "verify.err_exhausted",
  invalid: "verify.err_invalid",
  throttled: "verify.err_throttled",
  generic: "verify.err_generic",
};

function toVerifyReply(reply: unknown): VerifyReply {
  const r = (reply && typeof reply === "object" ? reply : {}) as Record<string, unknown>;
  return {
    alreadyVerified: r.alreadyVerified === true,
    email: typeof r.email === "string" ? r.email : null,
    expiresInMinutes: typeof r.expiresInMinutes === "number" ? r.expiresInMinutes : null,
  };
}

export async function requestVerifyCode(): Promise<VerifyReply> {
  return toVerifyReply(await requestVerificationEmail());
}

export async function verifyCode(code: string): Promise<VerifyReply> {
  return toVerifyReply(await submitVerificationCode(code.trim()));
}

export async function sendPasswordReset(email: string): Promise<void> {
  await requestPasswordReset(email.trim().toLowerCase());
}

// First match wins: "too many attempts" is checked before "incorrect or expired".
export function classifyVerifyError(error: unknown): VerifyErrorKind {
  if (isNetworkError(error)) return "network";
  if (isSignedOutError(error)) return "signed-out";
  const message = errorText(error).toLowerCase();
  if (message.includes("too many attempts")) return "exhausted";
  if (message.includes("incorrect or expired")) return "invalid";
  if (message.includes("too many requests")) return "throttled";
  return "generic";
}
