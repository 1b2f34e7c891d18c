// "First, what should I call you?"
import { useEffect, useRef, useState } from "react";
import { useTranslate } from "../../dictionary";
import { InlineError, ONBOARDING_PALETTE, PrimaryButton, TypeCaret, useDelayedCall, useReducedMotion, useTypewriter } from "../../ui/entry/kit";
import { useOnboarding } from "../../stores/onboarding";
import { HINT_STYLE, StepBody, TITLE_STYLE, shakeClass, useAdvanceOnce, type StepProps } from "./stepKit";
import { TIMING } from "./steps";

export function NameStep({ active, onAdvance }: StepProps) {
  const t = useTranslate();
  const reduced = useReducedMotion();
  const advance = useAdvanceOnce(active, onAdvance);
  const question = t("onb.name.question");
  const typed = useTypewriter(question, TIMING.nameCharMs, TIMING.nameDelay);
  const [value, setValue] = useState(() => useOnboarding.getState().answers.displayName);
  const [error, setError] = useState<string | null>(null);
  const [shaking, setShaking] = useState(false);
  const field = useRef<HTMLInputElement>(null);
  const shown = typed.done;

  useDelayedCall(() => field.current?.focus(), shown && active ? TIMING.fieldFocus : null);
  useDelayedCall(() => setShaking(false), shaking ? TIMING.shake : null);
  useEffect(() => {
    if (!active) setShaking(false);
  }, [active]);

  const submit = () => {
    if (!active) return;
    const name = value.trim();
    if (name === "") {
      setError(t("onb.name.err"));
      setShaking(true);
      return;
    }
    useOnboarding.getState().patch({ displayName: name });
    advance();
  };

  const filled = value.trim() !== "";
  return (
    <StepBody gap={22}>
      <h1 aria-label={question} style={TITLE_STYLE}>
        {typed.shown}
        <TypeCaret visible={!typed.done} />
      </h1>
      <div style={{ display: "flex", flexDirection: "column", alignItems: "center", gap: 14, opacity: shown ? 1 : 0, transition: "opacity 260ms ease" }}>
        <div className={shakeClass(shaking, reduced)}>
          <input
            ref={field}
            type="text"
            value={value}
            autoComplete="given-name"
            placeholder={t("onb.name.placeholder")}
            aria-label={t("onb.name.placeholder")}
            aria-invalid={error ? true : undefined}
            disabled={!shown}
            onChange={(e) => {
              setValue(e.target.value);
              setError(null);
            }}
            onKeyDown={(e) => {
              if (e.key === "Enter") {
                e.preventDefault();
                submit();
              }
            }}
            style={{
              width: 420,
              fontSize: 34,
              fontWeight: 600,
              textAlign: "center",
              border: "none",
              borderBottom: `2px solid ${filled ? ONBOARDING_PALETTE.accent : ONBOARDING_PALETTE.field}`,
              background: "transparent",
              outline: "none",
              padding: "6px 0",
              color: ONBOARDING_PALETTE.ink,
              transition: "border-color 200ms ease",
            }}
          />
        </div>
        <InlineError message={error} />
        <PrimaryButton label={t("onb.continue")} onClick={submit} width={240} style={{ opacity: filled ? 1 : 0.45 }} />
        <p style={HINT_STYLE}>{t("onb.name.hint")}</p>
      </div>
    </StepBody>
  );
}
