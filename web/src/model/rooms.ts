// The arithmetic behind the invitation overlay and the study room: how long an invitation has left,
// how the shared timer reads, and which finished room session becomes a history record.
import { pad } from "./dates";
import type { HistoryRecord } from "./records";

export interface InviteTimeParts {
  value: string;
  unit: "minute" | "minutes" | "hour" | "hours";
}

// Rounded to the nearest minute, so 59.5 minutes read as "1 hour" rather than "59 minutes".
export function inviteTimeParts(remainingSeconds: number): InviteTimeParts {
  const m = Math.max(1, Math.round(remainingSeconds / 60) || 0);
  if (m < 60) return { value: String(m), unit: m === 1 ? "minute" : "minutes" };
  const h = Math.floor(m / 60);
  const r = m % 60;
  if (r === 0) return { value: String(h), unit: h === 1 ? "hour" : "hours" };
  return { value: `${h}:${pad(r)}`, unit: "hours" };
}

// Rounded up: a hard lock never promises fewer minutes than it will hold.
export function inviteMinutesText(remainingSeconds: number): string {
  return `${Math.max(1, Math.ceil(remainingSeconds / 60) || 0)} min`;
}

export function sharedTimerText(endsAt: string | null | undefined, now: number): string {
  const end = typeof endsAt === "string" ? Date.parse(endsAt) : NaN;
  if (!Number.isFinite(end)) return "Syncing timer";
  const s = Math.max(0, Math.ceil((end - now) / 1000));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  return `${h > 0 ? `${h}:` : ""}${pad(m)}:${pad(s % 60)}`;
}

export interface CompletedRoomSession {
  id: string;
  startedAtMs: number;
  endsAtMs: number;
  endedAtMs: number;
}

export interface RoomHistorySource {
  accountId: string | null;
  completedSession?: CompletedRoomSession | null;
}

// Only a finished session of this user's own view, with a timeline that holds together, is
// history; anything else (another account's view, a clock from the future) is left out.
export function roomHistoryRecord(view: RoomHistorySource | null | undefined, userId: string | null, now: number = Date.now()): HistoryRecord | null {
  if (!userId || !view || view.accountId !== userId) return null;
  const done = view.completedSession;
  if (!done || typeof done.id !== "string" || done.id === "") return null;
  const { startedAtMs: start, endsAtMs: end, endedAtMs: ended } = done;
  if (![start, end, ended].every((t) => typeof t === "number" && Number.isFinite(t))) return null;
  if (!(start > 0) || !(end > start) || !(start <= ended && ended <= end) || ended > now) return null;
  return {
    id: `room.${userId}.${done.id}`,
    startedAt: start,
    endedAt: ended,
    plannedMin: (end - start) / 60_000,
    actualMin: (ended - start) / 60_000,
    completed: ended === end,
  };
}
