// The gate's screens that come in chunks of their own: only the workspace. Onboarding, sign-in and
// verification are in the entry: they are the first screen of a start without an account, which
// the gate shows in the root's first render. A chunk would be in only later: in the program, a
// dynamic import resolves after the boot's native calls are answered, even when the chunk was
// fetched ahead. The workspace's chunk is fetched beside the account's status and waited for by
// the gate.
import type { GateState } from "./gate";
import { lazyScreen } from "./lazyScreen";

export const WorkspaceScreen = lazyScreen<object>(() => import("./Workspace").then((m) => m.Workspace));

// Fetches the chunk the state shows, if any.
export function prepareScreen(state: GateState): Promise<void> {
  if (state === "authed") return WorkspaceScreen.preload();
  return Promise.resolve();
}

// Fetches every chunk, for the gate's later states to show at once.
export function preloadScreens(): Promise<void> {
  return WorkspaceScreen.preload();
}
