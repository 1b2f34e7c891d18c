// The offer to join a focus session another of the user's own devices started: pick what this Mac
// blocks, join (ending with the other device), decline, or let later invitations join by themselves.
// A join holds the session store's join reservation from its first check to its start, and gives it
// back whatever happens, so a failed join never leaves the next start refused.
import { useCallback, useEffect, useRef, useState } from "react";
import { assertManualStartAvailable } from "../blocking/projection";
import { errorText } from "../bridge/native";
import { inviteMinutesText, inviteTimeParts } from "../model/rooms";
import type { Blocklist } from "../model/records";
import { hasTargets } from "../model/targets";
import { readKey, tryWrite } from "../storage/safeStorage";
import { STORAGE_KEYS } from "../storage/keys";
import { useBlocklists } from "../stores/blocklists";
import { inviteRemainingSeconds, startInvitePolling, useFocusInvites } from "../stores/focusInvites";
import { useFocusSession, type SessionConfig } from "../stores/focusSession";
import { PadlockGlyph } from "../ui/entry/frame";
import { Modal } from "../ui/modal";

export const JOIN_MESSAGES = {
  sessionActive: "A session is running. Join after it ends if this invitation is still available.",
  reserved: "Another session is being prepared. Retry when it is ready.",
  cancelled: "Invitation preparation was cancelled.",
  expired: "This invitation has expired.",
  ended: "This session has ended.",
  listChanged: "This blocklist changed. Choose it again before joining.",
  startRefused: "Session changed while joining. Retry this invitation.",
  fallback: "Could not join. Check your connection and try again.",
} as const;

// The list last used to join when it still exists and blocks something, else the first that does.
export function defaultInviteListId(lists: readonly Blocklist[]): string | null {
  const stored = readKey(STORAGE_KEYS.inviteLastListId);
  const usable = lists.filter(hasTargets);
  if (stored !== null && usable.some((l) => l.id === stored)) return stored;
  return usable[0]?.id ?? null;
}

function joinConfig(invite: { sessionName?: string; hardLock?: boolean }, list: Blocklist, remainingSeconds: number): SessionConfig {
  return {
    name: invite.sessionName || list.name,
    apps: list.apps,
    blockedCount: list.apps.length,
    totalMin: Math.max(1, Math.ceil(remainingSeconds / 60)),
    breaksOn: false,
    blen: 5,
    bevery: 25,
    hardLock: invite.hardLock === true,
    devCount: 1,
    sound: "none",
    blId: list.id,
    bundleIds: list.bundleIds ?? [],
    domains: list.domains ?? [],
  };
}

// The chosen list when it blocks something, else the first list that does.
function joinListFor(chosenId: string | null): Blocklist | undefined {
  const all = useBlocklists.getState().lists;
  const picked = all.find((l) => l.id === chosenId);
  return picked && hasTargets(picked) ? picked : all.find(hasTargets);
}

export function joinErrorText(e: unknown): string {
  const text = e === undefined || e === null ? "" : errorText(e);
  return text && text !== "[object Object]" ? text : JOIN_MESSAGES.fallback;
}

// Joins the invitation `inviteId` with the chosen list: true once the session started, false when
// there was nothing to join; a refusal throws its reason. The join reservation is reported to
// `hold` while it is held and always given back before this returns.
export async function joinInvite(inviteId: string, chosenId: string | null, hold: (reservationId: string | null) => void = () => {}): Promise<boolean> {
  const list = joinListFor(chosenId);
  if (!list) return false;
  const sessions = useFocusSession.getState();
  if (sessions.active) throw new Error(JOIN_MESSAGES.sessionActive);
  const invite = useFocusInvites.getState().current;
  // The offer moved on (declined, completed or replaced): nothing to join, nothing to say.
  if (!invite || invite.id !== inviteId) return false;
  const slot = sessions.beginJoin(inviteId, Date.parse(invite.endsAt));
  if (!slot) throw new Error(JOIN_MESSAGES.reserved);
  hold(slot.id);
  try {
    await assertManualStartAvailable();
    if (useFocusSession.getState().join?.id !== slot.id) throw new Error(JOIN_MESSAGES.cancelled);
    const accepted = await useFocusInvites.getState().accept(inviteId);
    if (!accepted) throw new Error(JOIN_MESSAGES.expired);
    const remaining = inviteRemainingSeconds(accepted);
    if (remaining <= 0) throw new Error(JOIN_MESSAGES.ended);
    tryWrite(STORAGE_KEYS.inviteLastListId, list.id);
    const fresh = useBlocklists.getState().lists.find((l) => l.id === list.id);
    if (!fresh || !hasTargets(fresh)) throw new Error(JOIN_MESSAGES.listChanged);
    const started = await useFocusSession.getState().start(joinConfig(accepted, fresh, remaining), Date.parse(accepted.endsAt), slot.id);
    if (!started) throw new Error(JOIN_MESSAGES.startRefused);
    return true;
  } finally {
    useFocusSession.getState().cancelJoin(slot.id);
    hold(null);
  }
}

export function InviteOverlay() {
  const current = useFocusInvites((s) => s.current);
  const autoJoin = useFocusInvites((s) => s.autoJoin);
  const active = useFocusSession((s) => s.active !== null);
  const lists = useBlocklists((s) => s.lists);
  const [chosen, setChosen] = useState<string | null>(null);
  const [joinAutomatically, setJoinAutomatically] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [joining, setJoining] = useState(false);
  const joiningRef = useRef(false);
  const reservation = useRef<string | null>(null);
  const mounted = useRef(true);
  const tried = useRef(new Set<string>());
  const autoTick = useRef(joinAutomatically);
  autoTick.current = joinAutomatically;

  useEffect(() => startInvitePolling(), []);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      if (reservation.current) useFocusSession.getState().cancelJoin(reservation.current);
      reservation.current = null;
    };
  }, []);

  const currentId = current?.id ?? null;
  useEffect(() => {
    setChosen(defaultInviteListId(lists));
    setJoinAutomatically(false);
    setError(null);
  }, [currentId, lists]);

  const join = useCallback(async (inviteId: string, chosenId: string | null) => {
    if (joiningRef.current || !joinListFor(chosenId)) return;
    joiningRef.current = true;
    setJoining(true);
    setError(null);
    try {
      if (await joinInvite(inviteId, chosenId, (id) => (reservation.current = id))) {
        if (autoTick.current) useFocusInvites.getState().setAutoJoin(true);
      }
    } catch (e) {
      if (mounted.current) setError(joinErrorText(e));
    } finally {
      joiningRef.current = false;
      if (mounted.current) setJoining(false);
    }
  }, []);

  // Each invitation gets one silent try; a failure leaves the dialog up with its reason.
  useEffect(() => {
    if (!current || !autoJoin || active || tried.current.has(current.id)) return;
    const listId = defaultInviteListId(lists);
    if (!listId) return;
    tried.current.add(current.id);
    void join(current.id, listId);
  }, [current, autoJoin, active, lists, join]);

  const usable = lists.some(hasTargets);
  const shown = !!current && !(autoJoin && !active && !error && usable);
  if (!current || !shown) return null;

  const remaining = current.remainingSeconds ?? inviteRemainingSeconds(current);
  const time = inviteTimeParts(remaining);
  const device = current.fromDeviceName || "Another device";
  const hard = current.hardLock === true;
  return (
    // It holds the keyboard like every modal; an invitation is answered by its buttons, never by Escape
    // or the backdrop.
    <Modal className="bg-black/40 p-4" style={{ zIndex: 1000 }}>
      <div role="dialog" aria-modal="true" aria-label="Join focus session" className="w-full max-w-[460px] rounded-2xl bg-white p-6 shadow-2xl">
        <p className="text-[12px] font-semibold tracking-wide uppercase opacity-70">
          {active ? "Session in progress — join when it ends" : "Focus from another device"}
        </p>
        <h2 className="mt-1 text-xl font-bold">
          {device} started {current.sessionName || "a focus"}
        </h2>
        <div className="mt-4 flex items-center gap-4 rounded-xl bg-[#f6f1ea] p-4">
          <div className="text-center" data-testid="invite-time">
            <div className="text-3xl leading-none font-bold">{time.value}</div>
            <div className="text-[12px] opacity-70">{time.unit}</div>
          </div>
          <div className="text-[13px]">
            {hard ? (
              <>
                <p className="flex items-center gap-1 font-semibold text-[#c0392b]">
                  <PadlockGlyph size={14} color="#c0392b" /> No early exit
                </p>
                <p className="opacity-75">Once you join, this Mac stays blocked until the timer runs out.</p>
              </>
            ) : (
              <>
                <p className="font-semibold">You can end it early</p>
                <p className="opacity-75">Join now and stop whenever you want.</p>
              </>
            )}
          </div>
        </div>
        <p className="mt-4 text-[13px]">Ends at the same time as {current.fromDeviceName || "the other device"}. Pick what this Mac should block:</p>
        {lists.length === 0 ? (
          <p className="mt-2 text-[13px] opacity-70">You have no blocklist on this Mac yet. Create one first, then join.</p>
        ) : (
          <div role="radiogroup" aria-label="Blocklist" className="mt-2 flex max-h-48 flex-col gap-1 overflow-y-auto">
            {lists.map((l) => (
              <label key={l.id} className="flex cursor-pointer items-center gap-2 rounded-lg px-2 py-1.5 text-[14px] hover:bg-black/5">
                <input type="radio" name="invite-list" checked={chosen === l.id} onChange={() => setChosen(l.id)} disabled={joining} />
                <span className="flex-1 font-medium">{l.name}</span>
                <span className="text-[12px] opacity-70">{l.count}</span>
              </label>
            ))}
          </div>
        )}
        <label className="mt-3 flex items-center gap-2 text-[13px]">
          <input type="checkbox" checked={joinAutomatically} onChange={(e) => setJoinAutomatically(e.target.checked)} disabled={joining} />
          Join automatically from now on
        </label>
        {error && (
          <p role="alert" className="mt-3 text-[13px] font-medium text-[#a72c1c]">
            {error}
          </p>
        )}
        <div className="mt-5 flex justify-end gap-2">
          <button type="button" className="rounded-full border px-4 py-2 text-sm" onClick={() => void useFocusInvites.getState().decline(current.id)}>
            Not now
          </button>
          <button
            type="button"
            className="rounded-full bg-[#2b2622] px-4 py-2 text-sm font-semibold text-white disabled:opacity-40"
            disabled={joining || active || !usable}
            onClick={() => void join(current.id, chosen)}
          >
            {hard ? `Lock in for ${inviteMinutesText(remaining)}` : "Join focus"}
          </button>
        </div>
      </div>
    </Modal>
  );
}
