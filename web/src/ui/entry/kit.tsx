// The look, widgets and motion helpers shared by the sign-in screens, the onboarding steps and the
// onboarding permission step.
import { useEffect, useRef, useState, useSyncExternalStore, type CSSProperties, type ReactNode } from "react";
import { currentLanguage, subscribeLanguage, type LanguageId } from "../../dictionary";

export const ONBOARDING_PALETTE = Object.freeze({
  ink: "#1a1714",
  accent: "#c8402f",
  accentHover: "#b6331f",
  accentDeep: "#a72c1c",
  accentLight: "#e5563f",
  muted: "#8a8072",
  faint: "#b3aa9b",
  pale: "#c2b6a3",
  card: "#fffefb",
  line: "#efe6d7",
  field: "#e7dcc9",
});

export const ENTRY_BACKGROUND = "#efeae0";

// The emoji face comes first (styles.css says why).
export const ENTRY_FONT_STACK = "'Kelvane Emoji','Figtree','Inter',-apple-system,BlinkMacSystemFont,'Segoe UI',sans-serif";

// ---- motion ----

const REDUCED_QUERY = "(prefers-reduced-motion: reduce)";

function reducedMotionQuery(): MediaQueryList | null {
  return typeof window !== "undefined" && typeof window.matchMedia === "function" ? window.matchMedia(REDUCED_QUERY) : null;
}

function subscribeReducedMotion(notify: () => void): () => void {
  const q = reducedMotionQuery();
  if (!q) return () => undefined;
  q.addEventListener("change", notify);
  return () => q.removeEventListener("change", notify);
}

const readReducedMotion = () => reducedMotionQuery()?.matches ?? false;

// Follows the system setting live.
export function useReducedMotion(): boolean {
  return useSyncExternalStore(subscribeReducedMotion, readReducedMotion, () => false);
}

// Reveals `text` one character every `msPerChar`, after `delayMs`, timed by animation frames; all
// at once under reduced motion.
export function useTypewriter(text: string, msPerChar = 34, delayMs = 0): { shown: string; done: boolean } {
  const reduced = useReducedMotion();
  const [count, setCount] = useState(reduced ? text.length : 0);
  useEffect(() => {
    if (reduced) {
      setCount(text.length);
      return;
    }
    setCount(0);
    let frame = 0;
    let start: number | null = null;
    const step = (t: number) => {
      if (start === null) start = t;
      const n = Math.max(0, Math.floor((t - start - delayMs) / msPerChar));
      setCount(Math.min(n, text.length));
      if (n < text.length) frame = requestAnimationFrame(step);
    };
    frame = requestAnimationFrame(step);
    return () => cancelAnimationFrame(frame);
  }, [text, msPerChar, delayMs, reduced]);
  const shown = text.slice(0, Math.min(count, text.length));
  return { shown, done: shown.length === text.length };
}

export function TypeCaret({ visible }: { visible: boolean }) {
  return (
    <span
      aria-hidden="true"
      className="kl-caret"
      style={{
        display: "inline-block",
        width: 2,
        height: "1em",
        marginLeft: 2,
        verticalAlign: "-0.12em",
        background: ONBOARDING_PALETTE.accent,
        opacity: visible ? 1 : 0,
      }}
    />
  );
}

// Calls the latest callback once, `delayMs` after the delay was set; none or unmounting cancels.
export function useDelayedCall(callback: () => void, delayMs: number | null | undefined): void {
  const latest = useRef(callback);
  latest.current = callback;
  useEffect(() => {
    if (delayMs === null || delayMs === undefined) return;
    const timer = setTimeout(() => latest.current(), delayMs);
    return () => clearTimeout(timer);
  }, [delayMs]);
}

// ---- mascot and stage ----

export type MascotPose = "open" | "gesture" | "clasped";
export const MASCOT_POSES: readonly MascotPose[] = ["open", "gesture", "clasped"];

export function mascotPicture(pose: MascotPose): string {
  return `/onboarding/pomble-${pose}.png`;
}

export function Mascot({
  pose,
  bottom = 0,
  opacity = 1,
  idle = false,
  filter,
}: {
  pose: MascotPose;
  bottom?: number;
  opacity?: number;
  idle?: boolean;
  filter?: string;
}) {
  const reduced = useReducedMotion();
  return (
    <div
      className={idle && !reduced ? "kl-mascot-idle" : undefined}
      style={{ position: "relative", width: 430, maxWidth: "100%", aspectRatio: "1", bottom, opacity, filter, transition: "bottom 720ms ease" }}
      data-pose={pose}
    >
      {MASCOT_POSES.map((p) => (
        <img
          key={p}
          src={mascotPicture(p)}
          alt=""
          draggable={false}
          style={{ position: "absolute", inset: 0, width: "100%", opacity: p === pose ? 1 : 0, transition: "opacity 240ms ease" }}
        />
      ))}
    </div>
  );
}

export function StageGlow({ glow, halo }: { glow: boolean; halo: boolean }) {
  const layer: CSSProperties = { position: "absolute", inset: 0, pointerEvents: "none", transition: "opacity 600ms ease" };
  return (
    <div aria-hidden="true" style={{ position: "absolute", inset: 0, pointerEvents: "none" }}>
      <div style={{ ...layer, opacity: glow ? 1 : 0, background: "radial-gradient(60% 50% at 50% 55%, rgba(229,86,63,0.18), transparent 70%)" }} />
      <div style={{ ...layer, opacity: halo ? 1 : 0, background: "radial-gradient(35% 30% at 50% 45%, rgba(255,254,251,0.9), transparent 75%)" }} />
    </div>
  );
}

// The progress bar's name: a small table of its own, outside the dictionary.
export const STEP_PROGRESS_LABELS: Readonly<Record<LanguageId, string>> = {
  en: "Onboarding progress",
  fr: "Progression de l’inscription",
};

export function StepProgress({ value }: { value: number | null | undefined }) {
  const visible = typeof value === "number";
  const fraction = visible ? Math.min(1, Math.max(0, value)) : 0;
  const language = useSyncExternalStore(subscribeLanguage, currentLanguage, currentLanguage);
  return (
    <div
      role={visible ? "progressbar" : undefined}
      aria-label={visible ? STEP_PROGRESS_LABELS[language] : undefined}
      aria-valuemin={visible ? 0 : undefined}
      aria-valuemax={visible ? 100 : undefined}
      aria-valuenow={visible ? Math.round(fraction * 100) : undefined}
      aria-hidden={visible ? undefined : true}
      // Narrow enough to stay clear of the corner's "Already have an account?" on a 1,080-px window.
      style={{ width: 400, maxWidth: "100%", height: 5, borderRadius: 5, background: ONBOARDING_PALETTE.line, opacity: visible ? 1 : 0 }}
    >
      <div style={{ width: `${fraction * 100}%`, height: "100%", borderRadius: 5, background: ONBOARDING_PALETTE.accent, transition: "width 560ms ease" }} />
    </div>
  );
}

// ---- controls ----

export function PrimaryButton({
  label,
  onClick,
  disabled = false,
  width,
  style,
  type = "button",
}: {
  label: ReactNode;
  onClick?: () => void;
  disabled?: boolean;
  width?: number | string;
  style?: CSSProperties;
  type?: "button" | "submit";
}) {
  const [hover, setHover] = useState(false);
  return (
    <button
      type={type}
      aria-disabled={disabled || undefined}
      disabled={disabled}
      onClick={() => {
        if (!disabled) onClick?.();
      }}
      onMouseEnter={() => setHover(true)}
      onMouseLeave={() => setHover(false)}
      style={{
        height: 52,
        // At least the width asked for, wider when a translation needs it: the label stays on one line.
        minWidth: width,
        whiteSpace: "nowrap",
        padding: "0 28px",
        border: "none",
        borderRadius: 14,
        background: hover && !disabled ? ONBOARDING_PALETTE.accentHover : ONBOARDING_PALETTE.accent,
        color: "#fff",
        fontSize: 16.5,
        fontWeight: 600,
        opacity: disabled ? 0.45 : 1,
        cursor: disabled ? "default" : "pointer",
        transition: "background 160ms ease, opacity 160ms ease",
        ...style,
      }}
    >
      {label}
    </button>
  );
}

export function ChoicePill({
  label,
  selected = false,
  dimmed = false,
  onClick,
  height = 56,
  fontSize = 17.5,
  delayMs = 0,
}: {
  label: ReactNode;
  selected?: boolean;
  dimmed?: boolean;
  onClick?: () => void;
  height?: number;
  fontSize?: number;
  delayMs?: number;
}) {
  const reduced = useReducedMotion();
  const [shown, setShown] = useState(reduced || delayMs <= 0);
  useDelayedCall(() => setShown(true), shown ? null : delayMs);
  return (
    <button
      type="button"
      aria-pressed={selected}
      onClick={onClick}
      style={{
        height,
        fontSize,
        padding: "0 26px",
        borderRadius: 999,
        border: `1.5px solid ${selected ? ONBOARDING_PALETTE.ink : ONBOARDING_PALETTE.field}`,
        background: selected ? ONBOARDING_PALETTE.ink : ONBOARDING_PALETTE.card,
        color: selected ? "#fff" : ONBOARDING_PALETTE.ink,
        fontWeight: 500,
        cursor: "pointer",
        opacity: shown ? (dimmed && !selected ? 0.4 : 1) : 0,
        transform: `${shown || reduced ? "translateY(0)" : "translateY(10px)"} scale(${selected ? 1.03 : 1})`,
        transition: "opacity 260ms ease, transform 260ms ease, background 160ms ease",
      }}
    >
      {label}
    </button>
  );
}

export function InlineError({ message, visible = true }: { message: string | null | undefined; visible?: boolean }) {
  const on = visible && !!message;
  return (
    <div
      role={on ? "alert" : undefined}
      aria-hidden={on ? undefined : true}
      style={{
        minHeight: 18,
        lineHeight: "18px",
        fontSize: 13.5,
        display: "flex",
        alignItems: "center",
        gap: 6,
        color: ONBOARDING_PALETTE.accent,
        opacity: on ? 1 : 0,
        transition: "opacity 200ms ease",
      }}
    >
      {on && (
        <>
          <svg width="15" height="15" viewBox="0 0 16 16" aria-hidden="true">
            <circle cx="8" cy="8" r="7" fill="none" stroke="currentColor" strokeWidth="1.6" />
            <rect x="7.2" y="3.8" width="1.6" height="5.4" rx="0.8" fill="currentColor" />
            <circle cx="8" cy="11.6" r="1" fill="currentColor" />
          </svg>
          <span>{message}</span>
        </>
      )}
    </div>
  );
}

// ---- onboarding stage ----

export interface StepTransition {
  enter: string;
  exit: string;
  durationMs: number;
}

export type StepStageState = "entering" | "idle" | "leaving";

// `enterDelayMs`: an entering step waits this long before it moves in (the curtain's pause).
export function StepStage({
  state,
  pose,
  children,
  enterDelayMs = 0,
}: {
  state: StepStageState;
  pose: StepTransition;
  children: ReactNode;
  enterDelayMs?: number;
}) {
  const reduced = useReducedMotion();
  const [settled, setSettled] = useState(state !== "entering");
  useEffect(() => {
    if (state !== "entering") return;
    setSettled(false);
    const frame = requestAnimationFrame(() => setSettled(true));
    return () => cancelAnimationFrame(frame);
  }, [state]);
  const hidden = state === "leaving" || (state === "entering" && !settled);
  const delay = state === "entering" ? enterDelayMs : 0;
  const transform = reduced || !hidden ? "none" : state === "leaving" ? pose.exit : pose.enter;
  return (
    <div
      data-stage={state}
      style={{
        position: "absolute",
        inset: 0,
        opacity: hidden ? 0 : 1,
        transform,
        pointerEvents: state === "idle" ? "auto" : "none",
        transition: reduced
          ? "opacity 120ms linear"
          : `opacity ${pose.durationMs}ms ease ${delay}ms, transform ${pose.durationMs}ms ease ${delay}ms`,
      }}
    >
      {children}
    </div>
  );
}
