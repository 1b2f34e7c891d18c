// Throws while rendering once a test asked for it through the test handle; renders nothing otherwise.
import { useSyncExternalStore } from "react";
import { crashProbeRequested, subscribeCrashProbe } from "./testHandle";

export function CrashProbe() {
  const requested = useSyncExternalStore(subscribeCrashProbe, crashProbeRequested, () => false);
  if (requested) throw new Error("render failure requested by a test");
  return null;
}
