// The root gate's decisions, apart from the component so that they can be read and tested alone.
import { readAuthStatus } from "../account/auth";
import { inNativeShell } from "../bridge/native";
import { translate } from "../dictionary";
import { wait } from "../model/wait";
import type { OnboardingData } from "../stores/onboarding";
import { focusEngine, type FocusEngine } from "../blocking/focusEngine";

export type GateState = "loading" | "onboarding" | "anon" | "verify" | "authed" | "refused";

type RefusalMarks = Pick<OnboardingData, "refusedMinAge" | "refusedUserId" | "refusalDeleted">;
type BeforeSignIn = Pick<OnboardingData, "submitted" | "pendingPush"> & Partial<RefusalMarks>;

// A returning installation (onboarding submitted, or waiting to be) signs in; a new one onboards.
// An age refusal whose account is deleted stays on its gate until the user leaves it; one whose
// deletion did not go through waits for that account to sign in again, and deletes it then.
export function beforeSignInState(onboarding: BeforeSignIn): GateState {
  if (onboarding.refusedMinAge != null) return onboarding.refusalDeleted ? "refused" : "anon";
  return onboarding.submitted || onboarding.pendingPush ? "anon" : "onboarding";
}

// The state the gate opens in: `loading` until the account is read — unless the boot's early answer
// already says signed out and there is nothing for the read to adopt, so that the read can only
// confirm the before-sign-in state. The gate then opens in that state at once: its screens are in
// the page's entry, so the window's first frame shows the screen rather than an empty root.
export function openingState(hydratesSignedOut: boolean, onboarding: BeforeSignIn): GateState {
  return hydratesSignedOut ? beforeSignInState(onboarding) : "loading";
}

// An account marked unverified verifies first — unless something is blocking right now: leaving the
// workspace would stop the main loop under a running session (never finished at its end, the close
// guard left as it was), so the workspace stays until nothing holds a sign-out.
// The account an age refusal named never opens the workspace: the gate deletes it.
export function signedInState(
  userId: string,
  onboarding: Pick<OnboardingData, "unverifiedUserId"> & Partial<RefusalMarks>,
  holdsSignOut: boolean,
): GateState {
  if (onboarding.refusedMinAge != null && (onboarding.refusedUserId == null || onboarding.refusedUserId === userId)) return "refused";
  return onboarding.unverifiedUserId === userId && !holdsSignOut ? "verify" : "authed";
}

// The refusal text while a sign-out must not happen, or null. It also sends the projection, as every
// tick does, so the native side is current whatever the answer.
export function signOutRefusal(engine: FocusEngine = focusEngine, now: number = Date.now()): string | null {
  try {
    engine.reconcileBlocking(now);
  } catch (e) {
    console.warn("[gate] reconcile before sign-out failed:", e);
  }
  return engine.holdsSignOut(now) ? translate("mset.signout_locked") : null;
}

export const HANDOFF_ATTEMPTS = 4;
export const HANDOFF_STEP_MS = 150;
export const UNVERIFIED_RECHECK_MS = 1_000;


// After onboarding the native session may take a moment to appear: up to four reads, waiting
// 150 ms × the attempt's number after each unauthenticated answer (none outside the program). The
// signed-in user id, or null.
export async function findSessionAfterOnboarding(alive: () => boolean): Promise<string | null> {
  for (let attempt = 1; attempt <= HANDOFF_ATTEMPTS; attempt++) {
    const status = await readAuthStatus();
    if (!alive()) return null;
    if (status.authenticated && status.userId) return status.userId;
    if (!inNativeShell) return null;
    await wait(HANDOFF_STEP_MS * attempt);
    if (!alive()) return null;
  }
  return null;
}
