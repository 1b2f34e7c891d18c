// The update status of the desktop program and its live changes.
import { errorText, inNativeShell, invokeCommand, listenEvent } from "../bridge/native";
import type { UpdateStatus } from "../bridge/types";

export type { UpdateStatus };

function unavailable(error: string): UpdateStatus {
  return { current: "", stage: "error", available: null, error, blockedBySession: false };
}

const OUTSIDE = "Updates are only available in the desktop app.";

async function call(command: string): Promise<UpdateStatus> {
  if (!inNativeShell) return unavailable(OUTSIDE);
  try {
    return await invokeCommand<UpdateStatus>(command);
  } catch (e) {
    return unavailable(errorText(e).replace(/^Error:\s*/, ""));
  }
}

export const readUpdateStatus = () => call("update_status");
export const checkForUpdates = () => call("check_for_updates");

export async function listenUpdateEvents(callback: (status: UpdateStatus) => void): Promise<() => void> {
  const nothing = () => undefined;
  if (!inNativeShell) return nothing;
  try {
    const stop = await listenEvent<UpdateStatus>("update-event", callback);
    return () => void stop();
  } catch {
    return nothing;
  }
}
