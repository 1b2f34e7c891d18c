// The page's root: the root gate, and under it the workspace, which exists only in the gate's
// workspace state.
import { CrashProbe } from "../testing/CrashProbe";
import { RootGate } from "./RootGate";
import { WorkspaceScreen } from "./screens";

export function AppRoutes() {
  return (
    <>
      <CrashProbe />
      <RootGate>
        <WorkspaceScreen />
      </RootGate>
    </>
  );
}
