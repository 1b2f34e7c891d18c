// Every local-storage key the page reads or writes, in one place, so that the account-switch wipe
// and its tests see the whole set. Each module that owns a key imports its name from here.

export const STORAGE_KEYS = {
  lastUserId: "kelvane.lastUserId.v1",
  legacyAuth: "kelvane.auth.v1",
  language: "kelvane.lang.v1",
  theme: "kelvane.theme.v1",
  deviceIdentity: "kelvane.deviceIdentity.v2",
  legacyDeviceId: "kelvane.deviceId",
  loginItemDefaulted: "kelvane.loginItemDefaulted.v1",
  protection: "kelvane.protection.v1",
  onboarding: "kelvane.onboarding.v2",
  legacyOnboarding: "kelvane.onboarding.v1",
  blocklists: "kelvane.blocklists.v2",
  presets: "kelvane.famous.v2",
  schedules: "kelvane.schedules.v2",
  legacySchedules: "kelvane.schedules.v1",
  insights: "kelvane.insights.v1",
  focusRuns: "kelvane.focus-runs.v1",
  session: "kelvane.session.v2",
  legacySession: "kelvane.session.v1",
  focusInvites: "kelvane.focus-invites.v1",
  funnelTrack: "kelvane.funneltrack.v1",
  sidebarOpen: "kelvane.sidebar.open.v1",
  focusSounds: "kelvane_focus_sounds_v1",
  inviteLastListId: "kelvane.focus-invites.lastListId",
  notificationPrefs: "kl.notif.prefs",
} as const;

export type StorageKey = (typeof STORAGE_KEYS)[keyof typeof STORAGE_KEYS];

// One key per screen whose tutorial was shown ("home", "schedules").
export function tutorialShownKey(screenId: string): string {
  return `kelvane.tuto.${screenId}.v1`;
}

// Removed on an account switch, in this order; every other key survives it.
export const ACCOUNT_SCOPED_KEYS: readonly StorageKey[] = Object.freeze([
  STORAGE_KEYS.blocklists,
  STORAGE_KEYS.presets,
  STORAGE_KEYS.legacySession,
  STORAGE_KEYS.session,
  STORAGE_KEYS.focusInvites,
  STORAGE_KEYS.focusRuns,
  STORAGE_KEYS.insights,
  STORAGE_KEYS.schedules,
  STORAGE_KEYS.legacySchedules,
  STORAGE_KEYS.protection,
  STORAGE_KEYS.focusSounds,
  STORAGE_KEYS.onboarding,
  STORAGE_KEYS.legacyOnboarding,
]);
