// Turns the open-at-login item on once per installation profile: a user who turns it off later
// keeps it off.
import { setAppLoginItem } from "../bridge/commands";
import { STORAGE_KEYS } from "../storage/keys";
import { tryRead, tryWrite } from "../storage/safeStorage";

export async function enableLoginItemOnce(): Promise<void> {
  const read = tryRead(STORAGE_KEYS.loginItemDefaulted);
  if (!read.ok || read.value !== null) return;
  if (!tryWrite(STORAGE_KEYS.loginItemDefaulted, "1")) return;
  try {
    await setAppLoginItem(true);
  } catch {
    // The user can still turn it on in the settings.
  }
}
