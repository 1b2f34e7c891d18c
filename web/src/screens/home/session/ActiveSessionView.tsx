// The manual session while it runs: the ring timer, breaks, added time and targets, the early end
// and, for a hard lock, the notice that nothing here ends it. Every figure comes from the stored
// session at the current instant (viewState.ts); the store alone changes the session.
import { useCallback, useEffect, useState } from "react";
import { targetsOf } from "../../../model/targets";
import { useFocusSession, type SessionConfig } from "../../../stores/focusSession";
import { useWeekSummary } from "../../../stores/insights";
import { ChipStack } from "../../../targets/ChipStack";
import { SuggestFeatureButton } from "../../../ui/feedback/SuggestFeatureButton";
import { SoundMiniPlayer } from "../../../ui/sounds/SoundMiniPlayer";
import { AddToSessionDialog } from "./AddToSessionDialog";
import { SessionDialog, Padlock, primaryButton, RED, RingTimer, secondaryButton } from "./parts";
import { useTimedMessage } from "../../../ui/useTimedMessage";
import { SessionCompleteView } from "./SessionCompleteView";
import {
  breakSecondsFor,
  clockText,
  countdownText,
  elapsedText,
  remainingText,
  sessionViewState,
} from "./viewState";

export const TOAST_MS = 3_200;
export const HARD_NOTICE_MS = 5_200;
export const ADD_TIME_CHOICES: ReadonlyArray<{ label: string; minutes: number }> = [
  { label: "+5 min", minutes: 5 },
  { label: "+15 min", minutes: 15 },
  { label: "+30 min", minutes: 30 },
  { label: "+1 h", minutes: 60 },
];

export function addedTimeText(minutes: number): string {
  return minutes === 60 ? "+1 hour added" : `+${minutes} minutes added`;
}

export function addedTargetsText(n: number): string {
  return n === 1 ? "1 more thing blocked" : `${n} more things blocked`;
}

export interface ActiveSessionViewProps {
  config: SessionConfig;
  sessionId: string;
  start: number;
  end?: number;
  onExit: () => void;
}

function useClock(): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const refresh = () => setNow(Date.now());
    refresh();
    const timer = setInterval(refresh, 1_000);
    window.addEventListener("focus", refresh);
    return () => {
      clearInterval(timer);
      window.removeEventListener("focus", refresh);
    };
  }, []);
  return now;
}

export function ActiveSessionView({ config, sessionId, end: endProp, onExit }: ActiveSessionViewProps) {
  const now = useClock();
  // Once the store has finished a session that ran out, its kept result stands in for it.
  const session = useFocusSession((s) =>
    s.active?.id === sessionId ? s.active : s.lastCompleted?.id === sessionId ? s.lastCompleted : null,
  );
  // The store may finish the session a moment before this view's clock reaches its end.
  const finished = useFocusSession((s) => s.active?.id !== sessionId && s.lastCompleted?.id === sessionId);
  const view = sessionViewState(session, config, endProp, finished && session ? Math.max(now, session.endsAtMs) : now);
  const hard = config.hardLock === true;
  const completed = view.phase === "completed";
  const streak = useWeekSummary().dayStreak;

  const [menuOpen, setMenuOpen] = useState(false);
  const [addOpen, setAddOpen] = useState(false);
  const [confirmOpen, setConfirmOpen] = useState(false);
  const [notice, showNotice, hideNotice] = useTimedMessage(HARD_NOTICE_MS);
  const [toast, showToast] = useTimedMessage(TOAST_MS);

  const exit = useCallback(() => {
    const at = Date.now();
    useFocusSession.getState().finish(sessionId, at >= view.end);
    onExit();
  }, [sessionId, view.end, onExit]);

  // Escape closes what is open first; only then does it ask to leave (or say that it cannot).
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented) return;
      if (menuOpen) setMenuOpen(false);
      else if (addOpen) setAddOpen(false);
      else if (confirmOpen) setConfirmOpen(false);
      else if (completed) return;
      else if (hard) showNotice("open");
      else setConfirmOpen(true);
      e.preventDefault();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [menuOpen, addOpen, confirmOpen, completed, hard, showNotice]);

  // A hard lock that still runs asks before the page is closed or reloaded.
  useEffect(() => {
    if (!hard || completed) return;
    const onBeforeUnload = (e: BeforeUnloadEvent) => {
      e.preventDefault();
      e.returnValue = "";
    };
    window.addEventListener("beforeunload", onBeforeUnload);
    return () => window.removeEventListener("beforeunload", onBeforeUnload);
  }, [hard, completed]);

  if (completed) {
    const targets = targetsOf(config);
    return (
      <SessionCompleteView
        minutes={Math.round(view.total / 60)}
        name={config.name || "Focus"}
        blocked={targets.apps.length + targets.domains.length}
        streak={streak}
        onHome={exit}
      />
    );
  }

  const endsAt = clockText(view.end);
  const nextBreak = `Next break in ${countdownText(view.secondsToNextBreak)}`;

  function takeBreak() {
    if (!view.breakAvailable) {
      showToast(nextBreak);
      return;
    }
    useFocusSession.getState().startBreak(breakSecondsFor(view));
  }

  function addTime(minutes: number) {
    useFocusSession.getState().addTime(minutes);
    setMenuOpen(false);
    // Said even when the longest a session may last leaves nothing to add.
    showToast(addedTimeText(minutes));
  }

  return (
    <section aria-label="Focus session" className="kl-session relative flex flex-col items-center gap-5">
      <SuggestFeatureButton />
      {hard && (
        <button
          type="button"
          title="Hard lock-in is on"
          className="inline-flex items-center gap-2 rounded-full bg-white px-4 py-1.5 text-sm font-semibold shadow-sm"
          onClick={() => showNotice("open")}
        >
          <Padlock size={14} />
          {`Locked in. No way out until ${endsAt}.`}
        </button>
      )}

      {view.phase === "break" ? (
        <div className="flex flex-col items-center gap-4" data-testid="break-phase">
          <h2 className="text-xl font-semibold">On a break</h2>
          <span className="text-6xl font-semibold tabular-nums" data-testid="break-countdown">
            {countdownText(view.breakRemaining)}
          </span>
          <p className="text-sm opacity-70">Blocking is paused. Focus resumes when the break ends.</p>
          <p className="text-sm font-semibold" data-testid="focus-held">{`Focus time held at ${remainingText(view.remaining)}`}</p>
          <button type="button" className={primaryButton} onClick={() => useFocusSession.getState().endBreak()}>
            Resume focus
          </button>
        </div>
      ) : (
        <div className="flex flex-col items-center gap-4" data-testid="running-phase">
          <h2 className="flex items-center gap-2 text-lg font-semibold">
            <span aria-hidden="true" className="h-2 w-2 animate-pulse rounded-full bg-[#A42B1B]" />
            {config.name || "Deep Work"}
          </h2>
          <RingTimer progress={view.progress}>
            <span className="text-5xl font-semibold tabular-nums" data-testid="session-remaining">
              {remainingText(view.remaining)}
            </span>
            <span className="text-sm opacity-70">remaining</span>
          </RingTimer>
          <p className="flex gap-3 text-sm opacity-70">
            <span>{`Elapsed ${elapsedText(view.elapsed)}`}</span>
            <span>{`ends at ${endsAt}`}</span>
          </p>
          <ChipStack chips={config.apps.slice(0, 5)} />
          <div className="relative flex flex-wrap items-center justify-center gap-2">
            {hard && (
              <span className="inline-flex items-center gap-1.5 rounded-full bg-white px-3 py-1 text-sm font-semibold">
                <Padlock size={13} />
                Hard lock-in
              </span>
            )}
            {config.breaksOn && (
              <button
                type="button"
                className={secondaryButton}
                title={view.breakAvailable ? "Take your break" : nextBreak}
                aria-disabled={!view.breakAvailable}
                style={view.breakAvailable ? undefined : { opacity: 0.5 }}
                onClick={takeBreak}
              >
                Take a break
              </button>
            )}
            {session?.origin !== "invite" && (
              <div className="relative">
                <button
                  type="button"
                  className={secondaryButton}
                  aria-haspopup="menu"
                  aria-expanded={menuOpen}
                  onClick={() => setMenuOpen((v) => !v)}
                >
                  Add time
                </button>
                {menuOpen && (
                  <div role="menu" aria-label="Add time" className="absolute left-0 top-full z-10 mt-2 flex flex-col rounded-2xl bg-white p-1 shadow-lg">
                    {ADD_TIME_CHOICES.map((c) => (
                      <button
                        key={c.minutes}
                        type="button"
                        role="menuitem"
                        className="rounded-xl px-4 py-2 text-left text-sm hover:bg-neutral-100"
                        onClick={() => addTime(c.minutes)}
                      >
                        {c.label}
                      </button>
                    ))}
                  </div>
                )}
              </div>
            )}
            <button type="button" className={secondaryButton} onClick={() => setAddOpen(true)}>
              Add apps &amp; sites
            </button>
            {!hard && (
              <button type="button" className={secondaryButton} onClick={() => setConfirmOpen(true)}>
                End session
              </button>
            )}
          </div>
        </div>
      )}

      <div className="w-full max-w-[420px]">
        <SoundMiniPlayer />
      </div>
      {toast ? (
        <p role="status" className="rounded-full bg-neutral-900 px-4 py-2 text-sm text-white">
          {toast}
        </p>
      ) : config.breaksOn && view.phase === "running" ? (
        <p className="text-sm opacity-70" data-testid="break-hint" data-next-break="">
          {view.breakAvailable ? "Break available now" : nextBreak}
        </p>
      ) : null}

      <AddToSessionDialog open={addOpen} onClose={() => setAddOpen(false)} onAdded={(n) => showToast(addedTargetsText(n))} />

      {confirmOpen && (
        <SessionDialog label="End focus early?" onBackdrop={() => setConfirmOpen(false)} onEscape={() => setConfirmOpen(false)}>
          <h2 className="text-lg font-semibold">End focus early?</h2>
          <p className="text-sm opacity-70">Your streak stays. You can start another session whenever you are ready.</p>
          <div className="flex justify-end gap-2">
            <button type="button" className={secondaryButton} onClick={() => setConfirmOpen(false)}>
              Keep focusing
            </button>
            <button
              type="button"
              className={primaryButton}
              onClick={() => {
                setConfirmOpen(false);
                exit();
              }}
            >
              End session
            </button>
          </div>
        </SessionDialog>
      )}

      {notice && (
        <SessionDialog label="Hard lock-in is on" onBackdrop={hideNotice} onEscape={hideNotice}>
          <h2 className="flex items-center gap-2 text-lg font-semibold">
            <Padlock size={16} color={RED} />
            Hard lock-in is on
          </h2>
          <p className="text-sm opacity-70">{`Your block holds until ${endsAt}. Nothing in here can end it early — that is the point.`}</p>
          <div className="flex justify-end">
            <button type="button" className={primaryButton} onClick={hideNotice}>
              Stay focused
            </button>
          </div>
        </SessionDialog>
      )}
    </section>
  );
}
