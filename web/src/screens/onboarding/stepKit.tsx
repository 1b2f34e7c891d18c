// What every onboarding step shares: the once-per-activation advance, the key handling rules, the
// layout of a step under the raised mascot and the title style.
import { useCallback, useLayoutEffect, useRef, type CSSProperties, type ReactNode } from "react";
import { ONBOARDING_PALETTE } from "../../ui/entry/kit";

export interface StepProps {
  active: boolean;
  onAdvance: () => void;
}

// A step advances at most once each time it becomes current, whatever races to advance it (a timer
// and a click, two Enter presses); nothing advances it while it is not active.
export function useAdvanceOnce(active: boolean, onAdvance: () => void): () => boolean {
  const fired = useRef(false);
  const activeRef = useRef(active);
  const latest = useRef(onAdvance);
  latest.current = onAdvance;
  const wasActive = useRef(false);
  if (active && !wasActive.current) fired.current = false;
  wasActive.current = active;
  activeRef.current = active;
  return useCallback(() => {
    if (!activeRef.current || fired.current) return false;
    fired.current = true;
    latest.current();
    return true;
  }, []);
}

// Whether keys typed now belong to a text field rather than to the step.
export function isTextField(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  if (target.isContentEditable) return true;
  if (target instanceof HTMLTextAreaElement) return true;
  if (target instanceof HTMLInputElement) {
    return !["button", "checkbox", "radio", "range", "submit", "reset", "color", "file", "image"].includes(target.type);
  }
  return false;
}

// Runs `handler` for key presses anywhere in the window while `active`.
export function useWindowKeys(active: boolean, handler: (e: KeyboardEvent) => void): void {
  const latest = useRef(handler);
  latest.current = handler;
  // Attached in the commit that makes the step current, so no key typed after it shows is missed.
  useLayoutEffect(() => {
    if (!active) return;
    const listener = (e: KeyboardEvent) => latest.current(e);
    window.addEventListener("keydown", listener);
    return () => window.removeEventListener("keydown", listener);
  }, [active]);
}

// The content area of a step: below the raised mascot, or the whole stage.
export function StepBody({ children, full = false, gap = 18, style }: { children: ReactNode; full?: boolean; gap?: number; style?: CSSProperties }) {
  return (
    <div
      style={{
        position: "absolute",
        left: 0,
        right: 0,
        top: full ? 0 : 262,
        bottom: full ? 0 : 34,
        display: "flex",
        flexDirection: "column",
        alignItems: "center",
        justifyContent: full ? "center" : "flex-start",
        gap,
        textAlign: "center",
        ...style,
      }}
    >
      {children}
    </div>
  );
}

export const TITLE_STYLE: CSSProperties = {
  margin: 0,
  fontSize: 34,
  fontWeight: 700,
  letterSpacing: "-0.02em",
  color: ONBOARDING_PALETTE.ink,
  lineHeight: 1.15,
};

export const HINT_STYLE: CSSProperties = { margin: 0, fontSize: 14, color: ONBOARDING_PALETTE.muted };

// The shake a refused answer plays (none under reduced motion).
export function shakeClass(shaking: boolean, reduced: boolean): string | undefined {
  return shaking && !reduced ? "kl-onb-shake" : undefined;
}
