// The sign-in screen of a returning user, with password reset and, for an account whose address is
// not verified yet, the verification card in place of the form.
import { useEffect, useRef, useState, type FormEvent } from "react";
import { useAuth } from "../../account/auth";
import { errorText, isNetworkError } from "../../bridge/native";
import { currentLanguage, useTranslate, type LanguageId } from "../../dictionary";
import { BrandLockup, EntryFrame } from "../../ui/entry/frame";
import { InlineError, Mascot, ONBOARDING_PALETTE, PrimaryButton } from "../../ui/entry/kit";
import { VerifyCodeForm } from "../../ui/entry/VerifyCodeForm";
import { fieldStyle, labelStyle, textButtonStyle } from "./fields";
import { PasswordResetPanel } from "./PasswordResetPanel";

// The visibility toggle's labels: a small table of their own, outside the dictionary.
export const PASSWORD_VISIBILITY_LABELS: Readonly<Record<LanguageId, { show: string; hide: string }>> = {
  en: { show: "Show password", hide: "Hide password" },
  fr: { show: "Afficher le mot de passe", hide: "Masquer le mot de passe" },
};

export function signInErrorText(error: unknown, t: (key: "verify.err_network" | "auth.err_generic") => string): string {
  if (isNetworkError(error)) return t("verify.err_network");
  const text = errorText(error);
  return text.trim() === "" ? t("auth.err_generic") : text;
}

function EyeGlyph({ open }: { open: boolean }) {
  return (
    <svg width="18" height="18" viewBox="0 0 20 20" aria-hidden="true">
      <path d="M1.5 10s3-6 8.5-6 8.5 6 8.5 6-3 6-8.5 6-8.5-6-8.5-6z" fill="none" stroke="currentColor" strokeWidth="1.6" />
      <circle cx="10" cy="10" r="2.6" fill="currentColor" />
      {!open && <path d="M3 17L17 3" stroke="currentColor" strokeWidth="1.6" strokeLinecap="round" />}
    </svg>
  );
}

export function SignInScreen({ onCreateAccount, initialEmail = "" }: { onCreateAccount: () => void; initialEmail?: string }) {
  const t = useTranslate();
  const pending = useAuth((s) => s.pendingVerify);
  const [email, setEmail] = useState(initialEmail);
  const [password, setPassword] = useState("");
  const [reveal, setReveal] = useState(false);
  const [focus, setFocus] = useState<"email" | "password" | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const busyRef = useRef(false);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  if (pending) {
    return (
      <EntryFrame>
        <div style={{ display: "flex", flexDirection: "column", alignItems: "center", gap: 28 }}>
          <BrandLockup />
          <div style={{ width: "100%", maxWidth: 470, padding: "34px 30px", borderRadius: 22, background: "#fff", boxShadow: "0 10px 40px rgba(26,23,20,0.08)" }}>
            <VerifyCodeForm
              email={pending.user.email || null}
              onVerified={() => useAuth.getState().confirmVerified()}
              onExit={() => useAuth.getState().abandonVerify()}
            />
          </div>
        </div>
      </EntryFrame>
    );
  }

  const submit = async (e?: FormEvent) => {
    e?.preventDefault();
    if (busyRef.current) return;
    setError(null);
    if (email.trim() === "" || password === "") {
      setError(t("auth.err_enter_credentials"));
      return;
    }
    busyRef.current = true;
    setBusy(true);
    try {
      await useAuth.getState().signIn(email.trim(), password);
    } catch (err) {
      if (mounted.current) setError(signInErrorText(err, t));
    } finally {
      busyRef.current = false;
      if (mounted.current) setBusy(false);
    }
  };

  const labels = PASSWORD_VISIBILITY_LABELS[currentLanguage()];

  return (
    <EntryFrame>
      <div className="kl-signin" style={{ display: "flex", flexWrap: "wrap", alignItems: "center", justifyContent: "center", columnGap: 56, rowGap: 8 }}>
        <div style={{ flex: "1 1 380px", maxWidth: 480, display: "flex", flexDirection: "column", gap: 14 }}>
          <BrandLockup />
          <div
            style={{
              height: 196,
              display: "flex",
              justifyContent: "center",
              overflow: "hidden",
              transform: focus === "password" ? "translateY(-12px)" : "none",
              transition: "transform 360ms ease",
            }}
          >
            <div style={{ width: 196, transform: reveal ? "scale(1.04)" : "scale(1)", transition: "transform 360ms ease" }}>
              <Mascot pose={reveal ? "open" : "clasped"} />
            </div>
          </div>
          <h1 style={{ margin: 0, fontSize: 34, fontWeight: 800, letterSpacing: "-0.02em" }}>{t("auth.brand_title")}</h1>
          <p style={{ margin: 0, fontSize: 16, color: ONBOARDING_PALETTE.muted }}>{t("auth.subtitle_login")}</p>
        </div>
        <form onSubmit={(e) => void submit(e)} noValidate style={{ flex: "1 1 320px", maxWidth: 400, display: "flex", flexDirection: "column", gap: 14 }}>
          <label style={labelStyle}>
            {t("auth.email")}
            <input
              type="email"
              autoComplete="email"
              value={email}
              placeholder={t("auth.email_placeholder")}
              onFocus={() => setFocus("email")}
              onBlur={() => setFocus(null)}
              onChange={(e) => {
                setEmail(e.currentTarget.value);
                setError(null);
              }}
              style={fieldStyle(focus === "email")}
            />
          </label>
          <label style={labelStyle}>
            {t("auth.password")}
            <span style={{ position: "relative", display: "flex" }}>
              <input
                type={reveal ? "text" : "password"}
                autoComplete="current-password"
                value={password}
                placeholder={t("auth.password_placeholder_login")}
                onFocus={() => setFocus("password")}
                onBlur={() => setFocus(null)}
                onChange={(e) => {
                  setPassword(e.currentTarget.value);
                  setError(null);
                }}
                // No wider than the e-mail field: a password input's own minimum width (its
                // default size in the web view's font) would otherwise push past the column.
                style={{ ...fieldStyle(focus === "password"), flex: 1, minWidth: 0, width: "100%", paddingRight: 44 }}
              />
              <button
                type="button"
                aria-label={reveal ? labels.hide : labels.show}
                title={reveal ? labels.hide : labels.show}
                aria-pressed={reveal}
                onClick={() => setReveal((r) => !r)}
                style={{ position: "absolute", right: 8, top: 0, bottom: 0, border: "none", background: "none", color: ONBOARDING_PALETTE.muted, cursor: "pointer" }}
              >
                <EyeGlyph open={reveal} />
              </button>
            </span>
          </label>
          <PasswordResetPanel email={email} />
          <div className={error ? "kl-rise" : undefined}>
            <InlineError message={error} visible={error !== null} />
          </div>
          <PrimaryButton
            type="submit"
            label={
              busy ? (
                <span style={{ display: "inline-flex", alignItems: "center", gap: 8 }}>
                  <span className="kl-spinner" aria-hidden="true" />
                  {t("auth.please_wait")}
                </span>
              ) : (
                t("auth.sign_in")
              )
            }
            onClick={() => undefined}
            width="100%"
          />
          <p style={{ margin: 0, fontSize: 14, color: ONBOARDING_PALETTE.muted, textAlign: "center" }}>
            {t("auth.new_here")}{" "}
            <button type="button" style={{ ...textButtonStyle, color: ONBOARDING_PALETTE.accent }} onClick={onCreateAccount}>
              {t("auth.create_one")}
            </button>
          </p>
          <p style={{ margin: "6px 0 0", fontSize: 12.5, color: ONBOARDING_PALETTE.faint, textAlign: "center" }}>{t("auth.footer_login")}</p>
        </form>
      </div>
    </EntryFrame>
  );
}
