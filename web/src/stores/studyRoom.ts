// The page's copy of the study room: the room commands, one user message for every room failure,
// and `useStudyRoom`, which serves one account at a time. Every result is applied only while the
// account it was asked for (the identity generation) and, for guarded operations, the operation it
// belongs to (the operation sequence) are still current; overtaken results are dropped silently.
import { create } from "zustand";
import { registerAccountReset } from "../account/wipe";
import { errorText, inNativeShell, invokeCommand } from "../bridge/native";

export interface RoomMember {
  id: string;
  displayName: string;
  ready: boolean;
  role: string;
  isMe: boolean;
}

export interface Room {
  id: string;
  inviteCode: string;
  name: string | null;
  durationMinutes: number;
  hardLock: boolean;
  status: "waiting" | "active" | "ended";
  startsAt: string | null;
  endsAt: string | null;
  expiresAt: string;
  members: RoomMember[];
  me: { isHost: boolean; ready: boolean };
}

export interface RoomLocalSession {
  id: string;
  roomId: string;
  startedAtMs: number;
  endsAtMs: number;
  hardLock: boolean;
}

export interface RoomView {
  room: Room | null;
  blocklistId: string | null;
  error: string | null;
  pendingLeave: boolean;
  accountId: string | null;
  localSession: RoomLocalSession | null;
  completedSession?: (RoomLocalSession & { endedAtMs: number }) | null;
}

export interface CreateInput {
  name?: string;
  durationMinutes: number;
  hardLock: boolean;
  displayName?: string;
}

export interface JoinInput {
  code: string;
  displayName?: string;
  acceptedHardLock: boolean;
}

export interface RoomTargets {
  apps: string[];
  domains: string[];
}

export interface Invitation {
  code: string;
  name: string | null;
  durationMinutes: number;
  hardLock: boolean;
  memberCount: number;
  capacity: number;
}

export function emptyRoomView(): RoomView {
  return { room: null, blocklistId: null, error: null, pendingLeave: false, accountId: null, localSession: null };
}

// ---- the commands ----

export const NATIVE_REQUIRED = "friend_focus_native_required";

function roomCommand<T>(name: string, args?: Record<string, unknown>): Promise<T> {
  if (!inNativeShell) return Promise.reject(NATIVE_REQUIRED);
  return invokeCommand<T>(name, args);
}

export const roomClient = {
  state: () => roomCommand<RoomView>("friend_focus_state"),
  refresh: () => roomCommand<RoomView>("friend_focus_refresh"),
  create: (input: CreateInput) => roomCommand<RoomView>("friend_focus_create", { input }),
  preview: (code: string) => roomCommand<Invitation>("friend_focus_preview", { code }),
  join: (input: JoinInput) => roomCommand<RoomView>("friend_focus_join", { input }),
  ready: (ready: boolean, blocklistId: string | null, targets: RoomTargets | null) =>
    roomCommand<RoomView>("friend_focus_ready", { ready, blocklistId, targets }),
  start: () => roomCommand<RoomView>("friend_focus_start"),
  leave: () => roomCommand<RoomView>("friend_focus_leave"),
  notificationPreference: (enabled?: boolean) =>
    roomCommand<boolean>("friend_focus_notification_preference", enabled === undefined ? {} : { enabled }),
};

// Upper case; only 2–9 and the letters without I and O (the code's alphabet); eight at most.
export function normalizeRoomCode(text: string): string {
  return text
    .toUpperCase()
    .replace(/[^2-9A-HJ-NP-Z]/g, "")
    .slice(0, 8);
}

// Searched in this order; the first key the failure's text contains gives the message.
const ROOM_ERRORS: ReadonlyArray<readonly [string, string]> = [
  ["friend_focus_native_required", "Open the Mac app to use study rooms. Rooms cannot run in the browser preview."],
  ["auth_required", "Sign in again to reconnect to your study room."],
  ["account_mismatch", "Sign in again to load the study room for this account."],
  ["pending_leave", "Your departure is still syncing. Reconnect and retry before joining another room."],
  ["hard_lock_active", "Hard Lock stays active until the shared timer ends."],
  ["helper_unavailable", "Mac protection is unavailable. Open Permissions and repair or approve the protection helper, then retry."],
  ["no_targets", "Choose a blocklist with at least one app or website first."],
  ["invalid_targets", "This blocklist cannot be prepared. Review its apps and websites on Home, then try again."],
  ["session_busy", "Finish your current focus session before entering a study room."],
  ["room_busy", "Another study room action is still running. Wait for it to finish, then try again."],
  ["friend_focus_active", "Leave your current study room before starting another session."],
  ["friend_focus_timer_fixed", "The room has one shared timer. It cannot be paused or extended."],
  ["friend_focus_expired", "The shared timer has ended. Refresh the room to finish this session."],
  ["friend_focus_not_started", "The room has not started yet. Wait for the host in the lobby."],
  ["friend_focus_invalid_timeline", "The room timer could not be verified. Refresh the room before starting."],
  ["Sign in to focus with friends", "Sign in to create or join a study room."],
  ["Your account changed", "Your account changed. Reopen the study room for this account."],
  ["Saved room belongs to another account", "Sign in again to load the study room for this account."],
  ["Saved room could not be read", "Your saved study room could not be read. Contact support before starting another room."],
  ["Leave or close your current room", "Leave or close your current study room before creating or joining another one."],
  ["Your departure is waiting to sync", "Your departure is still syncing. Reconnect and retry before joining another room."],
  ["This Mac was not ready", "This Mac was not prepared before the room started. Leave this room and join a new lobby."],
  ["Choose a private blocklist", "Choose a blocklist with at least one app or website first."],
  ["Hard Lock consent is required", "Review this invitation and accept Hard Lock before joining."],
  ["This invitation has expired", "This invitation has expired. Ask your friend for a new code."],
  ["Enter the 8-character", "Enter the 8-character invite code from your friend."],
  ["Names must be 40 characters", "Use no more than 40 characters for your name and room name."],
  ["Choose a duration between", "Choose a whole number of minutes between 15 and 779."],
  ["Invalid shared session duration", "The room timer could not be verified. Refresh the room before starting."],
  ["Invalid saved shared clock", "The room timer could not be verified. Refresh the room before starting."],
  ["Shared room clock changed", "The room timer changed unexpectedly. Refresh the room to continue."],
  ["This room is incompatible", "This room is not supported by this version. Update Kelvane and retry."],
  ["This room is full", "This room is full. Ask your friend to create another room."],
  ["Invitation not found or expired", "This invitation is invalid or expired. Check the code with your friend."],
  ["Everyone must be ready", "Everyone in the room must be ready before it can start."],
  ["Invite at least one friend", "Invite at least one friend before starting the room."],
  ["Only the host", "Only the host can start the shared timer."],
  ["Room not found", "This room is no longer available. Retry sync to update your room."],
  ["room mode changed", "The room mode changed. Preview the invitation again before joining."],
  ["Hard Lock room cannot be left", "Hard Lock stays active until the shared timer ends."],
  ["room has already started", "The shared timer has started. Refresh the room to continue."],
  ["room can no longer start", "This room can no longer start. Leave it and create a new one."],
];

export const ROOM_DEFAULT_ERROR =
  "Could not sync the study room. Check your connection and retry. Your local timer is managed by the Mac app.";

export function roomErrorText(failure: unknown): string {
  const text = errorText(failure);
  for (const [key, message] of ROOM_ERRORS) if (text.includes(key)) return message;
  return ROOM_DEFAULT_ERROR;
}

// ---- the store ----

export interface StudyRoomState {
  identity: string | null;
  view: RoomView;
  loading: boolean;
  busy: boolean;
  error: string | null;
  notificationEnabled: boolean | null;
  notificationBusy: boolean;
  notificationError: boolean;
  resetIdentity(accountId: string | null): void;
  readState(): Promise<void>;
  refresh(): Promise<RoomView | null>;
  create(input: CreateInput): Promise<RoomView | null>;
  preview(code: string): Promise<Invitation>;
  join(input: JoinInput): Promise<RoomView | null>;
  setReady(ready: boolean, blocklistId: string | null, targets: RoomTargets | null): Promise<RoomView | null>;
  start(): Promise<RoomView | null>;
  leave(): Promise<RoomView | null>;
  loadNotificationPreference(): Promise<void>;
  setNotificationPreference(enabled: boolean): Promise<void>;
}

let generation = 0;
let sequence = 0;
let reading = false;
// The text of the last operation's failure, until the next operation or account change: the
// poller's reads keep showing it, or a refused "Create study room" would vanish at the next read.
let actionFailure: string | null = null;

export const useStudyRoom = create<StudyRoomState>()((set, get) => {
  const apply = (view: RoomView) => {
    if (!view || view.accountId !== get().identity) throw "account_mismatch";
    set({ view, error: view.error ? roomErrorText(view.error) : actionFailure, loading: false });
  };

  // The view applied, or null when the operation was overtaken (its result and failure are dropped).
  async function guarded(run: () => Promise<RoomView>, beforeStart?: () => void): Promise<RoomView | null> {
    if (!get().identity) throw "auth_required";
    // Not "session_busy": that one is the program's word for a focus session already running.
    if (get().busy) throw "room_busy";
    beforeStart?.();
    const gen = generation;
    const seq = ++sequence;
    const current = () => gen === generation && seq === sequence;
    actionFailure = null;
    set({ busy: true, error: null });
    try {
      const view = await run();
      if (!current()) return null;
      apply(view);
      return view;
    } catch (e) {
      if (!current()) return null;
      actionFailure = roomErrorText(e);
      set({ error: actionFailure });
      throw e;
    } finally {
      if (current()) set({ busy: false, loading: false });
    }
  }

  const noPendingLeave = () => {
    if (get().view.pendingLeave) throw "pending_leave";
  };

  async function notification(run: () => Promise<boolean>): Promise<void> {
    if (get().notificationBusy || !get().identity) return;
    const gen = generation;
    set({ notificationBusy: true, notificationError: false });
    try {
      const enabled = await run();
      if (gen === generation) set({ notificationEnabled: enabled === true });
    } catch {
      if (gen === generation) set({ notificationError: true });
    } finally {
      if (gen === generation) set({ notificationBusy: false });
    }
  }

  return {
    identity: null,
    view: emptyRoomView(),
    loading: false,
    busy: false,
    error: null,
    notificationEnabled: null,
    notificationBusy: false,
    notificationError: false,

    resetIdentity(accountId) {
      if (get().identity === accountId) return;
      generation++;
      sequence++;
      reading = false;
      actionFailure = null;
      set({
        identity: accountId,
        view: emptyRoomView(),
        loading: accountId !== null,
        busy: false,
        error: null,
        notificationEnabled: null,
        notificationBusy: false,
        notificationError: false,
      });
    },

    async readState() {
      if (reading || get().busy || !get().identity) return;
      reading = true;
      const gen = generation;
      const seq = sequence;
      const current = () => gen === generation && seq === sequence;
      try {
        const view = await roomClient.state();
        if (current()) apply(view);
      } catch (e) {
        if (current()) set({ error: roomErrorText(e), loading: false });
      } finally {
        if (gen === generation) reading = false;
      }
    },

    refresh: () => guarded(() => roomClient.refresh()),
    create: (input) => guarded(() => roomClient.create(input), noPendingLeave),
    join: (input) => guarded(() => roomClient.join(input), noPendingLeave),
    setReady: (ready, blocklistId, targets) => guarded(() => roomClient.ready(ready, blocklistId, targets)),
    start: () => guarded(() => roomClient.start()),
    leave: () => guarded(() => roomClient.leave()),

    async preview(code) {
      if (!get().identity) throw "auth_required";
      if (get().view.pendingLeave) throw "pending_leave";
      const gen = generation;
      const invitation = await roomClient.preview(code);
      if (gen !== generation) throw "account_mismatch";
      return invitation;
    },

    loadNotificationPreference: () => notification(() => roomClient.notificationPreference()),
    setNotificationPreference: (enabled) => notification(() => roomClient.notificationPreference(enabled)),
  };
});

registerAccountReset("studyRoomIdentity", () => useStudyRoom.getState().resetIdentity(null));
