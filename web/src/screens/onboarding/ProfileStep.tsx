// "What's your current status?" — one click chooses, and the step moves on a moment later.
import { useEffect, useState } from "react";
import { profileOptionKey, useTranslate } from "../../dictionary";
import { PROFILES } from "../../model/constants";
import { useOnboarding } from "../../stores/onboarding";
import { ChoicePill, useDelayedCall } from "../../ui/entry/kit";
import { StepBody, TITLE_STYLE, useAdvanceOnce, type StepProps } from "./stepKit";
import { TIMING } from "./steps";

// Profiles that never have a university to name.
const WITHOUT_UNIVERSITY = new Set(["high_school", "working"]);

export function ProfileStep({ active, onAdvance }: StepProps) {
  const t = useTranslate();
  const advance = useAdvanceOnce(active, onAdvance);
  const stored = useOnboarding((s) => s.answers.profile);
  const [selected, setSelected] = useState<string | null>(stored);
  const [chosen, setChosen] = useState(false);
  useDelayedCall(() => advance(), chosen ? TIMING.profileAdvance : null);

  useEffect(() => {
    if (active) return;
    setSelected(useOnboarding.getState().answers.profile);
    setChosen(false);
  }, [active]);

  const choose = (slug: string) => {
    if (!active || chosen) return;
    setSelected(slug);
    setChosen(true);
    useOnboarding.getState().patch(WITHOUT_UNIVERSITY.has(slug) ? { profile: slug, university: null } : { profile: slug });
  };

  return (
    <StepBody gap={26}>
      <h1 style={TITLE_STYLE}>{t("onb.profile.title")}</h1>
      <div style={{ display: "flex", flexWrap: "wrap", justifyContent: "center", gap: 12, maxWidth: 760 }}>
        {PROFILES.map((p, i) => (
          <ChoicePill
            key={p.slug}
            label={t(profileOptionKey(p.slug))}
            selected={selected === p.slug}
            dimmed={chosen && selected !== p.slug}
            delayMs={TIMING.profileFirstPill + i * TIMING.profilePillStep}
            onClick={() => choose(p.slug)}
          />
        ))}
      </div>
    </StepBody>
  );
}
