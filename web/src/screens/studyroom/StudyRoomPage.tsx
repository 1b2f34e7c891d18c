// The study room: create a room or preview and join one by its code, wait in the lobby with a
// private block list, start together (host), follow the shared timer, leave or close. The room
// itself lives in `useStudyRoom`; this screen keeps only what the user is typing and choosing.
// Store actions report their failures through the store's `error`, so their rejections are ignored.
import { useEffect, useId, useRef, useState, type FormEvent, type ReactNode } from "react";
import { Link } from "react-router";
import { useAuth } from "../../account/auth";
import { inNativeShell } from "../../bridge/native";
import type { Blocklist } from "../../model/records";
import { sharedTimerText } from "../../model/rooms";
import { hasTargets, targetsOf } from "../../model/targets";
import { useNow } from "../../model/useNow";
import { useBlocklists } from "../../stores/blocklists";
import { useOnboarding } from "../../stores/onboarding";
import { normalizeRoomCode, roomErrorText, useStudyRoom, type Invitation, type Room } from "../../stores/studyRoom";
import { Ribbon } from "../../ui/entry/frame";
import { Switch } from "../../ui/Switch";
import "./studyRoom.css";

export const MIN_ROOM_MINUTES = 15;
export const MAX_ROOM_MINUTES = 779;
const NAME_MAX = 40;

export function roomDurationValid(text: string): boolean {
  if (!/^\d+$/.test(text)) return false;
  const minutes = Number(text);
  return minutes >= MIN_ROOM_MINUTES && minutes <= MAX_ROOM_MINUTES;
}

const ignore = () => undefined;

function cut(text: string, max: number): string {
  return Array.from(text).slice(0, max).join("");
}

// "1 person", "3 people".
export function people(n: number): string {
  return `${n} ${n === 1 ? "person" : "people"}`;
}

function modeText(hardLock: boolean): string {
  return hardLock ? "Hard Lock" : "Flexible";
}

function initialOf(name: string): string {
  const first = Array.from(name.trim())[0];
  return first ? first.toUpperCase() : "?";
}

type Tab = "create" | "join";

export function StudyRoomPage() {
  const userId = useAuth((s) => s.user?.id ?? null);
  const { view, identity, loading, busy, error } = useStudyRoom();
  const allLists = useBlocklists((s) => s.lists);
  const displayName = useOnboarding((s) => s.answers?.displayName ?? "");
  const now = useNow(1_000);

  const [tab, setTab] = useState<Tab>("create");
  const [roomName, setRoomName] = useState("");
  const [duration, setDuration] = useState("50");
  const [hardLock, setHardLock] = useState(false);
  const [consent, setConsent] = useState(false);
  const [code, setCode] = useState("");
  const [preview, setPreview] = useState<Invitation | null>(null);
  const [checking, setChecking] = useState(false);
  const [localError, setLocalError] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const [chosenId, setChosenId] = useState<string | null>(null);
  const request = useRef(0);
  const durationId = useId();
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const mine = userId !== null && identity === userId;
  const room: Room | null = mine ? view.room : null;
  const pendingLeave = mine && view.pendingLeave;
  const lists = allLists.filter(hasTargets);
  const me = room?.me;
  const chosenList: Blocklist | undefined = me?.ready
    ? lists.find((l) => l.id === view.blocklistId)
    : lists.find((l) => l.id === (chosenId ?? view.blocklistId));
  const durationValid = roomDurationValid(duration);
  const locked = busy || checking || loading || !inNativeShell || !userId || !mine || pendingLeave;
  const endMs = room?.endsAt ? Date.parse(room.endsAt) : NaN;
  const hardLockRunning = !!room && room.status === "active" && room.hardLock && (!Number.isFinite(endMs) || endMs > now);
  const lobbyExpired = !!room && room.status === "waiting" && Date.parse(room.expiresAt) <= now;
  const name = cut(displayName.trim(), NAME_MAX);

  const onCreate = (e: FormEvent) => {
    e.preventDefault();
    if (locked || !durationValid) return;
    const trimmed = roomName.trim();
    useStudyRoom
      .getState()
      .create({
        ...(trimmed ? { name: trimmed } : {}),
        durationMinutes: Number(duration),
        hardLock,
        ...(name ? { displayName: name } : {}),
      })
      .catch(ignore);
  };

  const onCode = (text: string) => {
    setCode(normalizeRoomCode(text));
    request.current++;
    setChecking(false);
    setPreview(null);
    setConsent(false);
    setLocalError(null);
  };

  const onPreview = async (e?: FormEvent) => {
    e?.preventDefault();
    if (locked || code.length !== 8) return;
    const mineRequest = ++request.current;
    const current = () => mounted.current && request.current === mineRequest;
    setChecking(true);
    setPreview(null);
    setConsent(false);
    setLocalError(null);
    try {
      const invitation = await useStudyRoom.getState().preview(code);
      if (current()) {
        setPreview(invitation);
        setConsent(false);
      }
    } catch (failure) {
      if (current()) setLocalError(roomErrorText(failure));
    } finally {
      if (current()) setChecking(false);
    }
  };

  const onJoin = () => {
    if (locked || !consent || !preview) return;
    useStudyRoom
      .getState()
      .join({ code: preview.code, ...(name ? { displayName: name } : {}), acceptedHardLock: preview.hardLock })
      .catch(ignore);
  };

  const onCopy = async () => {
    if (!room) return;
    try {
      if (!navigator.clipboard) throw new Error("no clipboard");
      await navigator.clipboard.writeText(room.inviteCode);
      if (mounted.current) setCopied(true);
    } catch {
      if (mounted.current) setLocalError("The code could not be copied. Select it and copy it manually.");
    }
  };

  const onRetrySync = () => {
    setLocalError(null);
    useStudyRoom.getState().refresh().catch(ignore);
  };

  const shownError = localError ?? error;
  const showEntry = !room && !pendingLeave && (!loading || !inNativeShell);

  return (
    <div className="sr-page">
      <div className="sr-backdrop" aria-hidden="true">
        <Ribbon corner="tl" />
        <Ribbon corner="tr" />
        <Ribbon corner="bl" />
        <Ribbon corner="br" />
      </div>
      <div className="sr-content">
        <Link to="/" className="sr-back">
          ← Home
        </Link>
        <header className="sr-header">
          <p className="sr-eyebrow">STUDY TOGETHER</p>
          <h1>Focus with friends</h1>
          <p className="sr-lead">One room, one shared timer. Each person chooses what to block on their own device.</p>
        </header>

        {!inNativeShell && <Notice>Open the Mac app to use study rooms. Rooms cannot run in the browser preview.</Notice>}
        {inNativeShell && !userId && <Notice>Sign in to create or join a study room.</Notice>}
        {inNativeShell && userId && loading && <Notice>Loading your study room…</Notice>}

        {shownError && (
          <div role="alert" className="sr-error">
            <span>{shownError}</span>
            <button type="button" className="sr-button sr-secondary" onClick={onRetrySync} disabled={busy || !inNativeShell}>
              Retry sync
            </button>
          </div>
        )}

        {pendingLeave && (
          <div role="status" className="sr-notice sr-notice-row">
            <span>Your departure is waiting to sync. Reconnect before creating or joining another room.</span>
            <button type="button" className="sr-button sr-secondary" onClick={() => useStudyRoom.getState().refresh().catch(ignore)} disabled={busy}>
              Retry departure
            </button>
          </div>
        )}

        {showEntry && (
          <section className="sr-card sr-entry" aria-label="Enter a study room">
            <div role="tablist" aria-label="Enter a study room" className="sr-tabs">
              {(["create", "join"] as const).map((t) => (
                <button
                  key={t}
                  type="button"
                  role="tab"
                  aria-selected={tab === t}
                  className={`sr-tab${tab === t ? " sr-tab-on" : ""}`}
                  onClick={() => {
                    setTab(t);
                    setLocalError(null);
                  }}
                >
                  {t === "create" ? "Create a room" : "Join with a code"}
                </button>
              ))}
            </div>

            {tab === "create" ? (
              <form className="sr-form" onSubmit={onCreate} role="tabpanel" aria-label="Create a room">
                <div className="sr-fields">
                  <label className="sr-field">
                    <span className="sr-label">
                      Room name <span className="sr-optional">Optional</span>
                    </span>
                    <input
                      className="sr-input"
                      value={roomName}
                      maxLength={NAME_MAX}
                      placeholder="Evening study"
                      disabled={locked}
                      onChange={(e) => setRoomName(e.target.value)}
                    />
                  </label>
                  <div className="sr-field">
                    <label className="sr-label" htmlFor={durationId}>
                      Duration in minutes
                    </label>
                    <input
                      id={durationId}
                      className="sr-input"
                      type="number"
                      inputMode="numeric"
                      min={MIN_ROOM_MINUTES}
                      max={MAX_ROOM_MINUTES}
                      step={1}
                      value={duration}
                      disabled={locked}
                      aria-invalid={!durationValid}
                      onChange={(e) => setDuration(e.target.value)}
                    />
                    <span className="sr-help">15 minutes to 12 hours 59 minutes. The same duration applies to everyone.</span>
                  </div>
                </div>
                <div className="sr-switch-row">
                  <Switch look="room" on={hardLock} onChange={setHardLock} label="Hard Lock" disabled={locked} />
                  <div>
                    <p className="sr-strong">Hard Lock</p>
                    <p className="sr-help">
                      {hardLock
                        ? "Once the host starts, you cannot leave or stop blocking until the shared timer ends."
                        : "Off: each person can leave early. The remaining members keep focusing."}
                    </p>
                  </div>
                </div>
                <button type="submit" className="sr-button sr-primary" disabled={locked || !durationValid}>
                  {busy ? "Creating…" : "Create study room"}
                </button>
                <p className="sr-help">Creating a room opens the lobby. Blocking starts when the host starts the room.</p>
              </form>
            ) : (
              <div className="sr-form" role="tabpanel" aria-label="Join with a code">
                <form onSubmit={(e) => void onPreview(e)} className="sr-form">
                  <label className="sr-field">
                    <span className="sr-label">Invite code</span>
                    <input
                      className="sr-input sr-code-input"
                      value={code}
                      maxLength={12}
                      placeholder="F7K9M2Q8"
                      autoCapitalize="characters"
                      autoComplete="off"
                      spellCheck={false}
                      disabled={locked && !checking}
                      onChange={(e) => onCode(e.target.value)}
                    />
                  </label>
                  {!preview && (
                    <button type="submit" className="sr-button sr-primary" disabled={locked || code.length !== 8}>
                      {checking ? "Checking…" : "Preview room"}
                    </button>
                  )}
                </form>
                {preview && (
                  <div className="sr-preview">
                    <p className="sr-strong">{preview.name || "Focus with friends"}</p>
                    <p className="sr-help">
                      {preview.durationMinutes} minutes · {modeText(preview.hardLock)} · {preview.memberCount}/{people(preview.capacity)}
                    </p>
                    <label className="sr-consent">
                      <input type="checkbox" checked={consent} disabled={locked} onChange={(e) => setConsent(e.target.checked)} />
                      <span>
                        <span className="sr-strong">{preview.hardLock ? "I accept Hard Lock" : "I accept this room’s shared timer"}</span>
                        <span className="sr-help sr-block">
                          {preview.hardLock
                            ? "Once the host starts, I cannot leave or stop blocking before the timer ends."
                            : "I can leave early. The other members can continue their session."}
                        </span>
                      </span>
                    </label>
                    {preview.memberCount >= preview.capacity && (
                      <p className="sr-help">This room appears full. If you already joined it, you can try to reconnect.</p>
                    )}
                    <button type="button" className="sr-button sr-primary" disabled={locked || !consent} onClick={onJoin}>
                      {busy ? "Joining…" : "Join study room"}
                    </button>
                    <button type="button" className="sr-link" disabled={locked || code.length !== 8} onClick={() => void onPreview()}>
                      Review invitation again
                    </button>
                  </div>
                )}
              </div>
            )}
          </section>
        )}

        {room && (
          <div className="sr-room">
            <RoomCard
              room={room}
              now={now}
              endMs={endMs}
              hardLockRunning={hardLockRunning}
              lobbyExpired={lobbyExpired}
              copied={copied}
              onCopy={() => void onCopy()}
              hasLocalSession={!!view.localSession}
              pendingLeave={pendingLeave}
              busy={busy}
            />
            <SetupCard
              room={room}
              lists={lists}
              chosenList={chosenList}
              readiedList={allLists.find((l) => l.id === view.blocklistId)}
              locked={locked}
              lobbyExpired={lobbyExpired}
              onChoose={setChosenId}
            />
          </div>
        )}

        <p className="sr-footer">Up to four people. This is separate from inviting your own devices to a focus session.</p>
      </div>
    </div>
  );
}

function Notice({ children }: { children: ReactNode }) {
  return (
    <p role="status" className="sr-notice">
      {children}
    </p>
  );
}

function RoomCard(props: {
  room: Room;
  now: number;
  endMs: number;
  hardLockRunning: boolean;
  lobbyExpired: boolean;
  copied: boolean;
  onCopy: () => void;
  hasLocalSession: boolean;
  pendingLeave: boolean;
  busy: boolean;
}) {
  const { room, now, endMs } = props;
  const lobby = room.status === "waiting";
  const badge = lobby ? "Lobby" : room.status === "active" ? "Session started" : "Finished";
  const ended = Number.isFinite(endMs) && endMs <= now;
  return (
    <section className="sr-card" aria-label="Study room">
      <div className="sr-row">
        <h2>{room.name || "Focus with friends"}</h2>
        <span className="sr-badge">{badge}</span>
      </div>
      <p className="sr-help">
        {room.durationMinutes} minutes · {modeText(room.hardLock)} · {people(room.members.length)}
      </p>

      {lobby && (
        <div className="sr-code-box">
          <p className="sr-eyebrow">INVITE CODE</p>
          <p className="sr-code" data-testid="room-code">
            {room.inviteCode}
          </p>
          <button type="button" className="sr-button sr-secondary" onClick={props.onCopy}>
            {props.copied ? "Copied" : "Copy code"}
          </button>
        </div>
      )}

      {room.status === "active" && (
        <div className="sr-clock-box">
          <p className="sr-clock" role="timer" aria-label="Shared time remaining">
            {sharedTimerText(room.endsAt, now)}
          </p>
          <p className="sr-help">{ended ? "Waiting for session completion to sync." : "Remaining on the shared timer"}</p>
          <span className="sr-badge">{props.hasLocalSession && !props.pendingLeave ? "Mac focus session running" : "Mac session has not started"}</span>
          {!props.hasLocalSession && (
            <p className="sr-help">Keep this app open and retry sync. The room starting does not confirm that this device is blocking.</p>
          )}
        </div>
      )}

      {room.status === "ended" && <p className="sr-notice">This study room has ended. Close it to create or join another room.</p>}
      {props.lobbyExpired && <p className="sr-notice">This lobby has expired. Leave it and create a new room.</p>}

      <h3 className="sr-subhead">People in this room</h3>
      <ul className="sr-members" aria-label="People in this room">
        {room.members.map((m) => (
          <li key={m.id} className="sr-member">
            <span className="sr-avatar" aria-hidden="true">
              {initialOf(m.displayName ?? "")}
            </span>
            <span className="sr-member-name">
              {m.displayName}
              {m.isMe ? " (you)" : ""}
              <span className="sr-help sr-block">{m.role === "host" ? "Host" : "Member"}</span>
            </span>
            <span className={`sr-ready${lobby && m.ready ? " sr-ready-on" : ""}`}>{lobby ? (m.ready ? "Ready" : "Not ready") : "Joined"}</span>
          </li>
        ))}
      </ul>
      <p className="sr-help">“Ready” is each person’s choice. It does not confirm that their device is online or blocking.</p>

      <div className="sr-actions">
        {props.hardLockRunning ? (
          <p className="sr-help">Hard Lock stays on until the shared timer ends.</p>
        ) : (
          <button
            type="button"
            className="sr-button sr-secondary"
            disabled={props.busy || props.pendingLeave}
            onClick={() => useStudyRoom.getState().leave().catch(ignore)}
          >
            {room.status === "ended" ? "Close room" : "Leave room"}
          </button>
        )}
        <button type="button" className="sr-button sr-secondary" disabled={props.busy} onClick={() => useStudyRoom.getState().refresh().catch(ignore)}>
          Refresh room
        </button>
      </div>
    </section>
  );
}

function SetupCard(props: {
  room: Room;
  lists: Blocklist[];
  chosenList: Blocklist | undefined;
  readiedList: Blocklist | undefined;
  locked: boolean;
  lobbyExpired: boolean;
  onChoose: (id: string | null) => void;
}) {
  const { room, lists, chosenList, locked, lobbyExpired } = props;
  const me = room.me;
  const lobby = room.status === "waiting";
  const canReady = !locked && !lobbyExpired && (!!chosenList || me.ready);
  const everyoneReady = room.members.length >= 2 && me.ready && room.members.every((m) => m.ready);
  const canStart = !locked && !lobbyExpired && !!chosenList && everyoneReady;
  const toggleReady = () => {
    if (!canReady) return;
    useStudyRoom
      .getState()
      .setReady(!me.ready, chosenList?.id ?? null, chosenList ? targetsOf(chosenList) : null)
      .catch(ignore);
  };
  return (
    <section className="sr-card" aria-label="Your Mac setup">
      <h2>Your Mac setup</h2>
      {lobby ? (
        <>
          <label className="sr-field">
            <span className="sr-label">Private blocklist</span>
            <select
              className="sr-input"
              value={chosenList?.id ?? ""}
              disabled={locked || me.ready || lobbyExpired}
              onChange={(e) => props.onChoose(e.target.value || null)}
            >
              <option value="">Choose a blocklist</option>
              {lists.map((l) => (
                <option key={l.id} value={l.id}>
                  {l.name}
                </option>
              ))}
            </select>
          </label>
          <p className="sr-help">Your Mac apps and websites stay private. Friends choose their own lists.</p>
          {lists.length === 0 && (
            <p className="sr-help">
              Create a blocklist with apps or websites on <Link to="/">Home</Link>, then return here.
            </p>
          )}
          <button type="button" className={`sr-button ${me.ready ? "sr-secondary" : "sr-primary"}`} disabled={!canReady} onClick={toggleReady}>
            {me.ready ? "Not ready yet" : "I’m ready"}
          </button>
          {me.ready && (
            <p className="sr-help">
              The apps and websites selected when you got ready stay fixed for this room. To change them, choose “Not ready yet” first.
            </p>
          )}
          {me.isHost ? (
            <>
              <button
                type="button"
                className="sr-button sr-primary"
                disabled={!canStart}
                onClick={() => {
                  if (canStart) useStudyRoom.getState().start().catch(ignore);
                }}
              >
                Start together
              </button>
              <p className="sr-help">At least two people must join and everyone must be ready.</p>
            </>
          ) : (
            <p className="sr-help">The host starts the shared timer when everyone is ready.</p>
          )}
        </>
      ) : (
        <p className="sr-help">
          {props.readiedList ? `Your selected blocklist: ${props.readiedList.name}. ` : ""}
          The apps and websites prepared before you got ready stay fixed for this room. The host’s duration and lock mode apply to this device. The shared
          timer cannot be paused or extended.
        </p>
      )}
      <div className="sr-notice sr-iphone">
        <p className="sr-strong">Joining from iPhone?</p>
        <p className="sr-help">Use the same room code in Focus with friends. Each person needs their own account. Keep the iOS room screen open until the host starts.</p>
      </div>
    </section>
  );
}
