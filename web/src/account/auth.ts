// The signed-in account as the page knows it, rebuilt at every load from native code (`auth_status`)
// and kept in memory only. Native code holds the session token; the page never sees or stores it.
import { create } from "zustand";
import { errorText, inNativeShell, invokeCommand, isNetworkError, listenEvent } from "../bridge/native";
import type { PublicUser } from "../bridge/types";
import { STORAGE_KEYS } from "../storage/keys";
import { readKey, removeKey, writeKey } from "../storage/safeStorage";

export interface AuthSnapshot {
  authenticated: boolean;
  userId: string | null;
  email: string | null;
}

export interface AuthUser {
  id: string;
  email: string;
  emailVerified?: boolean;
}

export interface PendingVerify {
  user: PublicUser;
}

const SIGNED_OUT: AuthSnapshot = Object.freeze({ authenticated: false, userId: null, email: null });

// ---- account events ----

let signedOutHandler: (() => void) | null = null;
let notVerifiedHandler: (() => void) | null = null;
let listening = false;

async function listenAuthEvents(): Promise<void> {
  if (!inNativeShell || listening) return;
  listening = true;
  try {
    await listenEvent("cloud-signed-out", () => signedOutHandler?.());
    await listenEvent("email-not-verified", () => notVerifiedHandler?.());
  } catch (e) {
    console.warn("[auth] could not listen to account events:", e);
  }
}

export function onCloudSignedOut(handler: (() => void) | null): void {
  signedOutHandler = handler;
  void listenAuthEvents();
}

export function onEmailNotVerified(handler: (() => void) | null): void {
  notVerifiedHandler = handler;
  void listenAuthEvents();
}

// ---- account commands ----

function text(value: unknown): string | null {
  return typeof value === "string" ? value : null;
}

// The page's first status read, asked by the boot beside the device identity: native code answers
// it right after `device_info`, and `hydrate` takes that answer instead of asking again once the
// root has rendered. Taken once; every later read asks anew.
let earlyStatus: Promise<AuthSnapshot> | null = null;
let earlyAnswer: AuthSnapshot | null = null;
export function readAuthStatusEarly(): Promise<AuthSnapshot> {
  if (!earlyStatus) {
    const asked: Promise<AuthSnapshot> = readAuthStatus().then((status) => {
      if (earlyStatus === asked) earlyAnswer = status;
      return status;
    });
    earlyStatus = asked;
  }
  return earlyStatus;
}
function firstAuthStatus(): Promise<AuthSnapshot> {
  const early = earlyStatus;
  earlyStatus = null;
  earlyAnswer = null;
  return early ?? readAuthStatus();
}

// Whether `hydrate` would find the page signed out and change nothing: the early answer is in and
// signed out, and there is no older page version's sign-in record to hand to native code.
export function hydratesSignedOut(): boolean {
  return earlyAnswer !== null && !earlyAnswer.authenticated && readKey(STORAGE_KEYS.legacyAuth) === null;
}

export async function readAuthStatus(): Promise<AuthSnapshot> {
  if (!inNativeShell) return { ...SIGNED_OUT };
  try {
    const r = await invokeCommand<Record<string, unknown> | null>("auth_status");
    return { authenticated: r?.authenticated === true, userId: text(r?.user_id), email: text(r?.email) };
  } catch {
    return { ...SIGNED_OUT };
  }
}

export function authRegister(email: string, password: string): Promise<PublicUser> {
  return invokeCommand<PublicUser>("auth_register", { email, password });
}

export function authLogin(email: string, password: string): Promise<PublicUser> {
  return invokeCommand<PublicUser>("auth_login", { email, password });
}

export async function authLogout(): Promise<void> {
  if (!inNativeShell) return;
  await invokeCommand("auth_logout");
}

export function requestVerificationEmail(): Promise<unknown> {
  return invokeCommand("auth_verify_email_request");
}

export function submitVerificationCode(code: string): Promise<unknown> {
  return invokeCommand("auth_verify_email", { code });
}

export function requestPasswordReset(email: string): Promise<unknown> {
  return invokeCommand("auth_password_reset_request", { email });
}

// Older page versions kept the session token in local storage; hand it to native code once.
export async function adoptLegacyToken(): Promise<boolean> {
  if (!inNativeShell) return false;
  const raw = readKey(STORAGE_KEYS.legacyAuth);
  if (raw === null) return false;
  let token: string | null = null;
  let lastUserId: string | null = null;
  try {
    const parsed = JSON.parse(raw) as { state?: { token?: unknown; lastUserId?: unknown } } | null;
    token = text(parsed?.state?.token);
    lastUserId = text(parsed?.state?.lastUserId);
  } catch {
    return false;
  }
  if (lastUserId !== null && readKey(STORAGE_KEYS.lastUserId) === null) {
    writeKey(STORAGE_KEYS.lastUserId, lastUserId);
  }
  if (token === null) {
    removeKey(STORAGE_KEYS.legacyAuth);
    return false;
  }
  try {
    await invokeCommand("auth_adopt_token", { token });
    removeKey(STORAGE_KEYS.legacyAuth);
    return true;
  } catch (e) {
    // Offline: keep it for a later load.
    if (!isNetworkError(e)) removeKey(STORAGE_KEYS.legacyAuth);
    return false;
  }
}

// ---- the store ----

let accountSwitchHandler: (() => void) | null = null;

// The function run when another account signs in on this page (the local-data wipe).
export function setAccountSwitchHandler(handler: (() => void) | null): void {
  accountSwitchHandler = handler;
}

interface AuthState {
  user: AuthUser | null;
  pendingVerify: PendingVerify | null;
  hasHydrated: boolean;
  hydrate(): Promise<void>;
  signIn(email: string, password: string): Promise<void>;
  signUp(email: string, password: string): Promise<void>;
  confirmVerified(): void;
  abandonVerify(): void;
  signOut(): Promise<void>;
  handleCloudSignedOut(): void;
}

// The onboarding store (local data model) marks accounts whose address is not verified yet; it
// registers itself here when it loads.
export interface UnverifiedMarks {
  markUnverified(userId: string): void;
  clearUnverified(): void;
}
let unverifiedMarks: UnverifiedMarks | null = null;
export function setUnverifiedMarks(marks: UnverifiedMarks | null): void {
  unverifiedMarks = marks;
}

function adoptUser(user: AuthUser): void {
  const last = readKey(STORAGE_KEYS.lastUserId);
  if (last !== null && user.id && last !== user.id) {
    // Before anything else changes, so the previous account's data never shows under the new one.
    accountSwitchHandler?.();
  }
  if (user.id) writeKey(STORAGE_KEYS.lastUserId, user.id);
  useAuth.setState({ user, pendingVerify: null });
}

function holdForVerification(user: PublicUser): void {
  unverifiedMarks?.markUnverified(user.id);
  useAuth.setState({ pendingVerify: { user } });
}

function afterSignIn(user: PublicUser): void {
  if (user.emailVerified === false) holdForVerification(user);
  else adoptUser(user);
}

export const useAuth = create<AuthState>()((set, get) => ({
  user: null,
  pendingVerify: null,
  hasHydrated: false,

  async hydrate() {
    if (get().hasHydrated) return;
    let status = await firstAuthStatus();
    if (!status.authenticated && (await adoptLegacyToken())) status = await readAuthStatus();
    if (status.authenticated && status.userId) adoptUser({ id: status.userId, email: status.email ?? "" });
    set({ hasHydrated: true });
  },

  async signIn(email, password) {
    afterSignIn(await authLogin(email.trim(), password));
  },

  async signUp(email, password) {
    afterSignIn(await authRegister(email.trim(), password));
  },

  confirmVerified() {
    const pending = get().pendingVerify;
    if (!pending) return;
    unverifiedMarks?.clearUnverified();
    adoptUser(pending.user);
  },

  abandonVerify() {
    void authLogout().catch(() => undefined);
    unverifiedMarks?.clearUnverified();
    set({ pendingVerify: null });
  },

  async signOut() {
    try {
      await authLogout();
    } catch (e) {
      // Native code stays signed in while a study room's hard lock runs: so does the page, and the
      // caller shows why.
      if (errorText(e).includes("hard_lock_active")) throw e;
    }
    set({ user: null, pendingVerify: null });
  },

  handleCloudSignedOut() {
    set({ user: null, pendingVerify: null });
  },
}));

export function isSignedIn(): boolean {
  return useAuth.getState().user !== null;
}
