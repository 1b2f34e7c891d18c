// The last onboarding step: notifications, the background helper, then a word on the browser
// prompt to come, and "all set". The step only moves forward; reads that come back after the step
// stopped being active are dropped.
import { useEffect, useRef, useState, type CSSProperties, type ReactNode } from "react";
import { openLoginItemsSettings } from "../../bridge/commands";
import {
  browsersNeedingConsent,
  installHelperOutcome,
  readHelperOutcome,
  readNotificationPermission,
  requestNotificationPermission,
  type HelperOutcome,
} from "../../bridge/permissions";
import type { BrowserPermission, NotificationStatus } from "../../bridge/types";
import { browserList, fill, useTranslate, type DictionaryKey } from "../../dictionary";
import { ONBOARDING_PALETTE as P, PrimaryButton, useDelayedCall, useReducedMotion } from "../../ui/entry/kit";

export const ALL_SET_MS = 2_200;
export const ALL_SET_REDUCED_MS = 400;

export type PermissionsSubStep = 0 | 1 | 2 | 3;

const SYSTEM_BLUE = "#0a84ff";

export interface PermissionsStepProps {
  active: boolean;
  onAdvance: () => void;
}

export function PermissionsStep({ active, onAdvance }: PermissionsStepProps) {
  const t = useTranslate();
  const reduced = useReducedMotion();
  const [sub, setSub] = useState<PermissionsSubStep>(0);
  const [notifBusy, setNotifBusy] = useState(false);
  const [notification, setNotification] = useState<NotificationStatus | null>(null);
  const [outcome, setOutcome] = useState<HelperOutcome | null>(null);
  const [settingsNotice, setSettingsNotice] = useState<string | null>(null);
  const [helperBusy, setHelperBusy] = useState(false);
  const [browsers, setBrowsers] = useState<BrowserPermission[]>([]);
  const activeRef = useRef(active);
  activeRef.current = active;
  const forward = (to: PermissionsSubStep) => setSub((s) => (s < to ? to : s));

  useEffect(() => {
    if (!active) return;
    let live = true;
    void readNotificationPermission().then((answer) => {
      if (!live || answer === "undetermined") return;
      setNotification(answer);
      setSub((s) => (s === 0 ? 1 : s));
    });
    void readHelperOutcome().then((found) => {
      if (live && (found === "on" || found === "approval")) setOutcome(found);
    });
    void browsersNeedingConsent().then((list) => {
      if (live) setBrowsers(list);
    });
    return () => {
      live = false;
    };
  }, [active]);

  useDelayedCall(onAdvance, active && sub === 3 ? (reduced ? ALL_SET_REDUCED_MS : ALL_SET_MS) : null);

  const askNotifications = () => {
    if (notifBusy) return;
    setNotifBusy(true);
    void requestNotificationPermission().then((answer) => {
      setNotifBusy(false);
      if (!activeRef.current) return;
      setNotification(answer);
      forward(1);
    });
  };

  const turnOnHelper = () => {
    if (helperBusy) return;
    setHelperBusy(true);
    void installHelperOutcome().then((result) => {
      setHelperBusy(false);
      if (!activeRef.current) return;
      setOutcome(result);
      if (result === "on") forward(2);
    });
  };

  if (sub === 3) return <AllSet />;

  return (
    <div data-step="permissions" data-substep={sub} style={columnStyle}>
      <div style={{ flex: 1, display: "flex", flexDirection: "column", alignItems: "center", justifyContent: "flex-start", gap: 16, width: "100%" }}>
        {sub === 0 && (
          <>
            <Heading title={t("monb.perm.notif.title")} sub={t("monb.perm.notif.sub")} />
            <NotificationPrompt pending={notifBusy} onActivate={askNotifications} />
            <TextButton label={t("monb.perm.not_now")} onClick={() => forward(1)} />
          </>
        )}
        {sub === 1 && (
          <>
            <Heading title={t("monb.perm.helper.title")} sub={t("monb.perm.helper.sub")} />
            <Card heading={t("monb.perm.helper.when")}>
              <p style={cardText}>{t("monb.perm.helper.body")}</p>
              {outcome === "approval" && (
                <>
                  <p style={{ ...cardText, color: P.ink, fontWeight: 600 }}>{t("monb.perm.helper.approval")}</p>
                  <div>
                    <button type="button" onClick={() => void openLoginItemsSettings().then(setSettingsNotice)} style={darkButton}>
                      {t("monb.perm.helper.open_settings")}
                    </button>
                  </div>
                  {settingsNotice && (
                    <p role="status" style={{ ...cardText, color: P.ink }}>
                      {settingsNotice}
                    </p>
                  )}
                </>
              )}
            </Card>
            <HelperOutcomeLine outcome={outcome} />
            {outcome === "on" || outcome === "approval" ? (
              <PrimaryButton label={t("monb.perm.helper.continue")} width={320} onClick={() => forward(2)} />
            ) : (
              <>
                <PrimaryButton
                  label={helperBusy ? t("monb.perm.helper.arming") : t("monb.perm.helper.cta")}
                  width={320}
                  onClick={turnOnHelper}
                  style={helperBusy ? { cursor: "progress" } : undefined}
                />
                <TextButton label={t("monb.perm.not_now")} onClick={() => forward(2)} />
              </>
            )}
          </>
        )}
        {sub === 2 && (
          <>
            <Heading title={t("monb.perm.browser.title")} sub={t("monb.perm.browser.sub")} />
            <Card heading={t("monb.perm.when")}>
              <p style={cardText}>{fill(t("monb.perm.browser.ask"), { list: browserList(browsers.map((b) => b.name), t) })}</p>
              <p style={cardText}>{t("monb.perm.browser.helper")}</p>
            </Card>
            <NotificationLine result={notification} />
            <PrimaryButton label={t("monb.perm.finish")} width={320} onClick={() => forward(3)} />
          </>
        )}
      </div>
      <ProgressDots sub={sub} />
      <p style={{ display: "flex", alignItems: "center", gap: 7, margin: "10px 0 0", fontSize: 13, color: P.faint }}>
        <ShieldGlyph />
        {t("monb.perm.privacy")}
      </p>
    </div>
  );
}

// The step is drawn under the onboarding's raised mascot, whose bottom is 466 px up the 716-px
// stage: the column starts below it, so no heading ever runs across the mascot's face.
const columnStyle: CSSProperties = {
  position: "absolute",
  inset: 0,
  display: "flex",
  flexDirection: "column",
  alignItems: "center",
  padding: "262px 40px 24px",
  textAlign: "center",
  color: P.ink,
};

const cardText: CSSProperties = { margin: 0, fontSize: 15, lineHeight: 1.5, color: P.muted, textAlign: "left" };

const darkButton: CSSProperties = {
  height: 38,
  padding: "0 18px",
  border: "none",
  borderRadius: 10,
  background: P.ink,
  color: "#fff",
  fontSize: 14,
  fontWeight: 600,
  cursor: "pointer",
};

function Heading({ title, sub }: { title: string; sub: string }) {
  return (
    <div style={{ display: "flex", flexDirection: "column", gap: 8, maxWidth: 900 }}>
      <h1 style={{ margin: 0, fontSize: 32, fontWeight: 800, letterSpacing: "-0.02em", lineHeight: 1.15 }}>{title}</h1>
      <p style={{ margin: 0, fontSize: 17, color: P.muted }}>{sub}</p>
    </div>
  );
}

function Card({ heading, children }: { heading: string; children: ReactNode }) {
  return (
    <section
      aria-label={heading}
      style={{
        width: 640,
        maxWidth: "100%",
        display: "flex",
        flexDirection: "column",
        gap: 12,
        padding: "20px 24px",
        borderRadius: 18,
        border: `1px solid ${P.line}`,
        background: P.card,
        boxShadow: "0 10px 30px rgba(26,23,20,0.06)",
      }}
    >
      <h2 style={{ margin: 0, fontSize: 12, fontWeight: 700, letterSpacing: "0.08em", textTransform: "uppercase", color: P.faint, textAlign: "left" }}>
        {heading}
      </h2>
      {children}
    </section>
  );
}

function TextButton({ label, onClick }: { label: string; onClick: () => void }) {
  return (
    <button
      type="button"
      onClick={onClick}
      style={{ border: "none", background: "none", padding: "6px 10px", fontSize: 15, fontWeight: 500, color: P.muted, cursor: "pointer" }}
    >
      {label}
    </button>
  );
}

// The alert macOS is about to show, drawn so the user knows what to click in the real one.
function NotificationPrompt({ pending, onActivate }: { pending: boolean; onActivate: () => void }) {
  const t = useTranslate();
  const reduced = useReducedMotion();
  const systemButton = (primary: boolean): CSSProperties => ({
    flex: 1,
    height: 28,
    lineHeight: "28px",
    borderRadius: 7,
    fontSize: 13,
    fontWeight: 500,
    textAlign: "center",
    background: primary ? SYSTEM_BLUE : "rgba(0,0,0,0.06)",
    color: primary ? "#fff" : "#1d1d1f",
  });
  return (
    <div style={{ position: "relative", display: "flex", alignItems: "center", gap: 18 }}>
      <button
        type="button"
        aria-label={t("mset.n.allow")}
        aria-busy={pending || undefined}
        data-pending={pending || undefined}
        onClick={() => {
          if (!pending) onActivate();
        }}
        className={reduced ? undefined : "kl-prompt-float"}
        style={{
          width: 380,
          height: 190,
          padding: "18px 20px 16px",
          display: "flex",
          flexDirection: "column",
          alignItems: "center",
          gap: 8,
          border: "1px solid rgba(0,0,0,0.08)",
          borderRadius: 16,
          background: "rgba(246,245,244,0.97)",
          boxShadow: "0 22px 48px rgba(26,23,20,0.18), 0 2px 6px rgba(26,23,20,0.08)",
          fontFamily: "-apple-system,BlinkMacSystemFont,'Helvetica Neue','Segoe UI',sans-serif",
          color: "#1d1d1f",
          cursor: pending ? "progress" : "pointer",
        }}
      >
        <span aria-hidden="true" style={{ display: "flex", alignItems: "center", justifyContent: "center", width: 40, height: 40, borderRadius: 10, background: P.accent }}>
          <svg width="20" height="20" viewBox="0 0 20 20">
            <path d="M6 9V6.5a4 4 0 0 1 8 0V9" fill="none" stroke="#fff" strokeWidth="2" strokeLinecap="round" />
            <rect x="3.5" y="9" width="13" height="9" rx="2.5" fill="#fff" />
          </svg>
        </span>
        <span style={{ fontSize: 13.5, fontWeight: 700, lineHeight: 1.25 }}>{t("monb.perm.dialog.title")}</span>
        <span style={{ fontSize: 11.5, lineHeight: 1.35, color: "#4a4a4f" }}>{t("monb.perm.dialog.body")}</span>
        <span aria-hidden="true" style={{ display: "flex", gap: 8, width: "100%", marginTop: "auto" }}>
          <span style={systemButton(false)}>{t("monb.perm.dialog.deny")}</span>
          <span style={systemButton(true)}>{t("monb.perm.dialog.allow")}</span>
        </span>
      </button>
      <span aria-hidden="true" style={{ position: "absolute", left: "100%", top: 58, marginLeft: 14, display: "flex", flexDirection: "column", alignItems: "flex-start", gap: 4, width: 150 }}>
        <svg width="64" height="40" viewBox="0 0 64 40" style={{ transform: "scaleX(-1)" }}>
          <path d="M4 34 C 18 6, 40 4, 58 14" fill="none" stroke={P.accent} strokeWidth="2.4" strokeLinecap="round" />
          <path d="M50 7 L 59 14 L 49 19" fill="none" stroke={P.accent} strokeWidth="2.4" strokeLinecap="round" strokeLinejoin="round" />
        </svg>
        <span style={{ fontSize: 16, fontStyle: "italic", fontWeight: 600, color: P.accent, transform: "rotate(-4deg)" }}>
          {pending ? t("monb.perm.check_prompt") : t("monb.perm.click_enable")}
        </span>
      </span>
    </div>
  );
}

const OUTCOME_KEYS: Record<HelperOutcome, DictionaryKey> = {
  on: "monb.perm.helper.on",
  approval: "monb.perm.helper.waiting",
  unavailable: "monb.perm.helper.unavailable",
  failed: "monb.perm.helper.failed",
};

function HelperOutcomeLine({ outcome }: { outcome: HelperOutcome | null }) {
  const t = useTranslate();
  if (!outcome) return null;
  const good = outcome === "on";
  return (
    <p role="status" data-outcome={outcome} style={statusLine(good)}>
      {good ? <CheckGlyph /> : <WarningGlyph />}
      {t(OUTCOME_KEYS[outcome])}
    </p>
  );
}

const NOTIFICATION_KEYS: Record<NotificationStatus | "skipped", DictionaryKey> = {
  granted: "monb.perm.status.on",
  denied: "monb.perm.status.off",
  undetermined: "monb.perm.status.undet",
  skipped: "monb.perm.status.skipped",
};

function NotificationLine({ result }: { result: NotificationStatus | null }) {
  const t = useTranslate();
  const good = result === "granted";
  return (
    <p role="status" data-notification={result ?? "skipped"} style={statusLine(good)}>
      {good ? <CheckGlyph /> : <WarningGlyph />}
      {t(NOTIFICATION_KEYS[result ?? "skipped"])}
    </p>
  );
}

function statusLine(good: boolean): CSSProperties {
  return {
    display: "flex",
    alignItems: "center",
    gap: 8,
    margin: 0,
    fontSize: 14.5,
    fontWeight: good ? 600 : 500,
    color: good ? "#2f7d4f" : P.faint,
  };
}

function ProgressDots({ sub }: { sub: PermissionsSubStep }) {
  const dots = [
    { filled: true, wide: sub === 0 },
    { filled: sub >= 1, wide: sub === 1 },
    { filled: sub >= 2, wide: sub === 2 },
  ];
  return (
    <div aria-hidden="true" style={{ display: "flex", gap: 7 }}>
      {dots.map((d, i) => (
        <span
          key={i}
          data-dot={d.filled ? (d.wide ? "current" : "done") : "todo"}
          style={{
            width: d.wide ? 22 : 8,
            height: 8,
            borderRadius: 4,
            background: d.filled ? P.accent : P.field,
            transition: "width 260ms ease, background 260ms ease",
          }}
        />
      ))}
    </div>
  );
}

function AllSet() {
  const t = useTranslate();
  const reduced = useReducedMotion();
  return (
    <div data-step="permissions" data-substep={3} style={{ ...columnStyle, justifyContent: "center", gap: 16 }}>
      <span
        aria-hidden="true"
        className={reduced ? undefined : "kl-pop"}
        style={{ display: "flex", alignItems: "center", justifyContent: "center", width: 84, height: 84, borderRadius: "50%", background: P.accent }}
      >
        <svg width="40" height="40" viewBox="0 0 24 24">
          <path d="M5 12.5l4.5 4.5L19 7.5" fill="none" stroke="#fff" strokeWidth="2.8" strokeLinecap="round" strokeLinejoin="round" />
        </svg>
      </span>
      <h1 style={{ margin: 0, fontSize: 34, fontWeight: 800, letterSpacing: "-0.02em" }}>{t("monb.perm.allset")}</h1>
      <p style={{ margin: 0, fontSize: 17, color: P.muted }}>{t("monb.perm.allset.sub")}</p>
    </div>
  );
}

function CheckGlyph() {
  return (
    <svg width="16" height="16" viewBox="0 0 16 16" aria-hidden="true">
      <circle cx="8" cy="8" r="8" fill="#2f7d4f" />
      <path d="M4.5 8.3l2.3 2.3 4.7-4.9" fill="none" stroke="#fff" strokeWidth="1.8" strokeLinecap="round" strokeLinejoin="round" />
    </svg>
  );
}

function WarningGlyph() {
  return (
    <svg width="16" height="16" viewBox="0 0 16 16" aria-hidden="true">
      <path d="M8 1.5l7 12.5H1z" fill="none" stroke="currentColor" strokeWidth="1.5" strokeLinejoin="round" />
      <rect x="7.25" y="6" width="1.5" height="4.2" rx="0.75" fill="currentColor" />
      <circle cx="8" cy="11.9" r="0.9" fill="currentColor" />
    </svg>
  );
}

function ShieldGlyph() {
  return (
    <svg width="14" height="14" viewBox="0 0 16 16" aria-hidden="true">
      <path d="M8 1l6 2.3v4.3c0 3.6-2.5 6.3-6 7.4-3.5-1.1-6-3.8-6-7.4V3.3z" fill="none" stroke="currentColor" strokeWidth="1.5" strokeLinejoin="round" />
    </svg>
  );
}
