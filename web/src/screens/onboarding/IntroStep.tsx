// The first screen: Quorb says hello.
import { useTranslate } from "../../dictionary";
import { PadlockGlyph } from "../../ui/entry/frame";
import { ONBOARDING_PALETTE, useReducedMotion } from "../../ui/entry/kit";
import { isTextField, useAdvanceOnce, useWindowKeys, type StepProps } from "./stepKit";

export function IntroStep({ active, onAdvance }: StepProps) {
  const t = useTranslate();
  const reduced = useReducedMotion();
  const advance = useAdvanceOnce(active, onAdvance);
  useWindowKeys(active, (e) => {
    if (e.key === "Enter" && !isTextField(e.target)) {
      e.preventDefault();
      advance();
    }
  });
  const fade = { opacity: active ? 1 : 0, transition: "opacity 320ms ease" };
  return (
    <div style={{ position: "absolute", inset: 0 }}>
      <div style={{ position: "absolute", top: 70, left: 0, right: 0, display: "flex", flexDirection: "column", alignItems: "center", gap: 14, ...fade }}>
        <div style={{ display: "flex", alignItems: "center", gap: 8, color: "#fff" }}>
          <PadlockGlyph size={22} color="#fff" />
          <span style={{ fontWeight: 700, fontSize: 20 }}>Kelvane</span>
        </div>
        <h1 style={{ margin: 0, fontSize: 46, fontWeight: 800, letterSpacing: "-0.02em", color: "#fff" }}>{t("onb.intro.title")}</h1>
        <p style={{ margin: 0, fontSize: 17, color: "rgba(255,255,255,0.85)" }}>{t("onb.intro.sub")}</p>
      </div>
      <div style={{ position: "absolute", bottom: 44, left: 0, right: 0, display: "flex", justifyContent: "center", ...fade }}>
        <button
          type="button"
          className={reduced ? undefined : "kl-onb-pulse"}
          onClick={() => advance()}
          style={{
            height: 50,
            padding: "0 30px",
            borderRadius: 999,
            border: "none",
            background: ONBOARDING_PALETTE.accent,
            color: "#fff",
            fontSize: 16.5,
            fontWeight: 600,
            cursor: "pointer",
          }}
        >
          {t("onb.intro.cta")}
        </button>
      </div>
    </div>
  );
}
