// Which session notifications the user wants. Stored and shown only: nothing else reads them yet.
// A stored record lacking a key (written before that key existed) takes the key's default.
import { create } from "zustand";
import { persist } from "zustand/middleware";
import { STORAGE_KEYS } from "../storage/keys";
import { safePersistStorage } from "../storage/safeStorage";
import { isPlainObject } from "./persisted";

export interface NotificationPrefs {
  nStart: boolean;
  nHalf: boolean;
  nLast5: boolean;
  nDone: boolean;
  nWeekly: boolean;
}

export type NotificationPrefKey = keyof NotificationPrefs;

export const NOTIFICATION_PREF_DEFAULTS: Readonly<NotificationPrefs> = Object.freeze({
  nStart: true,
  nHalf: false,
  nLast5: true,
  nDone: true,
  nWeekly: true,
});

interface NotificationPrefsState {
  prefs: NotificationPrefs;
  setPref(key: NotificationPrefKey, value: boolean): void;
}

// The stored booleans over the defaults; anything else stored is ignored.
export function layPrefs(stored: unknown): NotificationPrefs {
  const prefs = { ...NOTIFICATION_PREF_DEFAULTS };
  if (!isPlainObject(stored)) return prefs;
  for (const key of Object.keys(prefs) as NotificationPrefKey[]) {
    if (typeof stored[key] === "boolean") prefs[key] = stored[key];
  }
  return prefs;
}

export const useNotificationPrefs = create<NotificationPrefsState>()(
  persist(
    (set) => ({
      prefs: { ...NOTIFICATION_PREF_DEFAULTS },
      setPref: (key, value) => set((s) => ({ prefs: { ...s.prefs, [key]: value } })),
    }),
    {
      name: STORAGE_KEYS.notificationPrefs,
      version: 0,
      storage: safePersistStorage<{ prefs: NotificationPrefs }>(),
      partialize: (s) => ({ prefs: s.prefs }),
      migrate: (stored) => stored as { prefs: NotificationPrefs },
      merge: (stored, current) => ({ ...current, prefs: layPrefs(isPlainObject(stored) ? stored.prefs : undefined) }),
    },
  ),
);
