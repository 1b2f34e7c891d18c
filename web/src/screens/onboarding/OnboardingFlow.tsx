// Stands in for the onboarding flow of a new installation until it lands: the way to the sign-in
// screen for someone who already has an account.
import { BrandLockup, EntryFrame } from "../../ui/entry/frame";
import { ONBOARDING_PALETTE, PrimaryButton } from "../../ui/entry/kit";

export interface OnboardingFlowProps {
  onDone: () => void;
  onExit: (email?: string) => void;
}

export function OnboardingFlow({ onExit }: OnboardingFlowProps) {
  return (
    <EntryFrame>
      <div data-screen="onboarding" style={{ display: "flex", flexDirection: "column", alignItems: "center", gap: 18, textAlign: "center" }}>
        <BrandLockup />
        <h1 style={{ margin: 0, fontSize: 34, fontWeight: 800 }}>Welcome to Kelvane</h1>
        <p style={{ margin: 0, color: ONBOARDING_PALETTE.muted, maxWidth: 420 }}>
          Setting up a new account arrives in a later version. Sign in with an account you already have.
        </p>
        <PrimaryButton label="Sign in" onClick={() => onExit()} />
      </div>
    </EntryFrame>
  );
}
