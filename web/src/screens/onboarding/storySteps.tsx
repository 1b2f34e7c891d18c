// The steps that tell the story of the user's screen time and the plan: the shock, the calculation,
// the analysis, the plan and the commitment.
import { useEffect, useRef, useState, type CSSProperties } from "react";
import { countText, fill, useTranslate } from "../../dictionary";
import { screenTimeFigures } from "../../model/format";
import { useOnboarding } from "../../stores/onboarding";
import { releaseMedia } from "../../ui/media";
import { ONBOARDING_PALETTE, PrimaryButton, TypeCaret, useDelayedCall, useReducedMotion, useTypewriter } from "../../ui/entry/kit";
import { StepBody, TITLE_STYLE, useAdvanceOnce, type StepProps } from "./stepKit";
import { TIMING, analysisState, calcSchedule, groupDigits, shockTexts } from "./steps";

export const SHOCK_VIDEO_URL = "/onboarding/bonhomme-choque.mp4";

declare const __KELVANE_SHOCK_VIDEO__: boolean | undefined;
// The build ships the video only where a tool to make it was at hand; without it the scene plays
// without it and its timer still moves on.
export const SHOCK_VIDEO_SHIPPED: boolean = typeof __KELVANE_SHOCK_VIDEO__ !== "undefined" && __KELVANE_SHOCK_VIDEO__ === true;

// The web view's media player takes no address of the program's own scheme, only web, file, data
// and blob addresses: the video is read as the page reads its other files and played from a blob.
// Until it is read nothing shows in its place; when it cannot be read the scene keeps its
// stand-in figure.
export function useShockVideo(shipped: boolean): { src: string | null; failed: boolean } {
  const [state, setState] = useState<{ src: string | null; failed: boolean }>({ src: null, failed: !shipped });
  useEffect(() => {
    if (!shipped) return;
    let live = true;
    let src: string | null = null;
    fetch(SHOCK_VIDEO_URL)
      .then((r) => (r.ok ? r.blob() : Promise.reject(new Error(`HTTP ${r.status}`))))
      .then((blob) => {
        if (!live) return;
        src = URL.createObjectURL(blob);
        setState({ src, failed: false });
      })
      .catch(() => {
        if (live) setState({ src: null, failed: true });
      });
    return () => {
      live = false;
      if (src) URL.revokeObjectURL(src);
    };
  }, [shipped]);
  return state;
}

// The scene's video, emptied as the scene goes so its player does not live on for the rest of the run.
export function SceneVideo({ src, loop, testId, style }: { src: string; loop: boolean; testId?: string; style?: CSSProperties }) {
  const ref = useRef<HTMLVideoElement>(null);
  useEffect(() => {
    const media = ref.current;
    return () => {
      if (media) releaseMedia(media);
    };
  }, []);
  return <video ref={ref} src={src} autoPlay muted playsInline loop={loop} aria-hidden="true" data-testid={testId} style={style} />;
}

function useHours(): number {
  return screenTimeFigures(useOnboarding((s) => s.answers.selfReportedDailyHours)).selfReportedDailyHours;
}

// The display name, or the dictionary's "friend".
function useNameOrFriend(): string {
  const t = useTranslate();
  const name = useOnboarding((s) => s.answers.displayName.trim());
  return name || t("onb.friend");
}

// Milliseconds since the step became current, ticking every `stepMs` while it is.
function useElapsed(active: boolean, stepMs: number): number {
  const [elapsed, setElapsed] = useState(0);
  useEffect(() => {
    if (!active) return;
    const start = Date.now();
    setElapsed(0);
    const timer = setInterval(() => setElapsed(Date.now() - start), stepMs);
    return () => clearInterval(timer);
  }, [active, stepMs]);
  return elapsed;
}

// The video is a square of the scene's flat red. Drawn over the scene's pulsing light it would hide
// the light and show as a hard square; drawn under it, and feathered at every edge, it melts into
// the scene (the figure's face lies well inside the feathering).
const FEATHER =
  "linear-gradient(to right, transparent, #000 16%, #000 84%, transparent), linear-gradient(to bottom, transparent, #000 14%, #000 80%, transparent)";
const SHOCK_VIDEO_STYLE: CSSProperties = {
  width: 300,
  height: 300,
  objectFit: "contain",
  maskImage: FEATHER,
  maskComposite: "intersect",
  WebkitMaskImage: FEATHER,
  WebkitMaskComposite: "source-in",
};

export function ShockStep({ active, onAdvance }: StepProps) {
  const t = useTranslate();
  const reduced = useReducedMotion();
  const advance = useAdvanceOnce(active, onAdvance);
  const hours = useHours();
  const texts = shockTexts(hours);
  const [opened, setOpened] = useState(false);
  const [titled, setTitled] = useState(false);
  useEffect(() => {
    if (active) setOpened(true);
  }, [active]);
  useDelayedCall(() => setTitled(true), opened ? TIMING.shockTitle : null);
  useDelayedCall(() => advance(), active ? TIMING.shockAdvance : null);
  const video = useShockVideo(SHOCK_VIDEO_SHIPPED);

  return (
    <div style={{ position: "absolute", inset: 0, color: "#fff" }}>
      {/* Under the light: the light falls on the video's red as on the scene's, so the two reds
          stay one. */}
      <div style={{ position: "absolute", left: 0, right: 0, top: 70, display: "flex", justifyContent: "center" }}>
        {video.src ? (
          <SceneVideo src={video.src} loop={!reduced} testId="shock-video" style={SHOCK_VIDEO_STYLE} />
        ) : !video.failed ? (
          <div aria-hidden="true" style={{ width: 300, height: 300 }} />
        ) : (
          <div aria-hidden="true" className="kl-onb-shocked" style={{ fontSize: 150, lineHeight: "300px" }}>
            😱
          </div>
        )}
      </div>
      <div
        aria-hidden="true"
        className="kl-onb-light"
        style={{ position: "absolute", left: "50%", top: "38%", width: 520, height: 520, marginLeft: -260, marginTop: -260, borderRadius: "50%", background: "radial-gradient(circle, rgba(255,214,200,0.55), transparent 65%)" }}
      />
      {!reduced && (
        <div aria-hidden="true">
          {[0, 1].map((i) => (
            <div
              key={i}
              className="kl-onb-ring"
              style={{ position: "absolute", left: "50%", top: "38%", width: 240, height: 240, borderRadius: "50%", border: "2px solid rgba(255,255,255,0.5)", animationDelay: `${i * 1.2}s` }}
            />
          ))}
          {[0, 1, 2, 3].map((i) => (
            <div
              key={i}
              className="kl-onb-spark"
              style={{ position: "absolute", left: `${38 + i * 8}%`, top: "56%", width: 6, height: 6, borderRadius: "50%", background: "#ffd9cf", animationDelay: `${i * 0.55}s` }}
            />
          ))}
        </div>
      )}
      <div style={{ position: "absolute", left: 0, right: 0, top: 420, textAlign: "center", opacity: titled ? 1 : 0, transition: "opacity 420ms ease" }}>
        <h1 style={{ ...TITLE_STYLE, color: "#fff", fontSize: 44 }}>{titled ? t(texts.title) : ""}</h1>
        <p style={{ margin: "12px 0 0", fontSize: 19, color: "rgba(255,255,255,0.85)" }}>{titled ? t(texts.sub) : ""}</p>
      </div>
      <div style={{ position: "absolute", left: 260, right: 260, bottom: 40, height: 4, borderRadius: 4, background: "rgba(255,255,255,0.25)", overflow: "hidden" }}>
        <div
          style={{
            height: "100%",
            width: opened ? "100%" : "0%",
            background: "rgba(255,255,255,0.9)",
            transition: opened ? `width ${TIMING.shockBar}ms linear` : "none",
          }}
        />
      </div>
    </div>
  );
}

export function CalcStep({ active, onAdvance }: StepProps) {
  const t = useTranslate();
  const reduced = useReducedMotion();
  const advance = useAdvanceOnce(active, onAdvance);
  const figures = screenTimeFigures(useOnboarding((s) => s.answers.selfReportedDailyHours));
  const line1 = fill(t("onb.calc.line1"), { n: figures.selfReportedDailyHours });
  const line2 = countText(t, "onb.calc.line2", figures.hoursPerYear, groupDigits(figures.hoursPerYear));
  const at = calcSchedule(line1, line2);
  const [opened, setOpened] = useState(false);
  useEffect(() => {
    if (active) setOpened(true);
  }, [active]);
  const typed1 = useTypewriter(opened ? line1 : "", TIMING.calcLine1CharMs, TIMING.calcLine1Start);
  const typed2 = useTypewriter(opened ? line2 : "", TIMING.calcLine2CharMs, at.line2Start + TIMING.calcLine2CharMs);
  const [resultShown, setResultShown] = useState(false);
  useDelayedCall(() => setResultShown(true), opened && !reduced ? at.resultAt : null);
  const [count, setCount] = useState(0);
  useEffect(() => {
    if (reduced) return;
    if (!resultShown || !active) return;
    const timer = setInterval(() => {
      setCount((c) => {
        if (c >= figures.yearsLost) {
          clearInterval(timer);
          return c;
        }
        return c + 1;
      });
    }, TIMING.calcCounterStep);
    return () => clearInterval(timer);
  }, [resultShown, active, reduced, figures.yearsLost]);
  const showResult = reduced || resultShown;
  const shownYears = reduced ? figures.yearsLost : Math.min(count, figures.yearsLost);

  return (
    <StepBody gap={18}>
      <h1 style={{ ...TITLE_STYLE, fontSize: 30 }}>{t("onb.calc.title")}</h1>
      <div style={{ width: 460, padding: "20px 26px", borderRadius: 18, background: ONBOARDING_PALETTE.card, border: `1px solid ${ONBOARDING_PALETTE.line}`, textAlign: "left" }}>
        <div style={{ fontSize: 12.5, fontWeight: 700, letterSpacing: "0.08em", textTransform: "uppercase", color: ONBOARDING_PALETTE.muted }}>{t("onb.calc.eyebrow")}</div>
        <p aria-label={line1} style={{ margin: "10px 0 0", fontSize: 22, fontWeight: 600, minHeight: "1.3em" }}>
          {reduced ? line1 : typed1.shown}
          {!reduced && opened && !typed1.done && typed1.shown.length > 0 && <TypeCaret visible />}
        </p>
        <p aria-label={line2} style={{ margin: "6px 0 0", fontSize: 22, fontWeight: 700, minHeight: "1.3em", color: ONBOARDING_PALETTE.accent }}>
          {reduced ? line2 : typed2.shown}
          {!reduced && typed1.done && !typed2.done && typed2.shown.length > 0 && <TypeCaret visible />}
        </p>
      </div>
      <div style={{ display: "flex", alignItems: "baseline", gap: 10, opacity: showResult ? 1 : 0, transition: "opacity 420ms ease" }} aria-hidden={!showResult}>
        <span data-testid="years-lost" style={{ fontSize: 58, fontWeight: 800, color: ONBOARDING_PALETTE.accent }}>{shownYears}</span>
        <span style={{ fontSize: 22, fontWeight: 700 }}>{countText(t, "onb.calc.years", shownYears)}</span>
        <span style={{ fontSize: 17, color: ONBOARDING_PALETTE.muted }}>{t("onb.calc.sub")}</span>
      </div>
      <PrimaryButton label={t("onb.calc.cta")} onClick={() => advance()} width={260} />
    </StepBody>
  );
}

export function AnalysisStep({ active, onAdvance }: StepProps) {
  const t = useTranslate();
  const advance = useAdvanceOnce(active, onAdvance);
  const elapsed = useElapsed(active, TIMING.analysisTick);
  const state = analysisState(elapsed);
  useDelayedCall(() => advance(), active ? TIMING.analysisDone : null);
  return (
    <StepBody gap={16}>
      <p role="status" style={{ ...TITLE_STYLE, fontSize: 28 }}>
        {t(state.key)}
      </p>
      <div
        role="progressbar"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={state.percent}
        style={{ width: 420, height: 8, borderRadius: 8, background: ONBOARDING_PALETTE.line, overflow: "hidden" }}
      >
        <div style={{ width: `${state.percent}%`, height: "100%", background: ONBOARDING_PALETTE.accent }} />
      </div>
      <p style={{ margin: 0, fontSize: 14, color: ONBOARDING_PALETTE.muted }}>{t("onb.analysis.caption")}</p>
    </StepBody>
  );
}

function PlanCard({ title, note, accent, delayMs }: { title: string; note: string; accent?: boolean; delayMs: number }) {
  const reduced = useReducedMotion();
  const [shown, setShown] = useState(reduced);
  useDelayedCall(() => setShown(true), shown ? null : delayMs);
  return (
    <div
      style={{
        width: 230,
        padding: "18px 18px",
        borderRadius: 18,
        background: accent ? ONBOARDING_PALETTE.accent : ONBOARDING_PALETTE.card,
        color: accent ? "#fff" : ONBOARDING_PALETTE.ink,
        border: `1px solid ${accent ? ONBOARDING_PALETTE.accent : ONBOARDING_PALETTE.line}`,
        textAlign: "left",
        opacity: shown ? 1 : 0,
        transform: shown || reduced ? "none" : "translateY(14px)",
        transition: "opacity 360ms ease, transform 360ms ease",
      }}
    >
      <div style={{ fontWeight: 700, fontSize: 17 }}>{title}</div>
      <div style={{ marginTop: 6, fontSize: 14, opacity: 0.8 }}>{note}</div>
    </div>
  );
}

export function PlanStep({ active, onAdvance }: StepProps) {
  const t = useTranslate();
  const advance = useAdvanceOnce(active, onAdvance);
  const name = useNameOrFriend();
  const reclaim = screenTimeFigures(useOnboarding((s) => s.answers.selfReportedDailyHours)).reclaimDaysPerYear;
  return (
    <StepBody gap={24}>
      <h1 style={{ ...TITLE_STYLE, fontSize: 30 }}>{fill(t("onb.plan.title"), { name })}</h1>
      <div style={{ display: "flex", gap: 14 }}>
        <PlanCard title={t("onb.plan.block")} note={t("onb.plan.block_note")} delayMs={TIMING.planCardStep} />
        <PlanCard title={t("onb.plan.focus")} note={t("onb.plan.focus_note")} delayMs={TIMING.planCardStep * 2} />
        <PlanCard title={countText(t, "onb.plan.reclaim", reclaim)} note={t("onb.plan.reclaim_note")} accent delayMs={TIMING.planCardStep * 3} />
      </div>
      <PrimaryButton label={t("onb.plan.cta")} onClick={() => advance()} width={240} />
    </StepBody>
  );
}

export function CommitStep({ active, onAdvance }: StepProps) {
  const t = useTranslate();
  const advance = useAdvanceOnce(active, onAdvance);
  const name = useNameOrFriend();
  const [pressed, setPressed] = useState(false);
  useDelayedCall(() => advance(), pressed && active ? TIMING.commitAdvance : null);
  return (
    <StepBody gap={18}>
      <h1 style={{ ...TITLE_STYLE, fontSize: 32 }}>{fill(t("onb.commit.title"), { name })}</h1>
      <p style={{ margin: 0, fontSize: 16.5, color: ONBOARDING_PALETTE.muted }}>{t("onb.commit.sub")}</p>
      <button
        type="button"
        aria-pressed={pressed}
        onClick={() => {
          if (active) setPressed(true);
        }}
        style={{
          marginTop: 10,
          width: 220,
          height: 84,
          borderRadius: 24,
          border: "none",
          background: pressed ? ONBOARDING_PALETTE.accentDeep : ONBOARDING_PALETTE.accent,
          color: "#fff",
          fontSize: 24,
          fontWeight: 700,
          cursor: "pointer",
          transform: pressed ? "scale(0.96)" : "none",
          boxShadow: pressed ? "inset 0 3px 8px rgba(0,0,0,0.25)" : "0 8px 20px rgba(200,64,47,0.3)",
          transition: "transform 120ms ease, background 120ms ease",
        }}
      >
        {t("onb.commit.cta")}
      </button>
    </StepBody>
  );
}
