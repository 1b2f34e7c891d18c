// "What is your average screentime?" — a tank filled from the bottom, dragged or moved with the keys.
import { useEffect, useRef, type PointerEvent as ReactPointerEvent } from "react";
import { countText, useTranslate } from "../../dictionary";
import { useOnboarding } from "../../stores/onboarding";
import { ONBOARDING_PALETTE, PrimaryButton } from "../../ui/entry/kit";
import { HINT_STYLE, StepBody, TITLE_STYLE, isTextField, useAdvanceOnce, useWindowKeys, type StepProps } from "./stepKit";
import { hoursAt, tankFillPercent } from "./steps";

const TANK_W = 120;
const TANK_H = 184;

function wholeHours(h: number): number {
  return Number.isFinite(h) ? Math.min(12, Math.max(0, Math.round(h))) : 6;
}

export function ScreentimeStep({ active, onAdvance }: StepProps) {
  const t = useTranslate();
  const advance = useAdvanceOnce(active, onAdvance);
  const hours = wholeHours(useOnboarding((s) => s.answers.selfReportedDailyHours));
  const tank = useRef<HTMLDivElement>(null);

  const set = (h: number) => {
    const next = wholeHours(h);
    if (next !== useOnboarding.getState().answers.selfReportedDailyHours) useOnboarding.getState().patch({ selfReportedDailyHours: next });
  };

  const fromPointer = (e: ReactPointerEvent) => {
    const r = tank.current?.getBoundingClientRect();
    if (!r) return;
    set(hoursAt(r.bottom - e.clientY, r.height));
  };

  useWindowKeys(active, (e) => {
    if (isTextField(e.target)) return;
    if (e.key === "ArrowUp" || e.key === "ArrowDown") {
      e.preventDefault();
      set(useOnboarding.getState().answers.selfReportedDailyHours + (e.key === "ArrowUp" ? 1 : -1));
    } else if (e.key === "Enter") {
      // A focused button answers Enter itself; the slider does not.
      if (e.target instanceof HTMLButtonElement) return;
      e.preventDefault();
      advance();
    }
  });

  // The slider takes the focus once the step takes input (after the keys above listen), so a
  // keyboard user starts on it and Tab goes on to Continue.
  useEffect(() => {
    if (active && !isTextField(document.activeElement)) tank.current?.focus({ preventScroll: true });
  }, [active]);

  const fillPct = tankFillPercent(hours);
  return (
    <StepBody gap={12}>
      <h1 style={{ ...TITLE_STYLE, fontSize: 30 }}>{t("onb.time.title")}</h1>
      <p style={HINT_STYLE}>{t("onb.time.hint")}</p>
      <div style={{ display: "flex", alignItems: "center", gap: 34 }}>
        <div style={{ fontSize: 64, fontWeight: 800, color: ONBOARDING_PALETTE.accent, minWidth: 120, textAlign: "right" }}>
          {hours}
          <span style={{ fontSize: 30 }}>h</span>
        </div>
        <div style={{ display: "flex", alignItems: "stretch", gap: 8 }}>
          <div
            ref={tank}
            role="slider"
            tabIndex={0}
            aria-label={t("onb.time.aria")}
            aria-valuemin={0}
            aria-valuemax={12}
            aria-valuenow={hours}
            aria-valuetext={countText(t, "onb.time.aria_value", hours)}
            aria-orientation="vertical"
            onPointerDown={(e) => {
              if (!active) return;
              e.currentTarget.setPointerCapture?.(e.pointerId);
              fromPointer(e);
            }}
            onPointerMove={(e) => {
              if (active && e.currentTarget.hasPointerCapture?.(e.pointerId)) fromPointer(e);
            }}
            onPointerUp={(e) => e.currentTarget.releasePointerCapture?.(e.pointerId)}
            style={{
              position: "relative",
              width: TANK_W,
              height: TANK_H,
              borderRadius: 28,
              background: ONBOARDING_PALETTE.card,
              border: `1.5px solid ${ONBOARDING_PALETTE.field}`,
              overflow: "hidden",
              cursor: "ns-resize",
              touchAction: "none",
              outline: "none",
            }}
          >
            <div style={{ position: "absolute", left: 0, right: 0, bottom: 0, height: `${fillPct}%`, background: ONBOARDING_PALETTE.accent, transition: "height 120ms ease" }} />
            <div
              aria-hidden="true"
              style={{
                position: "absolute",
                left: "50%",
                bottom: `calc(${fillPct}% - 11px)`,
                width: 22,
                height: 22,
                marginLeft: -11,
                borderRadius: "50%",
                background: "#fff",
                boxShadow: "0 2px 6px rgba(0,0,0,0.25)",
                transition: "bottom 120ms ease",
              }}
            />
          </div>
          <div aria-hidden="true" style={{ display: "flex", flexDirection: "column", justifyContent: "space-between", fontSize: 12, color: ONBOARDING_PALETTE.muted }}>
            <span>12h</span>
            <span>6h</span>
            <span>0h</span>
          </div>
        </div>
      </div>
      <p style={HINT_STYLE}>{t("onb.time.note")}</p>
      <PrimaryButton label={t("onb.continue")} onClick={() => advance()} width={240} />
    </StepBody>
  );
}
