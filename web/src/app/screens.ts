// The gate's screens that come in chunks of their own (onboarding, the workspace), and which of
// them a gate state shows. Sign-in and verification are small and stay in the entry.
import type { GateState } from "./gate";
import { lazyScreen } from "./lazyScreen";

export const OnboardingScreen = lazyScreen(() =>
  import("../screens/onboarding/OnboardingFlow").then((m) => m.OnboardingFlow),
);
export const WorkspaceScreen = lazyScreen<object>(() => import("./Workspace").then((m) => m.Workspace));

// Fetches the chunk the state shows, if any.
export function prepareScreen(state: GateState): Promise<void> {
  if (state === "onboarding") return OnboardingScreen.preload();
  if (state === "authed") return WorkspaceScreen.preload();
  return Promise.resolve();
}

// Fetches every chunk, for the gate's later states to show at once.
export function preloadScreens(): Promise<void> {
  return Promise.all([OnboardingScreen.preload(), WorkspaceScreen.preload()]).then(() => undefined);
}
