// Feature requests as the board shows them. Titles and bodies come from other users through the
// service: they are cleaned here and only ever rendered as plain text.

export const FEEDBACK_STATUSES = ["open", "planned", "in_progress", "done", "declined"] as const;
export type FeedbackStatus = (typeof FEEDBACK_STATUSES)[number];

export const FEEDBACK_STATUS_STYLE: Readonly<Record<FeedbackStatus, { label: string; fg: string; bg: string }>> = Object.freeze({
  open: { label: "Under review", fg: "#8a8175", bg: "#f0ece4" },
  planned: { label: "Planned", fg: "#5a7db8", bg: "#dce8f3" },
  in_progress: { label: "In progress", fg: "#8a7d3f", bg: "#f2ecd6" },
  done: { label: "Done", fg: "#3f7d5c", bg: "#ddefdc" },
  declined: { label: "Declined", fg: "#8a8175", bg: "#ece7df" },
});

export const FEEDBACK_TITLE_MAX = 120;
export const FEEDBACK_BODY_MAX = 2_000;

export interface FeedbackItem {
  id: string;
  title: string;
  body: string;
  status: FeedbackStatus;
  voteCount: number;
  hasVoted: boolean;
  isMine: boolean;
  createdAt: string;
}

// Control characters (tab and line feed kept), zero-width characters, bidirectional controls,
// invisible operators and the byte-order mark.
const INVISIBLE = /[\u0000-\u0008\u000B-\u001F\u007F-\u009F\u200B-\u200F\u202A-\u202E\u2060-\u2064\u2066-\u2069\uFEFF]/g;

export function cleanFeedbackText(value: unknown, limit: number): string {
  if (typeof value !== "string") return "";
  const text = value
    .replace(INVISIBLE, "")
    .replace(/\n{3,}/g, "\n\n")
    .replace(/[ \t]{4,}/g, "   ")
    .trim();
  const chars = [...text];
  return chars.length > limit ? chars.slice(0, limit).join("") + "…" : text;
}

export function normalizeFeedbackItem(entry: unknown): FeedbackItem | null {
  if (!entry || typeof entry !== "object" || Array.isArray(entry)) return null;
  const e = entry as Record<string, unknown>;
  if (typeof e.id !== "string" || e.id === "") return null;
  const title = cleanFeedbackText(e.title, FEEDBACK_TITLE_MAX);
  if (title === "") return null;
  const count = typeof e.voteCount === "number" && Number.isFinite(e.voteCount) ? Math.max(0, Math.floor(e.voteCount)) : 0;
  return {
    id: e.id,
    title,
    body: cleanFeedbackText(e.body, FEEDBACK_BODY_MAX),
    status: (FEEDBACK_STATUSES as readonly unknown[]).includes(e.status) ? (e.status as FeedbackStatus) : "open",
    voteCount: count,
    hasVoted: e.hasVoted === true,
    isMine: e.isMine === true,
    createdAt: typeof e.createdAt === "string" ? e.createdAt : "",
  };
}

export type FeedbackSort = "top" | "new";

// "top" orders by votes, highest first, keeping the server's order among equal counts; "new" keeps
// the server's order.
export function displayOrder(items: readonly FeedbackItem[], sort: FeedbackSort): FeedbackItem[] {
  return sort === "top" ? [...items].sort((a, b) => b.voteCount - a.voteCount) : [...items];
}
