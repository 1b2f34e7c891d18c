// Focus invitations between the user's own devices: sending them for a session or run that started
// here, cancelling them when it ends, accepting or declining one offered by another device, and
// `useFocusInvites`, the invitation offered now (polled every 5 s) with the Dock badge. Every call
// notes the signed-in account first and gives up when another account signed in meanwhile.
import { useAuth } from "../account/auth";
import { currentDeviceId } from "../account/device";
import { registerAccountReset } from "../account/wipe";
import { inNativeShell, invokeCommand, listenEvent, type Unlisten } from "../bridge/native";
import { wait } from "../model/wait";
import { STORAGE_KEYS } from "../storage/keys";
import { setRunEndedHandler } from "./focusRuns";
import { createPersistedStore } from "./persisted";

export interface InviteRequest {
  sessionId: string;
  sessionName?: string;
  durationSeconds: number;
  endsAt: string;
  hardLock: boolean;
  targetDeviceIds: string[];
}

export interface InviteDelivery {
  deviceId?: string;
  status: string;
  [extra: string]: unknown;
}

export interface InviteSendReply {
  invited: number;
  delivery: InviteDelivery[];
}

// A pending invitation as the service returns it; the page reads these members.
export interface FocusInvite {
  id: string;
  endsAt: string;
  fromDeviceName?: string;
  sessionName?: string;
  hardLock?: boolean;
  remainingSeconds?: number;
  [extra: string]: unknown;
}

export const INVITE_MESSAGES = {
  signInToInvite: "Sign in to invite your other devices.",
  tooMany: "Choose at most 50 devices for this session.",
  sessionEnded: "The session ended before the invitations could be sent.",
  signInAgainToSend: "Sign in again to send invitations.",
  signInAgainToJoin: "Sign in again to join this session.",
  notConfirmed: "The server did not confirm this invitation.",
} as const;

export const MAX_INVITED_DEVICES = 50;
export const INVITE_RETRY_WAITS_MS = [1_000, 3_000] as const;
export const INVITE_POLL_MS = 5_000;
const KEPT = 50;

// The signed-in account, or null: a call notes it first and checks it again after each wait, so an
// account switch under way is never answered for the other account.
const signedInUserId = (): string | null => useAuth.getState().user?.id ?? null;

export function inviteRemainingSeconds(invite: Pick<FocusInvite, "endsAt">, now: number = Date.now()): number {
  const end = typeof invite?.endsAt === "string" ? Date.parse(invite.endsAt) : NaN;
  if (!Number.isFinite(end)) return 0;
  return Math.max(0, Math.floor((end - now) / 1000));
}

// ---- sending and cancelling ----

// One send in flight per session, so that its cancel waits for it.
const inFlight = new Map<string, Promise<InviteSendReply>>();

async function send(request: InviteRequest, stillRunning: () => boolean): Promise<InviteSendReply> {
  if (!request.targetDeviceIds || request.targetDeviceIds.length === 0) return { invited: 0, delivery: [] };
  const account = signedInUserId();
  if (!inNativeShell || !account) throw new Error(INVITE_MESSAGES.signInToInvite);
  const targets = [...new Set(request.targetDeviceIds)];
  if (targets.length > MAX_INVITED_DEVICES) throw new Error(INVITE_MESSAGES.tooMany);
  const input = {
    session_id: request.sessionId,
    session_name: request.sessionName ?? null,
    duration_seconds: request.durationSeconds,
    ends_at: request.endsAt,
    hard_lock: request.hardLock,
    target_device_ids: targets,
  };
  for (let attempt = 0; ; attempt++) {
    if (!stillRunning() || !(Date.parse(request.endsAt) > Date.now())) throw new Error(INVITE_MESSAGES.sessionEnded);
    if (signedInUserId() !== account) throw new Error(INVITE_MESSAGES.signInAgainToSend);
    try {
      return await invokeCommand<InviteSendReply>("focus_invite_send", { input });
    } catch (e) {
      if (attempt >= INVITE_RETRY_WAITS_MS.length) throw e;
      await wait(INVITE_RETRY_WAITS_MS[attempt]);
    }
  }
}

export async function inviteDevices(request: InviteRequest, stillRunning: () => boolean = () => true): Promise<InviteSendReply> {
  const sending = send(request, stillRunning);
  inFlight.set(request.sessionId, sending);
  try {
    return await sending;
  } finally {
    if (inFlight.get(request.sessionId) === sending) inFlight.delete(request.sessionId);
  }
}

export async function endSessionInvites(sessionId: string): Promise<void> {
  const account = signedInUserId();
  if (!inNativeShell || !account) return;
  await inFlight.get(sessionId)?.catch(() => undefined);
  if (signedInUserId() !== account) return;
  try {
    await invokeCommand("focus_session_end", { sessionId });
  } catch {
    console.warn("[focus-invites] could not cancel invitations for the ended session");
  }
}

// A run ended by hand cancels its invitations like a session does.
setRunEndedHandler(endSessionInvites);

// ---- receiving ----

export async function pendingInvites(): Promise<FocusInvite[]> {
  if (!inNativeShell || !signedInUserId() || !currentDeviceId()) return [];
  const list = await invokeCommand<unknown>("focus_invites_pending");
  return Array.isArray(list) ? (list.filter((i) => i && typeof i === "object" && typeof i.id === "string") as FocusInvite[]) : [];
}

export async function acceptInvite(id: string): Promise<FocusInvite> {
  const account = signedInUserId();
  if (!inNativeShell || !account) throw new Error(INVITE_MESSAGES.signInAgainToJoin);
  const reply = await invokeCommand<{ invite?: FocusInvite } | null>("focus_invite_accept", { id });
  if (signedInUserId() !== account) throw new Error(INVITE_MESSAGES.signInAgainToJoin);
  const invite = reply?.invite;
  if (!invite || typeof invite !== "object" || invite.id !== id || inviteRemainingSeconds(invite) === 0) {
    throw new Error(INVITE_MESSAGES.notConfirmed);
  }
  return invite;
}

export async function declineInvite(id: string): Promise<void> {
  if (!inNativeShell || !signedInUserId()) return;
  await invokeCommand("focus_invite_decline", { id });
}

async function setDockBadge(count: number): Promise<void> {
  if (!inNativeShell) return;
  try {
    const { setBadgeCount } = await import("../bridge/shell/window");
    await setBadgeCount(count > 0 ? count : null);
  } catch {
    console.warn("[badge] could not set the dock badge");
  }
}

// ---- the store ----

export interface AcceptedInvite {
  owner: string;
  invite: FocusInvite;
}

export interface FocusInvitesState {
  current: FocusInvite | null;
  autoJoin: boolean;
  handled: string[];
  accepted: AcceptedInvite[];
  setAutoJoin(flag: boolean): void;
  poll(): Promise<void>;
  accept(id: string): Promise<FocusInvite | null>;
  complete(id: string): void;
  decline(id: string): Promise<void>;
  dismiss(): void;
}

type Stored = Pick<FocusInvitesState, "autoJoin" | "handled" | "accepted">;

export const useFocusInvites = createPersistedStore<Stored, FocusInvitesState>(
  STORAGE_KEYS.focusInvites,
  { autoJoin: "boolean", handled: "textList", accepted: "objectList" },
  (set, get) => ({
    current: null,
    autoJoin: false,
    handled: [],
    accepted: [],

    setAutoJoin(flag) {
      set({ autoJoin: flag === true });
    },

    async poll() {
      const account = signedInUserId();
      if (!account) {
        set({ current: null });
        await setDockBadge(0);
        return;
      }
      let pending: FocusInvite[];
      try {
        pending = await pendingInvites();
      } catch {
        return;
      }
      if (signedInUserId() !== account) return;
      const now = Date.now();
      const mine = get()
        .accepted.filter((a) => a && a.owner === account && a.invite && inviteRemainingSeconds(a.invite, now) > 0)
        .map((a) => a.invite);
      const byId = new Map<string, FocusInvite>();
      for (const invite of [...pending, ...mine]) byId.set(invite.id, invite);
      const handled = new Set(get().handled);
      const candidates = [...byId.values()]
        .map((invite) => ({ ...invite, remainingSeconds: inviteRemainingSeconds(invite, now) }))
        .filter((invite) => !handled.has(invite.id) && invite.remainingSeconds > 0);
      await setDockBadge(candidates.length);
      set({ current: candidates[0] ?? null });
    },

    async accept(id) {
      const current = get().current;
      if (!current || current.id !== id || inviteRemainingSeconds(current) <= 0) return null;
      const account = signedInUserId();
      const invite = await acceptInvite(id);
      if (!account || signedInUserId() !== account) throw new Error(INVITE_MESSAGES.signInAgainToJoin);
      const now = Date.now();
      const kept = get().accepted.filter(
        (a) => a && a.owner === account && a.invite && a.invite.id !== id && inviteRemainingSeconds(a.invite, now) > 0,
      );
      set({ accepted: [...kept, { owner: account, invite }].slice(-KEPT) });
      return invite;
    },

    complete(id) {
      set({
        handled: [...get().handled.filter((x) => x !== id), id].slice(-KEPT),
        current: null,
        accepted: get().accepted.filter((a) => a?.invite?.id !== id),
      });
      void setDockBadge(0);
    },

    async decline(id) {
      get().complete(id);
      await declineInvite(id).catch(() => undefined);
    },

    dismiss() {
      set({ current: null });
    },
  }),
);

// Polls now, every 5 s, when the window gains focus, when the network returns and whenever native
// code reports a new list. The returned function stops all of it.
export function startInvitePolling(): () => void {
  let stopped = false;
  let unlisten: Unlisten | null = null;
  const poll = () => {
    if (!stopped) void useFocusInvites.getState().poll();
  };
  poll();
  const timer = setInterval(poll, INVITE_POLL_MS);
  window.addEventListener("focus", poll);
  window.addEventListener("online", poll);
  if (inNativeShell) {
    listenEvent("focus-invites-updated", poll).then(
      (off) => {
        if (stopped) void off();
        else {
          unlisten = off;
          poll();
        }
      },
      () => undefined,
    );
  }
  return () => {
    stopped = true;
    clearInterval(timer);
    window.removeEventListener("focus", poll);
    window.removeEventListener("online", poll);
    if (unlisten) void unlisten();
    unlisten = null;
  };
}

registerAccountReset("focusInvites", () => useFocusInvites.setState({ current: null, accepted: [], handled: [], autoJoin: false }));
