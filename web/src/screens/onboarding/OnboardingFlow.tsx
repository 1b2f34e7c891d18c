// A new user's first conversation with Quorb: one step at a time on a fixed stage, each change
// recorded in the funnel run, the answers sent when the account step is left.
import { useEffect, useMemo, useRef, useState, type ComponentType, type ReactNode } from "react";
import { useAuth } from "../../account/auth";
import { useTranslate } from "../../dictionary";
import { useOnboarding } from "../../stores/onboarding";
import { resumeFunnelTrack, trackFunnelStep } from "../../stores/funnel";
import { submitOnboarding } from "../../stores/submission";
import { DragStrip, HelpButton, LanguageSwitch, Ribbon } from "../../ui/entry/frame";
import {
  ENTRY_BACKGROUND,
  ENTRY_FONT_STACK,
  Mascot,
  ONBOARDING_PALETTE,
  StageGlow,
  StepProgress,
  StepStage,
  useReducedMotion,
} from "../../ui/entry/kit";
import { AccountStep } from "./AccountStep";
import { AgeGate } from "./AgeGate";
import { AgeStep } from "./AgeStep";
import { IntroStep } from "./IntroStep";
import { NameStep } from "./NameStep";
import { ProfileStep } from "./ProfileStep";
import { ScreentimeStep } from "./ScreentimeStep";
import { PermissionsStep } from "./PermissionsStep";
import type { StepProps } from "./stepKit";
import {
  MASCOT_LOW_BOTTOM,
  MASCOT_RAISED_BOTTOM,
  REDUCED_TRANSITION,
  STAGE_HEIGHT,
  STAGE_WIDTH,
  STEP_POSES,
  STEP_TRANSITIONS,
  onboardingStepsFor,
  stageScale,
  stepProgress,
  type OnboardingStep,
  type OnboardingTransition,
} from "./steps";
import { AnalysisStep, CalcStep, CommitStep, PlanStep, ShockStep } from "./storySteps";
import { UniversityStep } from "./UniversityStep";

export interface OnboardingFlowProps {
  onDone: () => void;
  onExit: (email?: string) => void;
}

const SHOCK_RED = "#c8402f";

const STEP_COMPONENTS: Record<Exclude<OnboardingStep, "account">, ComponentType<StepProps>> = {
  intro: IntroStep,
  name: NameStep,
  age: AgeStep,
  profile: ProfileStep,
  university: UniversityStep,
  screentime: ScreentimeStep,
  shock: ShockStep,
  calc: CalcStep,
  analysis: AnalysisStep,
  plan: PlanStep,
  commit: CommitStep,
  permissions: PermissionsStep,
};

function useStageScale(): number {
  const read = () => (typeof window === "undefined" ? 1 : stageScale(window.innerWidth, window.innerHeight));
  const [scale, setScale] = useState(read);
  useEffect(() => {
    const update = () => setScale(read());
    window.addEventListener("resize", update);
    return () => window.removeEventListener("resize", update);
  }, []);
  return scale;
}

export function OnboardingFlow({ onDone, onExit }: OnboardingFlowProps) {
  const t = useTranslate();
  const reduced = useReducedMotion();
  const scale = useStageScale();
  const profile = useOnboarding((s) => s.answers.profile);
  const flow = useMemo(() => onboardingStepsFor(profile), [profile]);
  const [current, setCurrent] = useState<OnboardingStep>("intro");
  const [leaving, setLeaving] = useState<{ step: OnboardingStep; transition: OnboardingTransition } | null>(null);
  const [minAge, setMinAge] = useState<number | null>(null);
  const currentRef = useRef<OnboardingStep>("intro");
  const transitioning = useRef(false);
  const mounted = useRef(true);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const latest = useRef({ onDone, onExit, reduced });
  latest.current = { onDone, onExit, reduced };

  useEffect(() => {
    mounted.current = true;
    useOnboarding.getState().begin();
    void resumeFunnelTrack().catch((e) => console.warn("[onboarding] the funnel record was not sent:", e));
    return () => {
      mounted.current = false;
      if (timer.current) clearTimeout(timer.current);
      // Strict mode mounts twice: a remount starts with no transition under way.
      transitioning.current = false;
    };
  }, []);

  // Runs beside the following steps; never awaited by the flow.
  const submit = async () => {
    const s = useOnboarding.getState();
    if (s.submitted || !s.submissionId) return;
    s.markPending();
    const result = await submitOnboarding(s.answers, s.submissionId, s.startedAt);
    if (result.ok) {
      useOnboarding.getState().markSubmitted();
    } else if (result.reason === "age-below-minimum") {
      // The answers are forgotten; the refusal is kept until the age gate has deleted the account.
      useOnboarding.getState().refuse(result.minAge, useAuth.getState().user?.id ?? null);
      if (mounted.current) setMinAge(result.minAge);
    }
    // Any other failure stays pending: the workspace sends it again when it opens.
  };

  const advance = (from: OnboardingStep) => {
    if (transitioning.current || from !== currentRef.current) return;
    const steps = onboardingStepsFor(useOnboarding.getState().answers.profile);
    const at = steps.indexOf(from);
    if (at < 0) return;
    const next = at + 1 < steps.length ? steps[at + 1] : null;
    trackFunnelStep(from, next, { runId: useOnboarding.getState().submissionId, withAccount: true, screenTotal: steps.length });
    if (next === null) {
      latest.current.onDone();
      return;
    }
    if (from === "account") void submit();
    const transition = latest.current.reduced ? REDUCED_TRANSITION : STEP_TRANSITIONS[from];
    transitioning.current = true;
    currentRef.current = next;
    setLeaving({ step: from, transition });
    setCurrent(next);
    timer.current = setTimeout(() => {
      timer.current = null;
      transitioning.current = false;
      if (mounted.current) setLeaving(null);
    }, transition.durationMs);
  };

  const accountMade = useAuth((a) => a.user !== null || a.pendingVerify !== null);
  if (minAge !== null) return <AgeGate minAge={minAge} onLeave={() => latest.current.onExit()} />;

  const renderStep = (step: OnboardingStep, active: boolean): ReactNode => {
    const onAdvance = () => advance(step);
    if (step === "account") return <AccountStep active={active} onAdvance={onAdvance} onExit={(email) => latest.current.onExit(email)} />;
    const Step = STEP_COMPONENTS[step];
    return <Step active={active} onAdvance={onAdvance} />;
  };

  const pose = STEP_POSES[current];
  const transition = leaving?.transition ?? STEP_TRANSITIONS[current];
  const shock = current === "shock";
  const intro = current === "intro";
  const onRed = shock || intro;

  return (
    <div
      className="kl-entry"
      data-screen="onboarding"
      data-step={current}
      style={{ position: "fixed", inset: 0, background: ENTRY_BACKGROUND, fontFamily: ENTRY_FONT_STACK, color: ONBOARDING_PALETTE.ink, overflow: "hidden" }}
    >
      <Ribbon corner="tl" />
      <Ribbon corner="tr" />
      <Ribbon corner="bl" />
      <Ribbon corner="br" />
      <div
        aria-hidden="true"
        style={{
          position: "absolute",
          left: 0,
          right: 0,
          top: 0,
          height: "60%",
          borderRadius: "0 0 48% 48% / 0 0 18% 18%",
          background: `linear-gradient(180deg, ${ONBOARDING_PALETTE.accentDeep}, ${ONBOARDING_PALETTE.accent})`,
          opacity: intro ? 1 : 0,
          transform: intro ? "none" : "translateY(-40px)",
          transition: reduced ? "opacity 120ms linear" : "opacity 700ms ease, transform 780ms ease",
        }}
      />
      <div
        aria-hidden="true"
        style={{ position: "absolute", inset: 0, background: SHOCK_RED, opacity: shock ? 1 : 0, transition: reduced ? "opacity 120ms linear" : "opacity 480ms ease" }}
      />
      <div
        data-stage=""
        style={{
          position: "absolute",
          left: "50%",
          top: "50%",
          width: STAGE_WIDTH,
          height: STAGE_HEIGHT,
          transform: `translate(-50%, -50%) scale(${scale})`,
        }}
      >
        <StageGlow glow={pose.glow} halo={!intro} />
        <div style={{ position: "absolute", top: 30, left: 0, right: 0, display: "flex", justifyContent: "center", zIndex: 1 }}>
          <StepProgress value={stepProgress(current, flow)} />
        </div>
        <div
          data-mascot=""
          className={reduced || pose.pose === null ? undefined : intro ? "kl-onb-idle-intro" : `kl-onb-idle-${pose.pose}`}
          style={{
            position: "absolute",
            left: "50%",
            bottom: pose.raised ? MASCOT_RAISED_BOTTOM : MASCOT_LOW_BOTTOM,
            width: pose.raised ? 190 : 360,
            marginLeft: pose.raised ? -95 : -180,
            opacity: pose.pose === null ? 0 : 1,
            transition: reduced ? "opacity 120ms linear" : "bottom 600ms ease, width 600ms ease, margin-left 600ms ease, opacity 300ms ease",
            pointerEvents: "none",
          }}
        >
          <Mascot pose={pose.pose ?? STEP_POSES.permissions.pose ?? "open"} />
        </div>
        {leaving && (
          <StepStage key={leaving.step} state="leaving" pose={leaving.transition}>
            {renderStep(leaving.step, false)}
          </StepStage>
        )}
        <StepStage key={current} state={leaving ? "entering" : "idle"} pose={transition} enterDelayMs={leaving?.transition.enterDelayMs ?? 0}>
          {renderStep(current, leaving === null)}
        </StepStage>
      </div>
      <DragStrip />
      <div data-onboarding-corner="" style={{ position: "absolute", top: 14, right: 22, zIndex: 2, display: "flex", alignItems: "center", gap: 10 }}>
        {/* Once this flow has made the account, it is the account: no other one to log in to. */}
        {!accountMade && (
          <>
            <span style={{ fontSize: 13, color: onRed ? "rgba(255,255,255,0.85)" : ONBOARDING_PALETTE.muted }}>{t("onb.have_account")}</span>
            <button
              type="button"
              onClick={() => latest.current.onExit()}
              style={{
                height: 28,
                padding: "0 14px",
                borderRadius: 999,
                border: `1px solid ${onRed ? "rgba(255,255,255,0.6)" : ONBOARDING_PALETTE.field}`,
                background: onRed ? "rgba(255,255,255,0.14)" : ONBOARDING_PALETTE.card,
                color: onRed ? "#fff" : ONBOARDING_PALETTE.ink,
                fontSize: 13,
                fontWeight: 600,
                cursor: "pointer",
              }}
            >
              {t("onb.login")}
            </button>
          </>
        )}
        <HelpButton onDark={onRed} />
      </div>
      <div style={{ position: "absolute", right: 20, bottom: 16, zIndex: 2 }}>
        <LanguageSwitch tone={shock ? "dark" : "light"} />
      </div>
    </div>
  );
}
