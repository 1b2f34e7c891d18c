// Where onboarding ends for someone under the service's minimum age: nothing they entered is kept.
import { useAuth } from "../../account/auth";
import { fill, useTranslate } from "../../dictionary";
import { useOnboarding } from "../../stores/onboarding";
import { DragStrip, HelpButton } from "../../ui/entry/frame";
import { ENTRY_BACKGROUND, ENTRY_FONT_STACK, ONBOARDING_PALETTE, PrimaryButton } from "../../ui/entry/kit";

export function AgeGate({ minAge, onLeave }: { minAge: number; onLeave: () => void }) {
  const t = useTranslate();
  const leave = async () => {
    useOnboarding.getState().reset();
    try {
      await useAuth.getState().signOut();
    } catch (e) {
      console.warn("[onboarding] signing out after the age check failed:", e);
    }
    onLeave();
  };
  return (
    <div style={{ position: "fixed", inset: 0, background: ENTRY_BACKGROUND, fontFamily: ENTRY_FONT_STACK, color: ONBOARDING_PALETTE.ink }}>
      <DragStrip />
      <div style={{ position: "absolute", top: 18, right: 24, zIndex: 2 }}>
        <HelpButton />
      </div>
      <div style={{ position: "absolute", inset: 0, display: "flex", flexDirection: "column", alignItems: "center", justifyContent: "center", gap: 16, textAlign: "center", padding: 40 }}>
        <h1 style={{ margin: 0, fontSize: 34, fontWeight: 800 }}>{fill(t("onb.refused.title"), { n: minAge }, true)}</h1>
        <p style={{ margin: 0, fontSize: 16.5, color: ONBOARDING_PALETTE.muted, maxWidth: 480 }}>{fill(t("onb.refused.body"), { n: minAge }, true)}</p>
        <PrimaryButton label={t("onb.refused.cta")} onClick={() => void leave()} width={200} style={{ marginTop: 8 }} />
      </div>
    </div>
  );
}
