// The frame of the entry screens (sign-in, verification) and the pieces onboarding shares with it.
import { useEffect, useId, useSyncExternalStore, type ReactNode } from "react";
import { openExternalUrl } from "../../bridge/commands";
import { errorText } from "../../bridge/native";
import { webUrl } from "../../bridge/settings";
import { currentLanguage, LANGUAGES, setLanguage, subscribeLanguage, useTranslate } from "../../dictionary";
import { ENTRY_BACKGROUND, ENTRY_FONT_STACK, ONBOARDING_PALETTE } from "./kit";

// A strip the shell moves the window by (the bridge watches presses on this attribute).
export function DragStrip({ height = 52 }: { height?: number }) {
  return <div data-kelvane-drag-region="" aria-hidden="true" style={{ position: "absolute", top: 0, left: 0, right: 0, height, zIndex: 1 }} />;
}

export function helpPageUrl(): string {
  return webUrl("/faq");
}

// Why the help page could not be opened the last time, shown by `HelpNotice` for a few seconds,
// until dismissed, until the page moves on to another screen, or until the page opens.
export const HELP_NOTICE_MS = 8_000;
let helpFailure: string | null = null;
let helpTimer: ReturnType<typeof setTimeout> | null = null;
const helpListeners = new Set<() => void>();
function setHelpFailure(value: string | null): void {
  if (helpTimer !== null) clearTimeout(helpTimer);
  helpTimer = value === null ? null : setTimeout(() => setHelpFailure(null), HELP_NOTICE_MS);
  helpFailure = value;
  for (const l of helpListeners) l();
}
function subscribeHelp(listener: () => void): () => void {
  helpListeners.add(listener);
  return () => helpListeners.delete(listener);
}

// For a router's screens: another screen takes the notice away.
export function closeHelpNotice(): void {
  if (helpFailure !== null) setHelpFailure(null);
}

export function openHelpPage(): void {
  openExternalUrl(helpPageUrl()).then(
    () => setHelpFailure(null),
    (e) => {
      console.warn("[help] could not open the help page:", e);
      setHelpFailure(errorText(e));
    },
  );
}

// A help button that seems to do nothing leaves the user stuck: a failure to open the page is
// said, with the page's address so it can be opened elsewhere. The notice lies at the top of the
// window, away from the controls of a screen and of a running session, without taking their clicks
// (only its Close button does): the control under it still answers the next click. It goes by
// itself after a few seconds and when the page moves to another screen.
export function HelpNotice() {
  const t = useTranslate();
  const failure = useSyncExternalStore(subscribeHelp, () => helpFailure, () => null);
  const shown = failure !== null;
  useEffect(() => {
    if (!shown) return;
    const close = () => setHelpFailure(null);
    window.addEventListener("hashchange", close);
    window.addEventListener("popstate", close);
    return () => {
      window.removeEventListener("hashchange", close);
      window.removeEventListener("popstate", close);
    };
  }, [shown]);
  // A screen that goes away (onboarding's next step, sign-in after sign-out) takes its notice along.
  useEffect(() => () => setHelpFailure(null), []);
  if (failure === null) return null;
  return (
    <div
      role="alert"
      style={{
        position: "fixed",
        left: "50%",
        top: 56,
        transform: "translateX(-50%)",
        zIndex: 80,
        width: "max-content",
        maxWidth: "min(560px, calc(100vw - 48px))",
        display: "flex",
        alignItems: "flex-start",
        gap: 12,
        padding: "12px 16px",
        borderRadius: 14,
        background: "#1a1714",
        color: "#fff",
        fontSize: 13.5,
        lineHeight: 1.45,
        boxShadow: "0 10px 30px rgba(0,0,0,0.25)",
        pointerEvents: "none",
      }}
    >
      <span style={{ minWidth: 0, overflowWrap: "anywhere" }}>
        {t("mshell.help_failed")} {helpPageUrl()} ({failure})
      </span>
      <button
        type="button"
        onClick={() => setHelpFailure(null)}
        style={{ flexShrink: 0, whiteSpace: "nowrap", border: "none", background: "none", color: "#fff", fontWeight: 700, cursor: "pointer", padding: 0, pointerEvents: "auto" }}
      >
        {t("common.close")}
      </button>
    </div>
  );
}

export function PadlockGlyph({ size = 18, color = "currentColor" }: { size?: number; color?: string }) {
  return (
    <svg width={size} height={size} viewBox="0 0 20 20" aria-hidden="true">
      <path d="M6 9V6.5a4 4 0 0 1 8 0V9" fill="none" stroke={color} strokeWidth="2" strokeLinecap="round" />
      <rect x="3.5" y="9" width="13" height="9" rx="2.5" fill={color} />
    </svg>
  );
}

export function BrandLockup() {
  return (
    <div style={{ display: "flex", alignItems: "center", gap: 8, color: ONBOARDING_PALETTE.ink }}>
      <PadlockGlyph size={22} color={ONBOARDING_PALETTE.accent} />
      <span style={{ fontWeight: 700, fontSize: 20, letterSpacing: "-0.01em" }}>Kelvane</span>
    </div>
  );
}

export function HelpButton({ onDark = false }: { onDark?: boolean }) {
  const t = useTranslate();
  return (
    <>
      <HelpNotice />
      <button
        type="button"
        aria-label={t("mshell.help")}
        title={t("mshell.help")}
        onClick={openHelpPage}
        style={{
          width: 26,
          height: 26,
          borderRadius: "50%",
          border: `1px solid ${onDark ? "rgba(255,255,255,0.45)" : ONBOARDING_PALETTE.field}`,
          background: onDark ? "rgba(255,255,255,0.12)" : ONBOARDING_PALETTE.card,
          color: onDark ? "#fff" : ONBOARDING_PALETTE.muted,
          fontSize: 13,
          fontWeight: 700,
          cursor: "pointer",
        }}
      >
        ?
      </button>
    </>
  );
}

export function LanguageSwitch({ tone = "light" }: { tone?: "light" | "dark" }) {
  const language = useSyncExternalStore(subscribeLanguage, currentLanguage, currentLanguage);
  const strong = tone === "dark" ? "#fff" : ONBOARDING_PALETTE.ink;
  const weak = tone === "dark" ? "rgba(255,255,255,0.6)" : ONBOARDING_PALETTE.muted;
  const t = useTranslate();
  return (
    <div role="group" aria-label={t("set.language")} style={{ display: "flex", alignItems: "center", gap: 6, fontSize: 12.5 }}>
      {LANGUAGES.map((l, i) => (
        <span key={l.id} style={{ display: "inline-flex", alignItems: "center", gap: 6 }}>
          {i > 0 && <span aria-hidden="true" style={{ color: weak }}>·</span>}
          <button
            type="button"
            aria-pressed={language === l.id}
            // The name starts with what the button shows, then says the language in full.
            aria-label={`${l.id.toUpperCase()} ${l.label}`}
            onClick={() => setLanguage(l.id)}
            style={{
              border: "none",
              background: "none",
              padding: 0,
              cursor: "pointer",
              color: language === l.id ? strong : weak,
              fontWeight: language === l.id ? 700 : 500,
            }}
          >
            {l.id.toUpperCase()}
          </button>
        </span>
      ))}
    </div>
  );
}

// A soft ribbon from a corner of the window. It fades out towards the window's inside, so that no
// stroke ends on the picture's own edge.
export function Ribbon({ corner }: { corner: "tl" | "tr" | "bl" | "br" }) {
  const flipX = corner === "tr" || corner === "br" ? -1 : 1;
  const flipY = corner === "bl" || corner === "br" ? -1 : 1;
  const id = `kl-ribbon-${useId().replace(/[^a-zA-Z0-9_-]/g, "")}`;
  return (
    <svg
      aria-hidden="true"
      width="340"
      height="240"
      viewBox="0 0 340 240"
      style={{
        position: "absolute",
        [corner[0] === "t" ? "top" : "bottom"]: 0,
        [corner[1] === "l" ? "left" : "right"]: 0,
        transform: `scale(${flipX}, ${flipY})`,
        opacity: 0.5,
        pointerEvents: "none",
      }}
    >
      <defs>
        <radialGradient id={`${id}-fade`} cx="0" cy="0" r="1" gradientUnits="objectBoundingBox">
          <stop offset="0" stopColor="#fff" />
          <stop offset="0.5" stopColor="#fff" />
          <stop offset="0.9" stopColor="#000" />
        </radialGradient>
        <mask id={`${id}-mask`} maskUnits="userSpaceOnUse" x="0" y="0" width="340" height="240">
          <rect x="0" y="0" width="340" height="240" fill={`url(#${id}-fade)`} />
        </mask>
      </defs>
      <g mask={`url(#${id}-mask)`} data-ribbon-fade="">
        <path d="M-20 60 C 80 10, 140 150, 260 80 S 360 40, 380 0" fill="none" stroke="#e6d9c3" strokeWidth="26" strokeLinecap="round" />
        <path d="M-20 120 C 60 90, 120 200, 220 170" fill="none" stroke="#f1c9b9" strokeWidth="14" strokeLinecap="round" />
      </g>
    </svg>
  );
}

export function EntryFrame({ children }: { children: ReactNode }) {
  return (
    <div
      className="kl-entry"
      style={{ position: "fixed", inset: 0, background: ENTRY_BACKGROUND, fontFamily: ENTRY_FONT_STACK, color: ONBOARDING_PALETTE.ink, overflow: "hidden" }}
    >
      <Ribbon corner="tl" />
      <Ribbon corner="tr" />
      <Ribbon corner="bl" />
      <Ribbon corner="br" />
      <DragStrip />
      <div style={{ position: "absolute", top: 18, right: 24, zIndex: 2 }}>
        <HelpButton />
      </div>
      <div style={{ position: "absolute", inset: 0, overflowY: "auto", display: "flex" }}>
        <div style={{ margin: "auto", width: "100%", maxWidth: 1020, padding: "56px 40px", boxSizing: "border-box" }}>{children}</div>
      </div>
      <div
        style={{
          position: "absolute",
          right: 20,
          bottom: 16,
          zIndex: 2,
          padding: "6px 12px",
          borderRadius: 999,
          background: "rgba(255,254,251,0.7)",
          backdropFilter: "blur(6px)",
        }}
      >
        <LanguageSwitch />
      </div>
    </div>
  );
}
