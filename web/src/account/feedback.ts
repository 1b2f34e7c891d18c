// The feedback board's requests, through the program's feedback commands.
import { useAuth } from "./auth";
import {
  cleanFeedbackText,
  FEEDBACK_BODY_MAX,
  FEEDBACK_TITLE_MAX,
  normalizeFeedbackItem,
  type FeedbackItem,
  type FeedbackSort,
} from "../model/feedback";
import { errorText, inNativeShell, invokeCommand, isSignedOutError } from "../bridge/native";

export type FeedbackLoadError = "auth" | "network";
export type ListResult = { ok: true; items: FeedbackItem[] } | { ok: false; error: FeedbackLoadError };
export type VoteResult = { ok: true; voteCount?: number; hasVoted?: boolean } | { ok: false };
export type MessageResult = { ok: true } | { ok: false; message: string };

const REPORT_REASON_MAX = 500;
const PAGE_ERROR_MAX = 160;

function isAuthFailure(error: unknown): boolean {
  return isSignedOutError(error) || errorText(error).includes("email_not_verified");
}

function signedIn(): boolean {
  return inNativeShell && useAuth.getState().user !== null;
}

// A failure raised in the page itself (not a refusal of the program) keeps its own message.
function pageErrorMessage(error: unknown): string | null {
  if (!(error instanceof Error)) return null;
  const text = cleanFeedbackText(error.message, PAGE_ERROR_MAX);
  return text === "" ? null : text;
}

// Sends the command; refusals of the program reach the caller as text, errors of the page as Error.
async function send<T>(command: string, args: Record<string, unknown>): Promise<T> {
  if (!inNativeShell) throw "not_authenticated";
  return invokeCommand<T>(command, args);
}

export async function listFeedback(sort: FeedbackSort): Promise<ListResult> {
  if (!signedIn()) return { ok: false, error: "auth" };
  try {
    const reply = await send<{ requests?: unknown } | null>("feedback_list", { sort });
    const list = reply && Array.isArray(reply.requests) ? reply.requests : [];
    return { ok: true, items: list.map(normalizeFeedbackItem).filter((x): x is FeedbackItem => x !== null) };
  } catch (e) {
    return { ok: false, error: isAuthFailure(e) ? "auth" : "network" };
  }
}

export async function voteFeedback(id: string): Promise<VoteResult> {
  try {
    const reply = await send<Record<string, unknown> | null>("feedback_vote", { id });
    const result: VoteResult = { ok: true };
    const count = reply?.voteCount;
    if (typeof count === "number" && Number.isFinite(count)) result.voteCount = Math.max(0, Math.floor(count));
    if (typeof reply?.hasVoted === "boolean") result.hasVoted = reply.hasVoted;
    return result;
  } catch {
    return { ok: false };
  }
}

export async function unvoteFeedback(id: string): Promise<{ ok: boolean }> {
  try {
    await send("feedback_unvote", { id });
    return { ok: true };
  } catch {
    return { ok: false };
  }
}

export async function reportFeedback(id: string, reason: string): Promise<MessageResult> {
  try {
    await send("feedback_report", { id, reason: [...reason.trim()].slice(0, REPORT_REASON_MAX).join("") });
    return { ok: true };
  } catch (e) {
    return { ok: false, message: pageErrorMessage(e) ?? "Could not report — try again." };
  }
}

export async function submitFeedback(title: string, body: string): Promise<MessageResult> {
  const t = title.trim();
  const b = body.trim();
  if ([...t].length < 3) return { ok: false, message: "Give it a title of at least 3 characters." };
  if ([...t].length > FEEDBACK_TITLE_MAX) return { ok: false, message: "That title is too long." };
  if ([...b].length > FEEDBACK_BODY_MAX) return { ok: false, message: "That description is too long." };
  try {
    await send("feedback_submit", { title: t, body: b });
    return { ok: true };
  } catch (e) {
    if (isAuthFailure(e)) return { ok: false, message: "Sign in to post an idea." };
    const page = pageErrorMessage(e);
    if (page) return { ok: false, message: page };
    if (/too fast|too many/i.test(errorText(e))) return { ok: false, message: "You're posting too fast — try again in a bit." };
    return { ok: false, message: "Could not post — try again." };
  }
}
