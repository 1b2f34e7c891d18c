// "Forgot your password?": asks the cloud service to mail a reset link. Success and every refusal
// other than a transport failure look the same, so the screen never tells whether an account exists.
import { useEffect, useRef, useState } from "react";
import { isNetworkError } from "../../bridge/native";
import { sendPasswordReset } from "../../account/verify";
import { useTranslate } from "../../dictionary";
import { isValidEmail } from "../../ui/entry/email";
import { InlineError, ONBOARDING_PALETTE, PrimaryButton } from "../../ui/entry/kit";
import { fieldStyle, labelStyle, textButtonStyle } from "./fields";


export function PasswordResetPanel({ email }: { email: string }) {
  const t = useTranslate();
  const [open, setOpen] = useState(false);
  const [address, setAddress] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [sending, setSending] = useState(false);
  const [sent, setSent] = useState(false);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  if (!open) {
    return (
      <div style={{ textAlign: "right" }}>
        <button
          type="button"
          style={textButtonStyle}
          onClick={() => {
            setAddress(email.trim());
            setError(null);
            setSent(false);
            setOpen(true);
          }}
        >
          {t("auth.forgot")}
        </button>
      </div>
    );
  }

  const send = async () => {
    if (sending || sent) return;
    const trimmed = address.trim();
    if (!isValidEmail(trimmed)) {
      setError(t("auth.reset_err_email"));
      return;
    }
    setError(null);
    setSending(true);
    try {
      await sendPasswordReset(trimmed);
      if (mounted.current) setSent(true);
    } catch (e) {
      if (!mounted.current) return;
      if (isNetworkError(e)) setError(t("auth.reset_err_network"));
      else setSent(true);
    } finally {
      if (mounted.current) setSending(false);
    }
  };

  return (
    <section
      aria-label={t("auth.reset_title")}
      style={{ marginTop: 10, padding: 18, borderRadius: 16, background: ONBOARDING_PALETTE.card, border: `1px solid ${ONBOARDING_PALETTE.line}` }}
    >
      <h3 style={{ margin: "0 0 4px", fontSize: 16, fontWeight: 700 }}>{t("auth.reset_title")}</h3>
      {sent ? (
        <div role="status" style={{ fontSize: 14, color: ONBOARDING_PALETTE.ink, lineHeight: 1.45 }}>
          <p style={{ margin: "6px 0" }}>{t("auth.reset_sent")}</p>
          <p style={{ margin: 0, color: ONBOARDING_PALETTE.muted }}>{t("auth.reset_open_web")}</p>
        </div>
      ) : (
        <>
          <p style={{ margin: "0 0 10px", fontSize: 13.5, color: ONBOARDING_PALETTE.muted }}>{t("auth.reset_hint")}</p>
          <label style={labelStyle}>
            {t("auth.email")}
            <input
              type="email"
              autoFocus
              value={address}
              placeholder={t("auth.email_placeholder")}
              onChange={(e) => {
                setAddress(e.currentTarget.value);
                setError(null);
              }}
              onKeyDown={(e) => {
                if (e.key === "Enter") {
                  e.preventDefault();
                  void send();
                }
              }}
              style={fieldStyle(false)}
            />
          </label>
          <InlineError message={error} visible={error !== null} />
          <div style={{ display: "flex", gap: 12, alignItems: "center", marginTop: 8 }}>
            <PrimaryButton label={sending ? t("auth.reset_sending") : t("auth.reset_send")} onClick={() => void send()} style={{ height: 42, fontSize: 14.5 }} />
            <button type="button" style={textButtonStyle} onClick={() => setOpen(false)}>
              {t("auth.reset_cancel")}
            </button>
          </div>
        </>
      )}
    </section>
  );
}
