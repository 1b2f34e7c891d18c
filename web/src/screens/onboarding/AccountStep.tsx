// "Save your plan" — the cloud account is created here. Creating it can wipe this page's data (a
// different account than the last one on this Mac), so the answers are put back afterwards.
import { useRef, useState, type KeyboardEvent } from "react";
import { useAuth } from "../../account/auth";
import { errorText, isNetworkError } from "../../bridge/native";
import { fill, useTranslate } from "../../dictionary";
import { useOnboarding, type OnboardingSnapshot } from "../../stores/onboarding";
import { InlineError, ONBOARDING_PALETTE, PrimaryButton, useDelayedCall } from "../../ui/entry/kit";
import { isValidEmail } from "../../ui/entry/email";
import { VerifyCodeForm } from "../../ui/entry/VerifyCodeForm";
import { StepBody, TITLE_STYLE, useAdvanceOnce, type StepProps } from "./stepKit";
import { TIMING } from "./steps";

export const MIN_PASSWORD_LENGTH = 8;

type Failure = { kind: "taken" } | { kind: "text"; text: string };

// What a failed sign-up shows: an address already in use, an unreachable service, or the service's text.
export function classifySignUpError(e: unknown): Failure | { kind: "network" } {
  const text = errorText(e);
  if (/already exists/i.test(text)) return { kind: "taken" };
  if (isNetworkError(e)) return { kind: "network" };
  return { kind: "text", text };
}

export interface AccountStepProps extends StepProps {
  onExit: (email?: string) => void;
}

export function AccountStep({ active, onAdvance, onExit }: AccountStepProps) {
  const t = useTranslate();
  const advance = useAdvanceOnce(active, onAdvance);
  const name = useOnboarding((s) => s.answers.displayName.trim());
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [error, setError] = useState<Failure | null>(null);
  const [busy, setBusy] = useState(false);
  const [verifying, setVerifying] = useState<string | null>(null);
  const snapshot = useRef<OnboardingSnapshot | null>(null);
  const emailField = useRef<HTMLInputElement>(null);
  const busyNow = useRef(false);

  useDelayedCall(() => emailField.current?.focus(), active && verifying === null ? TIMING.accountFocus : null);

  const restoreAnswers = () => {
    if (snapshot.current) useOnboarding.getState().restore(snapshot.current);
  };

  const submit = async () => {
    if (!active || busyNow.current) return;
    const address = email.trim();
    if (!isValidEmail(address)) {
      setError({ kind: "text", text: t("onb.account.err_email") });
      emailField.current?.focus();
      return;
    }
    if (password.length < MIN_PASSWORD_LENGTH) {
      setError({ kind: "text", text: fill(t("monb.account.err_password"), { n: MIN_PASSWORD_LENGTH }) });
      return;
    }
    busyNow.current = true;
    setBusy(true);
    setError(null);
    snapshot.current = useOnboarding.getState().snapshot();
    try {
      await useAuth.getState().signUp(address, password);
    } catch (e) {
      busyNow.current = false;
      setBusy(false);
      const failure = classifySignUpError(e);
      if (failure.kind === "network") setError({ kind: "text", text: t("verify.err_network") });
      else if (failure.kind === "text") setError({ kind: "text", text: failure.text || t("auth.err_generic") });
      else setError(failure);
      return;
    }
    busyNow.current = false;
    setBusy(false);
    if (useAuth.getState().pendingVerify) {
      setVerifying(address);
      return;
    }
    restoreAnswers();
    advance();
  };

  if (verifying !== null) {
    return (
      <StepBody gap={10}>
        <VerifyCodeForm
          email={verifying}
          active={active}
          onVerified={() => {
            useAuth.getState().confirmVerified();
            restoreAnswers();
            advance();
          }}
          onExit={() => {
            useAuth.getState().abandonVerify();
            onExit();
          }}
        />
      </StepBody>
    );
  }

  const fieldStyle = {
    height: 48,
    width: "100%",
    boxSizing: "border-box" as const,
    borderRadius: 12,
    border: `1.5px solid ${ONBOARDING_PALETTE.field}`,
    background: ONBOARDING_PALETTE.card,
    // Typed text in ink: the field would otherwise take the label's muted colour and read as a
    // placeholder.
    color: ONBOARDING_PALETTE.ink,
    padding: "0 14px",
    fontSize: 16,
    outline: "none",
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Enter") {
      e.preventDefault();
      void submit();
    }
  };
  const labelStyle = { fontSize: 13, fontWeight: 600, color: ONBOARDING_PALETTE.muted, textAlign: "left" as const };

  return (
    <StepBody gap={12}>
      <h1 style={{ ...TITLE_STYLE, fontSize: 30 }}>{name ? fill(t("monb.account.title_named"), { name }) : t("monb.account.title")}</h1>
      <p style={{ margin: 0, fontSize: 15, color: ONBOARDING_PALETTE.muted, maxWidth: 460 }}>{t("monb.account.sub")}</p>
      <div style={{ width: 380, display: "flex", flexDirection: "column", gap: 8, marginTop: 4 }}>
        <label style={labelStyle}>
          {t("auth.email")}
          <input
            ref={emailField}
            type="email"
            autoComplete="email"
            value={email}
            placeholder={t("auth.email_placeholder")}
            onChange={(e) => {
              setEmail(e.target.value);
              setError(null);
            }}
            onKeyDown={onKey}
            style={{ ...fieldStyle, marginTop: 4 }}
          />
        </label>
        <label style={labelStyle}>
          {t("auth.password")}
          <input
            type="password"
            autoComplete="new-password"
            value={password}
            placeholder={fill(t("onb.account.password_placeholder"), { n: MIN_PASSWORD_LENGTH })}
            onChange={(e) => {
              setPassword(e.target.value);
              setError(null);
            }}
            onKeyDown={onKey}
            style={{ ...fieldStyle, marginTop: 4 }}
          />
        </label>
        <div style={{ display: "flex", alignItems: "center", gap: 10, minHeight: 20 }}>
          <InlineError message={error ? (error.kind === "taken" ? t("monb.account.err_taken") : error.text) : null} />
          {error?.kind === "taken" && (
            <button
              type="button"
              onClick={() => onExit(email.trim())}
              style={{ border: "none", background: "none", padding: 0, fontSize: 13.5, fontWeight: 600, color: ONBOARDING_PALETTE.ink, textDecoration: "underline", cursor: "pointer" }}
            >
              {t("monb.account.login_instead")}
            </button>
          )}
        </div>
      </div>
      <PrimaryButton label={busy ? t("onb.account.cta_busy") : t("onb.account.cta")} onClick={() => void submit()} disabled={busy} width={300} />
    </StepBody>
  );
}
