// Invitations between the user's own devices: sending with its retries, cancelling after the send,
// accepting, and the polled store with its Dock badge.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { elapse, loadFocus } from "./harness";

const T0 = new Date("2026-03-02T10:00:00+01:00").getTime();
const inMinutes = (m: number) => new Date(T0 + m * 60_000).toISOString();

beforeEach(() => {
  vi.useFakeTimers({ now: T0, toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
});
afterEach(() => {
  vi.useRealTimers();
});

const request = (targets: string[], over = {}) => ({
  sessionId: "s-1",
  sessionName: "Deep work",
  durationSeconds: 1800,
  endsAt: inMinutes(30),
  hardLock: false,
  targetDeviceIds: targets,
  ...over,
});

describe("inviteDevices", () => {
  it("sends each device once, with the native record's field names", async () => {
    const f = await loadFocus();
    const reply = await f.inviteDevices(request(["mac-b", "mac-a", "mac-b"]));
    expect(reply.invited).toBe(2);
    expect(f.fake.callsOf("focus_invite_send")).toEqual([
      { input: { session_id: "s-1", session_name: "Deep work", duration_seconds: 1800, ends_at: inMinutes(30), hard_lock: false, target_device_ids: ["mac-b", "mac-a"] } },
    ]);
  });

  it.each([
    ["no targets", { targets: [] as string[] }, null, { invited: 0, delivery: [] }],
    ["51 distinct devices", { targets: Array.from({ length: 51 }, (_, i) => `mac-${i}`) }, "Choose at most 50 devices for this session.", null],
    ["signed out", { targets: ["mac-a"], signedOut: true }, "Sign in to invite your other devices.", null],
  ])("%s: answered before any call", async (_name, c, error, answer) => {
    const f = await loadFocus({ signedIn: !("signedOut" in c) });
    const sending = f.inviteDevices(request(c.targets));
    if (error) await expect(sending).rejects.toThrow(error);
    else await expect(sending).resolves.toEqual(answer);
    expect(f.fake.callsOf("focus_invite_send")).toEqual([]);
  });

  it("retries after 1 s and then 3 s and passes the third failure on as it came", async () => {
    const f = await loadFocus();
    f.fake.fail("focus_invite_send", "network error: offline");
    const sending = f.inviteDevices(request(["mac-a"]));
    const outcome = sending.catch((e: unknown) => e);
    await elapse(999);
    expect(f.fake.callsOf("focus_invite_send")).toHaveLength(1);
    await elapse(1);
    expect(f.fake.callsOf("focus_invite_send")).toHaveLength(2);
    await elapse(2_999);
    expect(f.fake.callsOf("focus_invite_send")).toHaveLength(2);
    await elapse(1);
    expect(await outcome).toBe("network error: offline");
    expect(f.fake.callsOf("focus_invite_send")).toHaveLength(3);
  });

  it.each([
    ["the session ended", (running: { value: boolean }) => (running.value = false), "The session ended before the invitations could be sent."],
    ["the end passed", () => vi.setSystemTime(T0 + 30 * 60_000), "The session ended before the invitations could be sent."],
    ["another account signed in", (_r: unknown, f: Awaited<ReturnType<typeof loadFocus>>) => f.auth.useAuth.setState({ user: { id: "user-2", email: "b@x" } }), "Sign in again to send invitations."],
  ])("stops at the next try when %s during the wait", async (_name, change, message) => {
    const f = await loadFocus();
    f.fake.fail("focus_invite_send", "network error: offline");
    const running = { value: true };
    const outcome = f.inviteDevices(request(["mac-a"]), () => running.value).catch((e: unknown) => e);
    await elapse(0);
    change(running, f);
    await elapse(1_000);
    expect(((await outcome) as Error).message).toBe(message);
    expect(f.fake.callsOf("focus_invite_send")).toHaveLength(1);
  });

  it("cancels a session's invitations only after its send, and not for another account", async () => {
    const f = await loadFocus();
    f.fake.hold("focus_invite_send");
    const sending = f.inviteDevices(request(["mac-a"]));
    const cancelling = f.endSessionInvites("s-1");
    await elapse(0);
    expect(f.fake.callsOf("focus_session_end")).toEqual([]);
    f.fake.release("focus_invite_send");
    await sending;
    await cancelling;
    expect(f.fake.calls.map((c) => c.command).filter((c) => c.startsWith("focus_"))).toEqual(["focus_invite_send", "focus_session_end"]);

    f.fake.hold("focus_invite_send");
    const second = f.inviteDevices(request(["mac-a"], { sessionId: "s-2" }));
    const cancel2 = f.endSessionInvites("s-2");
    await elapse(0);
    f.auth.useAuth.setState({ user: { id: "user-2", email: "b@x" } });
    f.fake.release("focus_invite_send");
    await second.catch(() => undefined);
    await cancel2;
    expect(f.fake.state.sessionEnds).toEqual(["s-1"]);
  });

  it("cancels the invitations of a run ended by hand", async () => {
    const f = await loadFocus();
    const id = f.useFocusRuns.getState().start({ presetId: "p", name: "Run", apps: [], domains: ["x.com"], hard: false, blId: "", startedAt: T0, endsAt: T0 + 60_000 });
    f.useFocusRuns.getState().end(id);
    await elapse(0);
    expect(f.fake.state.sessionEnds).toEqual([id]);
  });
});

describe("accepting", () => {
  it.each([
    ["a reply without the invitation", () => ({ ok: true })],
    ["another invitation", () => ({ invite: { id: "other", endsAt: inMinutes(10) } })],
    ["no time left", () => ({ invite: { id: "inv-1", endsAt: inMinutes(0) } })],
  ])("refuses %s", async (_name, reply) => {
    const f = await loadFocus();
    f.fake.on("focus_invite_accept", reply);
    await expect(f.acceptInvite("inv-1")).rejects.toThrow("The server did not confirm this invitation.");
  });

  it("refuses when the account changed during the call", async () => {
    const f = await loadFocus();
    f.fake.on("focus_invite_accept", () => {
      f.auth.useAuth.setState({ user: { id: "user-2", email: "b@x" } });
      return { invite: { id: "inv-1", endsAt: inMinutes(10) } };
    });
    await expect(f.acceptInvite("inv-1")).rejects.toThrow("Sign in again to join this session.");
  });

  it("counts whole seconds left, never below 0", async () => {
    const f = await loadFocus();
    expect([
      f.inviteRemainingSeconds({ endsAt: inMinutes(1) }),
      f.inviteRemainingSeconds({ endsAt: new Date(T0 + 1_999).toISOString() }),
      f.inviteRemainingSeconds({ endsAt: inMinutes(-1) }),
      f.inviteRemainingSeconds({ endsAt: "soon" }),
    ]).toEqual([60, 1, 0, 0]);
  });
});

describe("useFocusInvites", () => {
  const invite = (id: string, minutes = 10) => ({ id, endsAt: inMinutes(minutes), fromDeviceName: "iPhone", sessionName: "Read", hardLock: false });

  it("offers the pending invitations, then the accepted one no longer pending, until it is completed", async () => {
    const f = await loadFocus();
    f.fake.state.invites = [invite("a"), invite("b")];
    const store = f.useFocusInvites.getState;
    await store().poll();
    expect(store().current).toMatchObject({ id: "a", remainingSeconds: 600 });
    expect(f.fake.state.badge).toBe(2);
    expect(await store().accept("a")).toMatchObject({ id: "a" });
    await store().poll();
    // "a" is gone from the service but still offered here, after the pending ones.
    expect(store().current?.id).toBe("b");
    expect(f.fake.state.badge).toBe(2);
    await import("../../../src/bridge/shell/window");
    await store().decline("b");
    await elapse(0);
    expect(f.fake.state.badge).toBeNull();
    await store().poll();
    expect(store().current?.id).toBe("a");
    store().complete("a");
    await store().poll();
    expect(store().current).toBeNull();
    expect(store().handled).toEqual(["b", "a"]);
    expect(f.fake.callsOf("focus_invite_decline")).toEqual([{ id: "b" }]);
  });

  it("accepts only the current invitation with time left", async () => {
    const f = await loadFocus();
    f.fake.state.invites = [invite("a", 1)];
    await f.useFocusInvites.getState().poll();
    expect(await f.useFocusInvites.getState().accept("other")).toBeNull();
    vi.setSystemTime(T0 + 60_000);
    expect(await f.useFocusInvites.getState().accept("a")).toBeNull();
    expect(f.fake.callsOf("focus_invite_accept")).toEqual([]);
  });

  it("leaves the state alone when the account changes during the read, and clears it signed out", async () => {
    const f = await loadFocus();
    f.fake.state.invites = [invite("a")];
    await f.useFocusInvites.getState().poll();
    f.fake.state.invites = [invite("b")];
    f.fake.on("focus_invites_pending", (_a, fake) => {
      f.auth.useAuth.setState({ user: { id: "user-2", email: "b@x" } });
      return fake.state.invites;
    });
    await f.useFocusInvites.getState().poll();
    expect(f.useFocusInvites.getState().current?.id).toBe("a");
    f.auth.useAuth.setState({ user: null });
    await f.useFocusInvites.getState().poll();
    expect(f.useFocusInvites.getState().current).toBeNull();
    expect(f.fake.state.badge).toBeNull();
  });

  it("keeps the last 50 handled ids and forgets them at an account switch", async () => {
    const f = await loadFocus();
    for (let i = 0; i < 55; i++) f.useFocusInvites.getState().complete(`i${i}`);
    f.useFocusInvites.getState().setAutoJoin(true);
    const stored = JSON.parse(localStorage.getItem("kelvane.focus-invites.v1")!);
    expect(stored.state.handled).toHaveLength(50);
    expect(stored.state.handled[0]).toBe("i5");
    expect(stored.state.current).toBeUndefined();
    f.wipe.wipeAccountData();
    expect(f.useFocusInvites.getState()).toMatchObject({ handled: [], accepted: [], autoJoin: false, current: null });
  });

  it("polls every 5 s, on focus and on the native event, and nothing after the stop", async () => {
    const f = await loadFocus();
    const polls = () => f.fake.callsOf("focus_invites_pending").length;
    await import("../../../src/bridge/shell/event");
    const stop = f.startInvitePolling();
    await elapse(0);
    // Once at once, once more when the event listener is attached.
    expect(polls()).toBe(2);
    await elapse(5_000);
    expect(polls()).toBe(3);
    window.dispatchEvent(new Event("focus"));
    f.fake.emit("focus-invites-updated");
    await elapse(0);
    expect(polls()).toBe(5);
    stop();
    await elapse(0);
    expect(f.fake.listenerCount("focus-invites-updated")).toBe(0);
    await elapse(10_000);
    window.dispatchEvent(new Event("focus"));
    expect(polls()).toBe(5);
  });
});
