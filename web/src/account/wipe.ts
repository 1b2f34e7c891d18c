// The account switch: before another account's user becomes visible, the previous account's local
// data goes. Each store registers its own reset under its slot when its module loads; the wipe runs
// the registered resets in slot order, then removes the account-scoped keys (the resets have just
// stored fresh copies, which must go too), then lifts every hard lock of the previous account.
import { releaseAllHardLocks } from "../bridge/commands";
import { ACCOUNT_SCOPED_KEYS } from "../storage/keys";
import { removeKey } from "../storage/safeStorage";

export const WIPE_ORDER = [
  "studyRoomIdentity",
  "blocklists",
  "insights",
  "presets",
  "schedules",
  "focusRuns",
  "focusSession",
  "focusInvites",
  "onboarding",
] as const;

export type WipeSlot = (typeof WIPE_ORDER)[number];

const resets = new Map<WipeSlot, () => void>();

// Registers (or replaces) the reset of one store.
export function registerAccountReset(slot: WipeSlot, reset: () => void): void {
  resets.set(slot, reset);
}

export function wipeAccountData(): void {
  for (const slot of WIPE_ORDER) {
    const reset = resets.get(slot);
    if (!reset) continue;
    try {
      reset();
    } catch (e) {
      // One broken store must not keep the others' data on screen for the next account.
      console.warn(`[account] reset of ${slot} failed:`, e);
    }
  }
  for (const key of ACCOUNT_SCOPED_KEYS) removeKey(key);
  void releaseAllHardLocks("account-switch");
}
