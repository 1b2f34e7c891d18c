// The six-box e-mail verification form, used by the sign-in screen, the verification screen and the
// onboarding account step.
import { useEffect, useRef, useState, type ClipboardEvent, type KeyboardEvent } from "react";
import { fill, useTranslate } from "../../dictionary";
import {
  classifyVerifyError,
  RESEND_COOLDOWN_MS,
  requestVerifyCode,
  VERIFY_ERROR_KEYS,
  verifyCode,
} from "../../account/verify";
import { InlineError, ONBOARDING_PALETTE, PrimaryButton } from "./kit";

const BOXES = 6;
const CLOCK_MS = 500;
const EMPTY: readonly string[] = Object.freeze(Array<string>(BOXES).fill(""));

export interface VerifyCodeFormProps {
  email: string | null;
  active?: boolean;
  onVerified: () => void;
  onExit?: () => void;
}

export function VerifyCodeForm({ email, active = true, onVerified, onExit }: VerifyCodeFormProps) {
  const t = useTranslate();
  const [digits, setDigits] = useState<string[]>([...EMPTY]);
  const [error, setError] = useState<string | null>(null);
  const [info, setInfo] = useState<string | null>(null);
  const [verifying, setVerifying] = useState(false);
  const [resending, setResending] = useState(false);
  const [networkFlag, setNetworkFlag] = useState(false);
  const [exhausted, setExhausted] = useState(false);
  const [resendAt, setResendAt] = useState(() => Date.now() + RESEND_COOLDOWN_MS);
  const [now, setNow] = useState(() => Date.now());
  const boxes = useRef<Array<HTMLInputElement | null>>([]);
  const mounted = useRef(true);
  // Set synchronously, so a second submit in the same event (paste then Enter) is refused.
  const busy = useRef(false);
  const onVerifiedRef = useRef(onVerified);
  onVerifiedRef.current = onVerified;

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  useEffect(() => {
    if (!active) return;
    boxes.current[0]?.focus();
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), CLOCK_MS);
    return () => clearInterval(timer);
  }, [active]);

  const focusBox = (i: number) => boxes.current[Math.max(0, Math.min(BOXES - 1, i))]?.focus();

  // The message of a failure: an error raised in the page itself keeps its own text.
  const failureText = (e: unknown): { kind: ReturnType<typeof classifyVerifyError>; text: string } => {
    const kind = classifyVerifyError(e);
    if (kind === "generic" && e instanceof Error && e.message) return { kind, text: e.message };
    return { kind, text: t(VERIFY_ERROR_KEYS[kind]) };
  };

  const submit = async (code: string) => {
    if (!active || busy.current || !/^\d{6}$/.test(code)) return;
    busy.current = true;
    setError(null);
    setInfo(null);
    setVerifying(true);
    try {
      await verifyCode(code);
    } catch (e) {
      busy.current = false;
      if (!mounted.current) return;
      const { kind, text } = failureText(e);
      setError(text);
      if (kind === "network") setNetworkFlag(true);
      if (kind === "exhausted") {
        setExhausted(true);
        setDigits([...EMPTY]);
        focusBox(0);
      }
      setVerifying(false);
      return;
    }
    // The form keeps its verifying look until the caller removes it.
    if (mounted.current) onVerifiedRef.current();
  };

  const write = (i: number, raw: string) => {
    const only = raw.replace(/\D/g, "");
    if (only === "") {
      // A letter typed changes nothing; an emptied box is cleared.
      if (raw !== "") return;
      setDigits((d) => d.map((v, j) => (j === i ? "" : v)));
      return;
    }
    setError(null);
    const next = [...digits];
    let last = i;
    for (let k = 0; k < only.length && i + k < BOXES; k++) {
      next[i + k] = only[k];
      last = i + k;
    }
    setDigits(next);
    focusBox(last + 1);
    if (next.every((v) => v !== "")) void submit(next.join(""));
  };

  const onKeyDown = (i: number, e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Backspace" && digits[i] === "" && i > 0) {
      e.preventDefault();
      setDigits((d) => d.map((v, j) => (j === i - 1 ? "" : v)));
      focusBox(i - 1);
    } else if (e.key === "Enter") {
      e.preventDefault();
      void submit(digits.join(""));
    }
  };

  const onPaste = (i: number, e: ClipboardEvent<HTMLInputElement>) => {
    e.preventDefault();
    write(i, e.clipboardData.getData("text"));
  };

  const resend = async () => {
    if (!active || resending || Date.now() < resendAt) return;
    setResending(true);
    setError(null);
    setInfo(null);
    try {
      const reply = await requestVerifyCode();
      if (!mounted.current) return;
      if (reply.alreadyVerified) {
        onVerifiedRef.current();
        return;
      }
      setInfo(t("verify.resent"));
      setNetworkFlag(false);
      setExhausted(false);
      setDigits([...EMPTY]);
      setResendAt(Date.now() + RESEND_COOLDOWN_MS);
      setNow(Date.now());
      focusBox(0);
    } catch (e) {
      if (!mounted.current) return;
      const { kind, text } = failureText(e);
      setError(text);
      if (kind === "throttled") {
        setResendAt(Date.now() + RESEND_COOLDOWN_MS);
        setNow(Date.now());
      }
    } finally {
      if (mounted.current) setResending(false);
    }
  };

  const code = digits.join("");
  const secondsLeft = Math.ceil((resendAt - now) / 1000);
  const cooling = secondsLeft > 0;
  const resendLabel = resending ? t("verify.resending") : cooling ? `${t("verify.resend")} (${secondsLeft}s)` : t("verify.resend");
  const line = networkFlag ? t("verify.still_valid") : (info ?? t("verify.spam"));

  return (
    <div style={{ display: "flex", flexDirection: "column", alignItems: "center", gap: 14, textAlign: "center" }}>
      <h2 style={{ margin: 0, fontSize: 26, fontWeight: 700, color: ONBOARDING_PALETTE.ink }}>{t("verify.title")}</h2>
      <p style={{ margin: 0, color: ONBOARDING_PALETTE.muted, fontSize: 15 }}>
        {email ? fill(t("verify.sub"), { email }) : t("verify.sub_nomail")}
      </p>
      <div role="group" aria-label={t("verify.code_aria")} style={{ display: "flex", gap: 10, marginTop: 6 }}>
        {digits.map((d, i) => (
          <input
            key={i}
            ref={(el) => {
              boxes.current[i] = el;
            }}
            aria-label={fill(t("verify.digit_aria"), { n: i + 1 })}
            inputMode="numeric"
            autoComplete={i === 0 ? "one-time-code" : "off"}
            maxLength={BOXES}
            value={d}
            disabled={verifying}
            tabIndex={active ? 0 : -1}
            onFocus={(e) => e.currentTarget.select()}
            onChange={(e) => write(i, e.currentTarget.value)}
            onPaste={(e) => onPaste(i, e)}
            onKeyDown={(e) => onKeyDown(i, e)}
            style={{
              width: 48,
              height: 58,
              textAlign: "center",
              fontSize: 24,
              fontWeight: 600,
              borderRadius: 12,
              border: `1.5px solid ${d ? ONBOARDING_PALETTE.ink : ONBOARDING_PALETTE.field}`,
              background: ONBOARDING_PALETTE.card,
              color: ONBOARDING_PALETTE.ink,
              outlineColor: ONBOARDING_PALETTE.accent,
            }}
          />
        ))}
      </div>
      <InlineError message={error} visible={error !== null} />
      <p style={{ margin: 0, fontSize: 13.5, color: ONBOARDING_PALETTE.muted, maxWidth: 380 }}>{line}</p>
      <button
        type="button"
        onClick={() => void resend()}
        disabled={!active || resending || cooling}
        style={{
          border: "none",
          background: "none",
          cursor: !active || resending || cooling ? "default" : "pointer",
          color: exhausted ? ONBOARDING_PALETTE.accent : ONBOARDING_PALETTE.ink,
          fontWeight: exhausted ? 700 : 500,
          opacity: cooling ? 0.45 : 1,
          fontSize: 14,
        }}
      >
        {resendLabel}
      </button>
      <PrimaryButton
        label={verifying ? t("verify.confirming") : t("verify.confirm")}
        disabled={!active || verifying || code.length < BOXES}
        onClick={() => void submit(code)}
        width="100%"
        style={{ maxWidth: 380 }}
      />
      {onExit && (
        <button
          type="button"
          onClick={onExit}
          disabled={verifying}
          style={{ border: "none", background: "none", cursor: verifying ? "default" : "pointer", color: ONBOARDING_PALETTE.muted, fontSize: 14 }}
        >
          {t("verify.use_another")}
        </button>
      )}
    </div>
  );
}

