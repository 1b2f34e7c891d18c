// Whether leaving the account is refused right now: any owner of blocking (re-read every second), and
// what the root gate also holds a sign-out for (a prepared session, a manual session in its break),
// so that no control offers a way out from under a running focus.
import { useBlockingOwners } from "../../blocking/projection";
import { focusEngine } from "../../blocking/focusEngine";

export const OWNER_PERIOD_MS = 1_000;

export function useSignOutLocked(): boolean {
  const { owners, now } = useBlockingOwners(OWNER_PERIOD_MS);
  return owners.length > 0 || focusEngine.holdsSignOut(now);
}
