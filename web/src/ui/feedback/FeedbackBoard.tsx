// The public board of feature requests, as a modal dialog. Every text from the service is shown as
// plain text (React escapes it; nothing here renders HTML or turns text into links).
import { useCallback, useEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent, type ReactNode } from "react";
import { Modal } from "../modal";
import {
  listFeedback,
  reportFeedback,
  submitFeedback,
  unvoteFeedback,
  voteFeedback,
  type FeedbackLoadError,
} from "../../account/feedback";
import {
  displayOrder,
  FEEDBACK_BODY_MAX,
  FEEDBACK_STATUS_STYLE,
  FEEDBACK_TITLE_MAX,
  type FeedbackItem,
  type FeedbackSort,
} from "../../model/feedback";

export const POSTED_CONFIRMATION_MS = 1_200;
const REPORT_REASON_MAX = 500;
const ACCENT = "#A42B1B";

type View = "list" | "compose";

const without = (set: ReadonlySet<string>, id: string) => {
  const next = new Set(set);
  next.delete(id);
  return next;
};

export function FeedbackBoard({ open, onClose }: { open: boolean; onClose: () => void }) {
  // Kept while the dialog is closed and opened again.
  const [sort, setSort] = useState<FeedbackSort>("top");
  const [items, setItems] = useState<FeedbackItem[]>([]);
  const [reported, setReported] = useState<ReadonlySet<string>>(new Set());
  // Reset on every close.
  const [loading, setLoading] = useState(false);
  const [loadError, setLoadError] = useState<FeedbackLoadError | null>(null);
  const [view, setView] = useState<View>("list");
  const [title, setTitle] = useState("");
  const [body, setBody] = useState("");
  const [posting, setPosting] = useState(false);
  const [postError, setPostError] = useState<string | null>(null);
  const [posted, setPosted] = useState(false);
  const [reportFor, setReportFor] = useState<string | null>(null);
  const [reason, setReason] = useState("");
  const [reporting, setReporting] = useState(false);
  const [reportError, setReportError] = useState<string | null>(null);
  const [voting, setVoting] = useState<ReadonlySet<string>>(new Set());

  // A reply whose load is no longer the latest (or arrives after closing) is dropped.
  const loadCounter = useRef(0);
  // Moves on every close, so that a post or report answering after it changes nothing.
  const openCounter = useRef(0);
  const votingNow = useRef(new Set<string>());
  const confirmTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const sortNow = useRef(sort);
  sortNow.current = sort;

  const load = useCallback(async (s: FeedbackSort) => {
    const n = ++loadCounter.current;
    setLoading(true);
    setLoadError(null);
    const r = await listFeedback(s);
    if (n !== loadCounter.current) return;
    setItems(r.ok ? r.items : []);
    setLoadError(r.ok ? null : r.error);
    setLoading(false);
  }, []);

  useEffect(() => {
    if (open) void load(sort);
  }, [open, sort, load]);

  useEffect(() => {
    if (!open) return;
    return () => {
      loadCounter.current++;
      openCounter.current++;
      if (confirmTimer.current !== null) clearTimeout(confirmTimer.current);
      confirmTimer.current = null;
      votingNow.current.clear();
      setVoting(new Set());
      setLoading(false);
      setView("list");
      setTitle("");
      setBody("");
      setPosting(false);
      setPostError(null);
      setPosted(false);
      setReportFor(null);
      setReason("");
      setReporting(false);
      setReportError(null);
    };
  }, [open]);

  const closeReport = useCallback(() => {
    setReportFor(null);
    setReason("");
    setReportError(null);
  }, []);

  // Escape goes to the board before any other handler of the page, one layer at a time.
  const escape = () => {
    if (reportFor !== null) closeReport();
    else if (view === "compose") setView("list");
    else onClose();
  };

  const vote = async (item: FeedbackItem) => {
    if (votingNow.current.has(item.id)) return;
    const wanted = !item.hasVoted;
    const change = wanted ? 1 : -1;
    votingNow.current.add(item.id);
    setVoting(new Set(votingNow.current));
    const patch = (fn: (i: FeedbackItem) => FeedbackItem) => setItems((list) => list.map((i) => (i.id === item.id ? fn(i) : i)));
    patch((i) => ({ ...i, hasVoted: wanted, voteCount: Math.max(0, i.voteCount + change) }));
    const r = wanted ? await voteFeedback(item.id) : await unvoteFeedback(item.id);
    votingNow.current.delete(item.id);
    setVoting((s) => without(s, item.id));
    if (r.ok) {
      const reply = r as { voteCount?: number; hasVoted?: boolean };
      patch((i) => ({ ...i, hasVoted: reply.hasVoted ?? wanted, voteCount: reply.voteCount ?? i.voteCount }));
    } else {
      patch((i) => ({ ...i, hasVoted: !wanted, voteCount: Math.max(0, i.voteCount - change) }));
    }
  };

  const trimmedTitle = title.trim();
  const canPost = [...trimmedTitle].length >= 3 && !posting;

  const post = async () => {
    if (!canPost) return;
    const session = openCounter.current;
    setPosting(true);
    setPostError(null);
    const r = await submitFeedback(title, body);
    if (session !== openCounter.current) return;
    setPosting(false);
    if (!r.ok) {
      setPostError(r.message);
      return;
    }
    setTitle("");
    setBody("");
    setPosted(true);
    confirmTimer.current = setTimeout(() => {
      confirmTimer.current = null;
      setPosted(false);
      setView("list");
      if (sortNow.current === "new") void load("new");
      else setSort("new");
    }, POSTED_CONFIRMATION_MS);
  };

  const sendReport = async () => {
    const id = reportFor;
    if (id === null || reporting || [...reason.trim()].length < 3) return;
    const session = openCounter.current;
    setReporting(true);
    setReportError(null);
    const r = await reportFeedback(id, reason);
    if (session !== openCounter.current) return;
    setReporting(false);
    if (!r.ok) {
      setReportError(r.message);
      return;
    }
    setReported((s) => new Set(s).add(id));
    closeReport();
  };

  if (!open) return null;

  const shown = displayOrder(items, sort);
  const openCompose = () => {
    closeReport();
    setView("compose");
  };

  // Inside the workspace's root, so the dark theme's inversion reaches it.
  return (
    <Modal onEscape={escape} onBackdrop={onClose} portal="app-root" className="z-50 bg-black/35 backdrop-blur-sm" testId="feedback-overlay">
      <div
        role="dialog"
        aria-modal="true"
        aria-label="Feature requests"
        className="flex w-full max-w-[540px] flex-col overflow-hidden rounded-3xl shadow-2xl"
        style={{ maxHeight: "86vh", background: "#f7f2ea" }}
      >
        <header className="flex items-start gap-3 px-6 pt-5 pb-3">
          {view === "compose" && (
            <button type="button" aria-label="Back" className="mt-1 rounded-full px-2 text-lg" onClick={() => setView("list")}>
              ‹
            </button>
          )}
          <div className="min-w-0 flex-1">
            <h2 className="text-xl font-bold">{view === "list" ? "Help shape Kelvane" : "Suggest a feature"}</h2>
            <p className="text-sm opacity-70">
              {view === "list" ? "Upvote the ideas you want most — or post your own." : "What would help you lock in? We read every idea."}
            </p>
          </div>
          <button type="button" aria-label="Close" className="rounded-full px-2 text-lg" onClick={onClose}>
            ×
          </button>
        </header>

        {view === "list" ? (
          <>
            <div className="flex items-center gap-2 px-6 pb-3">
              {(["top", "new"] as const).map((s) => (
                <button
                  key={s}
                  type="button"
                  aria-pressed={sort === s}
                  className={`rounded-full px-4 py-1 text-sm font-semibold ${sort === s ? "bg-neutral-900 text-white" : "bg-white text-neutral-700"}`}
                  onClick={() => setSort(s)}
                >
                  {s === "top" ? "Top" : "New"}
                </button>
              ))}
              {!loading && loadError === null && items.length > 0 && (
                <span className="ml-auto text-sm opacity-70">
                  {items.length} {items.length === 1 ? "idea" : "ideas"}
                </span>
              )}
            </div>
            <div className="flex-1 space-y-3 overflow-y-auto px-6 pb-4" data-testid="feedback-body">
              {loading ? (
                [0, 1, 2].map((i) => <div key={i} className="h-[92px] animate-pulse rounded-2xl bg-black/5" data-testid="feedback-placeholder" />)
              ) : loadError === "auth" ? (
                <Empty title="Sign in to see the board" line="Ideas and votes are tied to your account." />
              ) : loadError === "network" ? (
                <Empty title="Couldn't load the board" line="Check your connection and try again.">
                  <button type="button" className="mt-3 rounded-full bg-neutral-900 px-4 py-1 text-sm text-white" onClick={() => void load(sort)}>
                    Retry
                  </button>
                </Empty>
              ) : shown.length === 0 ? (
                <Empty title="No ideas yet" line="Be the first to post one." />
              ) : (
                shown.map((item) => (
                  <FeedbackItemCard
                    key={item.id}
                    item={item}
                    voting={voting.has(item.id)}
                    reported={reported.has(item.id)}
                    reportOpen={reportFor === item.id}
                    reason={reason}
                    reporting={reporting}
                    reportError={reportError}
                    onVote={() => void vote(item)}
                    onOpenReport={() => {
                      closeReport();
                      setReportFor(item.id);
                    }}
                    onReason={setReason}
                    onSendReport={() => void sendReport()}
                    onCancelReport={closeReport}
                  />
                ))
              )}
            </div>
            <footer className="px-6 pt-2 pb-5">
              <button
                type="button"
                disabled={loadError === "auth"}
                className="flex w-full items-center justify-center gap-2 rounded-full py-3 font-semibold text-white disabled:opacity-40"
                style={{ background: ACCENT }}
                onClick={openCompose}
              >
                <span aria-hidden="true">＋</span>Suggest a feature
              </button>
            </footer>
          </>
        ) : (
          <ComposeView
            title={title}
            body={body}
            posting={posting}
            posted={posted}
            postError={postError}
            canPost={canPost}
            trimmedLength={[...trimmedTitle].length}
            onTitle={setTitle}
            onBody={setBody}
            onPost={() => void post()}
          />
        )}
      </div>
    </Modal>
  );
}

function Empty({ title, line, children }: { title: string; line: string; children?: ReactNode }) {
  return (
    <div className="flex flex-col items-center py-10 text-center">
      <p className="font-semibold">{title}</p>
      <p className="text-sm opacity-70">{line}</p>
      {children}
    </div>
  );
}

interface ItemCardProps {
  item: FeedbackItem;
  voting: boolean;
  reported: boolean;
  reportOpen: boolean;
  reason: string;
  reporting: boolean;
  reportError: string | null;
  onVote(): void;
  onOpenReport(): void;
  onReason(v: string): void;
  onSendReport(): void;
  onCancelReport(): void;
}

function FeedbackItemCard(p: ItemCardProps) {
  const { item } = p;
  const chip = FEEDBACK_STATUS_STYLE[item.status];
  const canReport = [...p.reason.trim()].length >= 3 && !p.reporting;
  return (
    <article className="flex gap-3 rounded-2xl bg-white p-4" data-testid="feedback-item">
      <div className="min-w-0 flex-1">
        <h3 className="font-bold break-all whitespace-pre-wrap">{item.title}</h3>
        <div className="mt-1 flex items-center gap-2 text-[11px]">
          <span className="rounded-full px-2 py-0.5 font-semibold uppercase" style={{ color: chip.fg, background: chip.bg }}>
            {chip.label}
          </span>
          {item.isMine && (
            <span className="font-semibold" style={{ color: ACCENT }}>
              Your idea
            </span>
          )}
        </div>
        {item.body && <p className="mt-2 line-clamp-6 text-sm whitespace-pre-wrap opacity-80">{item.body}</p>}
        {!item.isMine &&
          (p.reported ? (
            <p className="mt-2 text-xs opacity-70">Reported — thanks, we'll take a look.</p>
          ) : p.reportOpen ? (
            <div className="mt-2 space-y-1">
              <input
                autoFocus
                maxLength={REPORT_REASON_MAX}
                placeholder="What's wrong with this idea?"
                aria-label="Reason for reporting"
                className="w-full rounded-lg border px-2 py-1 text-sm"
                value={p.reason}
                onChange={(e) => p.onReason(e.target.value)}
                onKeyDown={(e) => {
                  if (e.key === "Enter") p.onSendReport();
                }}
              />
              {p.reportError && <p className="text-xs" style={{ color: ACCENT }}>{p.reportError}</p>}
              <div className="flex gap-2">
                <button type="button" disabled={!canReport} className="rounded-full bg-neutral-900 px-3 py-0.5 text-xs text-white disabled:opacity-40" onClick={p.onSendReport}>
                  {p.reporting ? "Reporting…" : "Report"}
                </button>
                <button type="button" className="px-2 text-xs opacity-70" onClick={p.onCancelReport}>
                  Cancel
                </button>
              </div>
            </div>
          ) : (
            <button type="button" aria-label="Report this idea" className="mt-2 text-xs text-neutral-500" onClick={p.onOpenReport}>
              Report
            </button>
          ))}
      </div>
      <button
        type="button"
        // The name starts with the count the button shows.
        aria-label={`${item.voteCount}, ${item.hasVoted ? "Remove upvote" : "Upvote"}`}
        aria-pressed={item.hasVoted}
        disabled={p.voting}
        className="flex h-[60px] w-[60px] shrink-0 flex-col items-center justify-center rounded-2xl border-2 font-bold disabled:opacity-50"
        style={item.hasVoted ? { background: ACCENT, borderColor: ACCENT, color: "#fff" } : { borderColor: "#d9d2c7", color: "#3a332b" }}
        onClick={p.onVote}
      >
        <span aria-hidden="true">▲</span>
        <span data-testid="vote-count">{item.voteCount}</span>
      </button>
    </article>
  );
}

interface ComposeProps {
  title: string;
  body: string;
  posting: boolean;
  posted: boolean;
  postError: string | null;
  canPost: boolean;
  trimmedLength: number;
  onTitle(v: string): void;
  onBody(v: string): void;
  onPost(): void;
}

function ComposeView(p: ComposeProps) {
  if (p.posted) {
    return (
      <div className="flex flex-col items-center px-6 py-12 text-center" style={{ color: "#3f7d5c" }}>
        <span aria-hidden="true" className="text-3xl">✓</span>
        <p className="font-semibold">Idea posted — thanks!</p>
      </div>
    );
  }
  const helper = p.postError ?? (p.trimmedLength < 3 ? "A title of at least 3 characters." : "Looks good.");
  return (
    <div className="flex flex-col gap-3 px-6 pb-5">
      <input
        autoFocus
        maxLength={FEEDBACK_TITLE_MAX}
        placeholder="Short, descriptive title"
        aria-label="Idea title"
        className="rounded-xl border bg-white px-3 py-2"
        value={p.title}
        onChange={(e) => p.onTitle(e.target.value)}
        onKeyDown={(e: ReactKeyboardEvent) => {
          if (e.key === "Enter") p.onPost();
        }}
      />
      <textarea
        maxLength={FEEDBACK_BODY_MAX}
        rows={4}
        placeholder="Describe your idea — what would it do?"
        aria-label="Idea description"
        className="min-h-[110px] resize-y rounded-xl border bg-white px-3 py-2"
        value={p.body}
        onChange={(e) => p.onBody(e.target.value)}
      />
      <div className="flex items-center text-xs">
        <span data-testid="compose-helper" style={p.postError ? { color: ACCENT } : undefined} className={p.postError ? "" : "opacity-70"}>
          {helper}
        </span>
        <span className="ml-auto" data-testid="title-counter" style={p.trimmedLength > 105 ? { color: ACCENT } : undefined}>
          {p.trimmedLength}/{FEEDBACK_TITLE_MAX}
        </span>
      </div>
      <button
        type="button"
        disabled={!p.canPost}
        className="rounded-full py-3 font-semibold text-white disabled:opacity-40"
        style={{ background: ACCENT }}
        onClick={p.onPost}
      >
        {p.posting ? "Posting…" : "Post idea"}
      </button>
    </div>
  );
}
