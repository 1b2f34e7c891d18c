// "How old are you?" — two digits typed on the keyboard, with no text field to click into.
import { useEffect, useState } from "react";
import { fill, useTranslate } from "../../dictionary";
import { useOnboarding } from "../../stores/onboarding";
import { InlineError, ONBOARDING_PALETTE, PrimaryButton, TypeCaret, useDelayedCall, useReducedMotion, useTypewriter } from "../../ui/entry/kit";
import { HINT_STYLE, StepBody, TITLE_STYLE, isTextField, shakeClass, useAdvanceOnce, useWindowKeys, type StepProps } from "./stepKit";
import { TIMING } from "./steps";

// Where each typed line starts and when the input shows, from the step's opening.
export function ageSchedule(greeting: string, line2: string, line3: string) {
  const line2At = TIMING.ageGreetingDelay + TIMING.ageGreetingCharMs * greeting.length + TIMING.ageLine2Pause;
  const line3At = line2At + TIMING.ageLine2CharMs * line2.length + TIMING.ageLine3Pause;
  return { line2At, line3At, inputAt: line3At + TIMING.ageLine3CharMs * line3.length + TIMING.ageInputPause };
}

// The typed digits after one more key: digits append up to two, Backspace removes the last.
export function typeAgeKey(digits: string, key: string): string {
  if (/^[0-9]$/.test(key)) return digits.length < 2 ? digits + key : digits;
  if (key === "Backspace") return digits.slice(0, -1);
  return digits;
}

export function AgeStep({ active, onAdvance }: StepProps) {
  const t = useTranslate();
  const reduced = useReducedMotion();
  const advance = useAdvanceOnce(active, onAdvance);
  const name = useOnboarding((s) => s.answers.displayName.trim());
  const greeting = name ? fill(t("onb.age.greeting"), { name }) : t("onb.age.greeting_anon");
  const line2 = t("onb.age.line2");
  const line3 = t("onb.age.line3");
  const at = ageSchedule(greeting, line2, line3);
  const l1 = useTypewriter(greeting, TIMING.ageGreetingCharMs, TIMING.ageGreetingDelay);
  const l2 = useTypewriter(line2, TIMING.ageLine2CharMs, at.line2At);
  const l3 = useTypewriter(line3, TIMING.ageLine3CharMs, at.line3At);
  const [inputShown, setInputShown] = useState(reduced);
  useDelayedCall(() => setInputShown(true), inputShown ? null : at.inputAt);
  useEffect(() => {
    if (reduced) setInputShown(true);
  }, [reduced]);

  const [digits, setDigits] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [shaking, setShaking] = useState(false);
  useDelayedCall(() => setShaking(false), shaking ? TIMING.shake : null);

  const submit = () => {
    if (digits.length < 2) {
      setError(t("onb.age.err"));
      setShaking(true);
      return;
    }
    useOnboarding.getState().patch({ age: Number.parseInt(digits, 10) });
    advance();
  };

  useWindowKeys(active, (e) => {
    if (isTextField(e.target) || e.metaKey || e.ctrlKey || e.altKey) return;
    if (e.key === "Enter") {
      e.preventDefault();
      submit();
      return;
    }
    const next = typeAgeKey(digits, e.key);
    if (next === digits) return;
    e.preventDefault();
    if (next.length > digits.length) setError(null);
    setDigits(next);
  });

  const lines = [l1, l2, l3];
  return (
    <StepBody gap={10}>
      {lines.map((l, i) => (
        <p key={i} style={{ ...TITLE_STYLE, fontSize: i === 2 ? 34 : 26, fontWeight: i === 2 ? 700 : 500, minHeight: "1.2em" }}>
          {l.shown}
          {i === lines.findIndex((x) => !x.done) && l.shown.length > 0 && <TypeCaret visible />}
        </p>
      ))}
      <div style={{ display: "flex", flexDirection: "column", alignItems: "center", gap: 12, marginTop: 8, opacity: inputShown ? 1 : 0, transition: "opacity 260ms ease" }}>
        <div className={shakeClass(shaking, reduced)} style={{ display: "flex", gap: 14 }} aria-hidden="true">
          {[0, 1].map((i) => (
            <div
              key={i}
              data-age-digit={i}
              style={{
                width: 74,
                height: 74,
                borderRadius: "50%",
                display: "flex",
                alignItems: "center",
                justifyContent: "center",
                fontSize: 34,
                fontWeight: 700,
                background: ONBOARDING_PALETTE.card,
                border: `2px solid ${i === digits.length ? ONBOARDING_PALETTE.accent : ONBOARDING_PALETTE.field}`,
                color: ONBOARDING_PALETTE.ink,
              }}
            >
              {digits[i] ?? ""}
            </div>
          ))}
        </div>
        <div role="status" aria-live="polite" style={{ position: "absolute", width: 1, height: 1, overflow: "hidden", clipPath: "inset(50%)" }}>
          {digits.length > 0 ? fill(t("onb.age.aria_value"), { n: digits }) : t("onb.age.aria_empty")}
        </div>
        <InlineError message={error} />
        <PrimaryButton label={t("onb.continue")} onClick={submit} width={240} style={{ opacity: digits.length === 2 ? 1 : 0.45 }} />
        <p style={HINT_STYLE}>{t("onb.age.hint")}</p>
      </div>
    </StepBody>
  );
}
