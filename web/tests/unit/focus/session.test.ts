// The focus session store: storage first, arming through the helper's acknowledgement, the finish
// arithmetic, breaks, limits, the pending queue and the cloud history.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { FocusSession, SessionState } from "../../../src/stores/focusSession";
import { config, DEVICE, elapse, loadFocus, refuseWrites, storedSession, USER, type Focus } from "./harness";

const T0 = new Date("2026-03-02T10:00:00+01:00").getTime();
const MIN = 60_000;

beforeEach(() => {
  vi.useFakeTimers({ now: T0, toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
});
afterEach(() => {
  vi.useRealTimers();
});

function session(over: Partial<FocusSession> = {}): FocusSession {
  return {
    id: "s-1",
    ownerUserId: USER.id,
    sourceDeviceId: DEVICE,
    clientEventId: `${DEVICE}:s-1`,
    origin: "manual",
    config: config(),
    startedAt: T0,
    endsAtMs: T0 + 30 * MIN,
    plannedSeconds: 1800,
    pausedMs: 0,
    nextBreakAtSeconds: 3600,
    ...over,
  };
}

function seedState(state: Partial<SessionState>): void {
  localStorage.setItem(
    "kelvane.session.v2",
    JSON.stringify({ version: 2, state: { active: null, pending: [], join: null, prepared: null, ...state } }),
  );
}

describe("start and arming", () => {
  it("prepares, waits for the helper's exact acknowledgement and only then is active", async () => {
    const f = await loadFocus();
    f.fake.knobs.helperAck = 3;
    const started = f.session().start(config());
    await elapse(0);
    expect(f.session().prepared?.session.enforcedAt).toBeUndefined();
    expect(f.session().active).toBeNull();
    await elapse(2 * 250);
    expect(await started).toBe(true);
    const active = f.session().active!;
    expect(active.enforcedAt).toBe(T0 + 500);
    expect(active).toMatchObject({ ownerUserId: USER.id, sourceDeviceId: DEVICE, clientEventId: `${DEVICE}:${active.id}`, origin: "manual", plannedSeconds: 1800, nextBreakAtSeconds: 3600 });
    // Three attempts, then the projection of the now active session.
    expect(f.fake.callsOf("apply_block")).toHaveLength(4);
    expect(f.fake.state.config?.owners).toEqual([
      { instanceId: active.id, kind: "manual", apps: ["com.tinyspeck.slackmacgap"], domains: ["x.com"], mode: "blocklist", hard: false, endsAtMs: T0 + 30 * MIN },
    ]);
    expect(storedSession()).toEqual({ version: 2, state: { active, pending: [], join: null, prepared: null } });
    // A soft session is never sealed.
    expect(f.fake.state.hardLocks).toEqual([]);
  });

  it("seals a hard session after the acknowledgement, with its start as the seal", async () => {
    const f = await loadFocus();
    expect(await f.session().start(config({ hardLock: true }))).toBe(true);
    const id = f.session().active!.id;
    expect(f.fake.state.hardLocks).toEqual([
      expect.objectContaining({ instanceId: id, kind: "manual", sealedAtMs: T0, endsAtMs: T0 + 30 * MIN }),
    ]);
  });

  it.each([
    ["no targets", config({ bundleIds: [], domains: [], apps: [] })],
    ["only the program's own app", config({ bundleIds: ["in.kelvane.desktop"], domains: [] })],
    ["a hard lock of 721 minutes", config({ hardLock: true, totalMin: 721 })],
    ["no length", config({ totalMin: 0 })],
    ["longer than a day", config({ totalMin: 24 * 60 + 1 })],
  ])("refuses %s without storing anything", async (_name, cfg) => {
    const f = await loadFocus();
    expect(await f.session().start(cfg)).toBe(false);
    expect(f.session().prepared).toBeNull();
    expect(storedSession()).toBeNull();
    expect(f.fake.callsOf("apply_block")).toEqual([]);
  });

  it("accepts a hard lock of exactly 720 minutes", async () => {
    const f = await loadFocus();
    expect(await f.session().start(config({ hardLock: true, totalMin: 720 }))).toBe(true);
  });

  it.each([
    ["the helper is not running", (f: Focus) => (f.fake.knobs.helperStatus.running = false), "Update or enable the blocking helper, then retry."],
    ["the helper does not speak owner projections", (f: Focus) => (f.fake.knobs.helperAck = "unsupported"), "Update or enable the blocking helper, then retry."],
    ["another session's manual seal is live", (f: Focus) => f.fake.state.hardLocks.push({ instanceId: "old", kind: "manual", label: "x", endsAtMs: T0 + MIN, sealedAtMs: T0 - MIN }), "A previous manual hard lock is still active. Wait for it to end."],
    ["apply_block refuses", (f: Focus) => f.fake.fail("apply_block", "account_changed"), "The blocking helper could not confirm this session."],
  ])("withdraws the preparation when %s", async (_name, arrange, message) => {
    const f = await loadFocus();
    arrange(f);
    expect(await f.session().start(config())).toBe(false);
    expect(f.session()).toMatchObject({ active: null, prepared: null, error: message });
    expect(storedSession()).toMatchObject({ state: { active: null, prepared: null } });
  });

  it("gives up after 32 unacknowledged projections and withdraws the owner", async () => {
    const f = await loadFocus();
    f.fake.knobs.helperAck = "never";
    const started = f.session().start(config());
    await elapse(31 * 250);
    expect(f.session().prepared).not.toBeNull();
    await elapse(250);
    expect(await started).toBe(false);
    expect(f.fake.callsOf("apply_block")).toHaveLength(32);
    expect(f.session().error).toBe("The blocking helper did not confirm this session. Retry after checking Permissions.");
    expect(f.session().prepared).toBeNull();
    // The withdrawn session leaves the projection: nobody blocks any more.
    expect(f.fake.state.config).toBeNull();
    expect(f.fake.calls.at(-1)?.command).toBe("stop_blocking");
  });

  it("arms at once in the browser preview without projecting", async () => {
    const f = await loadFocus({ inside: false });
    expect(await f.session().start(config())).toBe(true);
    expect(f.session().active?.ownerUserId).toBeUndefined();
    expect(f.session().active?.sourceDeviceId).toBeUndefined();
  });

  it("never arms a preparation the account switch made stale", async () => {
    const f = await loadFocus();
    f.fake.knobs.helperAck = 2;
    const started = f.session().start(config());
    await elapse(0);
    f.auth.useAuth.setState({ user: { id: "user-2", email: "bo@example.com" } });
    await elapse(250);
    expect(await started).toBe(false);
    expect(f.session().active).toBeNull();
    // Not current any more: the other account's state is left as it stands, without a message.
    expect(f.session().error).toBeNull();
  });

  it("runs one arming per prepared session however often it is resumed", async () => {
    const f = await loadFocus();
    f.fake.knobs.helperAck = 2;
    const started = f.session().start(config());
    const again = f.session().resumePrepared();
    expect(await again).toBe(false);
    await elapse(250);
    expect(await started).toBe(true);
    expect(f.fake.callsOf("blocking_status")).toHaveLength(2);
  });

  it("keeps a sealing preparation whose activation cannot be saved, and retries it on the next reconcile", async () => {
    const f = await loadFocus();
    let acked = false;
    const refuse = refuseWrites("kelvane.session.v2");
    refuse.mockRestore();
    const original = Storage.prototype.setItem;
    const spy = vi.spyOn(Storage.prototype, "setItem").mockImplementation(function (this: Storage, k: string, v: string) {
      // The acknowledgement is stored; the activation that follows is refused.
      if (k === "kelvane.session.v2" && acked && JSON.parse(v).state.active) throw new DOMException("quota", "QuotaExceededError");
      if (k === "kelvane.session.v2" && JSON.parse(v).state.prepared?.sealing) acked = true;
      return original.call(this, k, v);
    });
    expect(await f.session().start(config({ hardLock: true }))).toBe(false);
    expect(f.session().prepared).toMatchObject({ sealing: true, session: { enforcedAt: T0 } });
    expect(f.session().error).toBe("Could not save this session. Free some storage and retry.");
    spy.mockRestore();
    f.session().reconcile("tick");
    await elapse(0);
    await vi.waitFor(() => expect(f.session().active?.enforcedAt).toBe(T0));
  });
});

describe("joining an invitation", () => {
  const endsAt = T0 + 20 * MIN;
  const offer = (over = {}) => ({ id: "inv", endsAt: new Date(endsAt).toISOString(), hardLock: false, fromDeviceName: "iPad", ...over });

  it("re-accepts the invitation, arms the session to its fixed end and marks the invitation handled", async () => {
    const f = await loadFocus();
    f.fake.state.invites = [offer()];
    const join = f.session().beginJoin("inv", endsAt)!;
    expect(f.session().beginJoin("inv", endsAt)).toEqual(join);
    expect(f.session().beginJoin("other", endsAt)).toBeNull();
    expect(await f.session().start(config(), endsAt, join.id)).toBe(true);
    expect(f.session().active).toMatchObject({ origin: "invite", endsAtMs: endsAt, plannedSeconds: 1200 });
    expect(f.session().join).toBeNull();
    expect(f.fake.callsOf("focus_invite_accept")).toEqual([{ id: "inv" }]);
    expect(f.useFocusInvites.getState().handled).toEqual(["inv"]);
    // A joined session keeps the end it was offered with.
    f.session().addTime(10);
    expect(f.session().active?.endsAtMs).toBe(endsAt);
  });

  it.each([
    ["its end moved", offer({ endsAt: new Date(endsAt + MIN).toISOString() })],
    ["it became a hard lock", offer({ hardLock: true })],
  ])("withdraws the preparation when %s", async (_name, changed) => {
    const f = await loadFocus();
    f.fake.state.invites = [changed];
    const join = f.session().beginJoin("inv", endsAt)!;
    expect(await f.session().start(config(), endsAt, join.id)).toBe(false);
    expect(f.session()).toMatchObject({ active: null, prepared: null, join: null, error: "This invitation changed. Choose it again before joining." });
    expect(f.fake.callsOf("apply_block")).toEqual([]);
  });

  it("refuses a start that is not the reservation's while one is held", async () => {
    const f = await loadFocus();
    const join = f.session().beginJoin("inv", endsAt)!;
    expect(await f.session().start(config())).toBe(false);
    expect(await f.session().start(config(), endsAt, "another-operation")).toBe(false);
    f.session().cancelJoin("another-operation");
    expect(f.session().join).toEqual(join);
    f.session().cancelJoin(join.id);
    expect(f.session().join).toBeNull();
    expect(await f.session().start(config(), endsAt, join.id)).toBe(false);
  });
});

describe("storage first", () => {
  type Case = [string, Partial<SessionState>, (f: Focus) => unknown];
  const cases: Case[] = [
    ["start", {}, (f) => f.session().start(config())],
    ["finish", { active: session() }, (f) => f.session().finish("s-1", false)],
    ["addTime", { active: session() }, (f) => f.session().addTime(5)],
    ["startBreak", { active: session({ nextBreakAtSeconds: 0 }) }, (f) => f.session().startBreak(300)],
    ["beginJoin", {}, (f) => f.session().beginJoin("inv-1", T0 + MIN)],
    ["reset", { active: session() }, (f) => f.session().reset()],
  ];
  // The account switch's reset is the exception: it empties the session in memory all the same
  // (the stores' account-switch tests hold it).
  it.each(cases.filter(([name]) => name !== "reset"))("%s with storage refusing changes nothing and says so", async (_name, state, act) => {
    seedState(state);
    const f = await loadFocus();
    const before = localStorage.getItem("kelvane.session.v2");
    const memory = { active: f.session().active, pending: f.session().pending };
    refuseWrites("kelvane.session.v2");
    await act(f);
    expect(localStorage.getItem("kelvane.session.v2")).toBe(before);
    expect({ active: f.session().active, pending: f.session().pending }).toEqual(memory);
    expect(f.session().prepared).toBeNull();
    expect(f.session().join).toBeNull();
    expect(f.session().error).toBe("Could not save this session. Free some storage and retry.");
  });

  it.each(cases)("%s with storage writable stores exactly the new state", async (_name, state, act) => {
    seedState(state);
    const f = await loadFocus();
    await act(f);
    const { active, pending, join, prepared } = f.session();
    expect(storedSession()).toEqual(JSON.parse(JSON.stringify({ version: 2, state: { active, pending, join, prepared } })));
    expect(f.session().error).toBeNull();
  });
});

describe("finish", () => {
  const legacy = session({ plannedSeconds: undefined, pausedMs: undefined, config: config({ totalMin: 30 }) });
  it.each([
    ["completed early counts the whole plan", session(), true, T0 + 10 * MIN, { endedAt: T0 + 30 * MIN, actualSeconds: 1800, completed: true }],
    ["stopped early counts up to the stop", session(), false, T0 + 10 * MIN, { endedAt: T0 + 10 * MIN, actualSeconds: 600 }],
    ["an instant after the end ends at the end", session(), false, T0 + 40 * MIN, { endedAt: T0 + 30 * MIN, actualSeconds: 1800 }],
    ["paused time does not count", session({ pausedMs: 5 * MIN }), false, T0 + 20 * MIN, { actualSeconds: 900 }],
    ["a running break counts as paused up to the end", session({ breakStartedAt: T0 + 10 * MIN, breakUntilMs: T0 + 15 * MIN, endsAtMs: T0 + 35 * MIN }), false, T0 + 12 * MIN, { actualSeconds: 600, endedAt: T0 + 12 * MIN }],
    ["the acknowledgement is the start", session({ enforcedAt: T0 + MIN }), true, T0, { startedAt: T0 + MIN, actualSeconds: 1740 }],
    ["never above the plan", session({ enforcedAt: T0, endsAtMs: T0 + 40 * MIN }), true, T0, { actualSeconds: 1800, plannedSeconds: 1800 }],
    ["legacy sessions take their plan from the configuration", legacy, true, T0, { plannedSeconds: 1800, provenance: "legacy", plannedMin: 30 }],
  ] as const)("%s", async (_name, active, completed, at, expected) => {
    seedState({ active: { ...active, ownerUserId: undefined } });
    const f = await loadFocus({ signedIn: false });
    f.session().finish("s-1", completed, at);
    expect(f.session().active).toBeNull();
    expect(f.useInsights.getState().records[0]).toMatchObject({ id: "s-1", completed, ...expected });
    expect(f.session().pending).toEqual([]);
  });

  it("records a session started signed out in history and never sends it", async () => {
    const f = await loadFocus({ signedIn: false });
    f.fake.signIn(USER);
    expect(await f.session().start(config())).toBe(true);
    f.session().stop();
    await elapse(0);
    expect(f.useInsights.getState().records).toHaveLength(1);
    expect(f.fake.callsOf("focus_event_enqueue_v2")).toEqual([]);
    expect(f.session().pending).toEqual([]);
  });

  it("sends the measured event of an owned session in field order and empties the queue", async () => {
    seedState({ active: session({ enforcedAt: T0 }) });
    const f = await loadFocus();
    f.session().finish("s-1", true);
    await elapse(0);
    const [{ ownerUserId, event }] = f.fake.callsOf("focus_event_enqueue_v2") as Array<{ ownerUserId: string; event: object }>;
    expect(ownerUserId).toBe(USER.id);
    expect(Object.keys(event)).toEqual(["clientEventId", "deviceId", "platform", "name", "startedAt", "endedAt", "plannedSeconds", "actualSeconds", "completed", "hardLock", "emergencyUsed"]);
    expect(event).toEqual({
      clientEventId: `${DEVICE}:s-1`,
      deviceId: DEVICE,
      platform: "macos",
      name: "Focus",
      startedAt: "2026-03-02T09:00:00.000Z",
      endedAt: "2026-03-02T09:30:00.000Z",
      plannedSeconds: 1800,
      actualSeconds: 1800,
      completed: true,
      hardLock: false,
      emergencyUsed: false,
    });
    expect(f.session().pending).toEqual([]);
    expect(f.fake.state.sessionEnds).toEqual(["s-1"]);
  });
});

describe("the result of a session that ran out", () => {
  it("is kept in memory from the tick that finishes it until it is dismissed, and recorded once", async () => {
    seedState({ active: session({ enforcedAt: T0 }) });
    const f = await loadFocus();
    vi.setSystemTime(T0 + 30 * MIN + 400);
    f.session().reconcile("tick");
    expect(f.session().active).toBeNull();
    expect(f.session().lastCompleted).toMatchObject({ id: "s-1", endsAtMs: T0 + 30 * MIN, plannedSeconds: 1800 });
    expect(JSON.stringify(storedSession())).not.toContain("lastCompleted");
    f.session().reconcile("tick");
    expect(f.useInsights.getState().records.filter((r) => r.id === "s-1")).toHaveLength(1);
    // Another id leaves it; the id shown, or none, dismisses it.
    f.session().dismissCompleted("s-2");
    expect(f.session().lastCompleted?.id).toBe("s-1");
    f.session().dismissCompleted("s-1");
    expect(f.session().lastCompleted).toBeNull();
  });

  it.each([
    ["found ended at start-up", (f: Focus) => f.session().reconcile("boot")],
    ["ended early by the user", (f: Focus) => f.session().finish("s-1", false, T0 + 40 * MIN)],
  ])("is not kept for a session %s", async (_name, end) => {
    seedState({ active: session() });
    vi.setSystemTime(T0 + 40 * MIN);
    const f = await loadFocus();
    end(f);
    expect(f.session().active).toBeNull();
    expect(f.session().lastCompleted).toBeNull();
  });

  it.each([
    ["a new session is prepared", async (f: Focus) => void (await f.session().start(config()))],
    ["the account is left", async (f: Focus) => f.session().reset()],
  ])("is dropped when %s", async (_name, next) => {
    seedState({ active: session() });
    const f = await loadFocus();
    vi.setSystemTime(T0 + 31 * MIN);
    f.session().reconcile("tick");
    expect(f.session().lastCompleted).not.toBeNull();
    await next(f);
    expect(f.session().lastCompleted).toBeNull();
  });
});

describe("breaks and added time", () => {
  it("refuses a break before the focus time reaches the next break", async () => {
    seedState({ active: session({ nextBreakAtSeconds: 600 }) });
    const f = await loadFocus();
    vi.setSystemTime(T0 + 9 * MIN);
    f.session().startBreak(300);
    expect(f.session().active?.breakStartedAt).toBeUndefined();
    vi.setSystemTime(T0 + 10 * MIN);
    f.session().startBreak(300);
    expect(f.session().active?.breakUntilMs).toBe(T0 + 15 * MIN);
  });

  it.each([
    ["30 minutes asked with blen 5 lasts 5", 1800, config(), 30 * MIN, 5 * MIN],
    ["never more than 10 minutes", 1800, config({ blen: 30 }), 30 * MIN, 10 * MIN],
    ["never past the end", 1800, config(), 3 * MIN, 3 * MIN],
    ["a hard lock stays within 12 hours", 600, config({ hardLock: true }), 12 * 60 * MIN - 2 * MIN, 2 * MIN],
    ["a soft session stays within 24 hours", 600, config({ blen: 10 }), 24 * 60 * MIN - 5 * MIN, 5 * MIN],
    ["a soft session of 24 hours gets none", 600, config({ blen: 10 }), 24 * 60 * MIN, 0],
  ])("%s", async (_name, seconds, cfg, length, expected) => {
    seedState({ active: session({ config: cfg, endsAtMs: T0 + length, nextBreakAtSeconds: 0 }) });
    const f = await loadFocus();
    f.session().startBreak(seconds);
    const s = f.session().active!;
    if (expected === 0) expect(s.breakStartedAt).toBeUndefined();
    else expect([s.breakUntilMs! - s.breakStartedAt!, s.endsAtMs]).toEqual([expected, T0 + length + expected]);
  });

  it("a break on a session of 23 h 55 min reloads intact", async () => {
    seedState({ active: session({ config: config({ blen: 10 }), endsAtMs: T0 + (23 * 60 + 55) * MIN, nextBreakAtSeconds: 0 }) });
    let f = await loadFocus();
    f.session().startBreak(600);
    expect(f.session().active?.endsAtMs).toBe(T0 + 24 * 60 * MIN);
    f.session().finish("s-other", true);
    f = await loadFocus();
    expect(f.session().active?.breakUntilMs).toBe(T0 + 5 * MIN);
  });

  it("ending a break early takes the untaken part off the end and moves the next break", async () => {
    seedState({ active: session({ nextBreakAtSeconds: 0 }) });
    const f = await loadFocus();
    f.session().startBreak(300);
    vi.setSystemTime(T0 + 2 * MIN);
    f.session().endBreak();
    const s = f.session().active!;
    expect(s).toMatchObject({ pausedMs: 2 * MIN, endsAtMs: T0 + 32 * MIN, nextBreakAtSeconds: 3600 });
    expect(s.breakStartedAt).toBeUndefined();
  });

  it("a reload during a break ends it at boot", async () => {
    seedState({ active: session({ nextBreakAtSeconds: 0 }) });
    let f = await loadFocus();
    f.session().startBreak(300);
    vi.setSystemTime(T0 + 3 * MIN);
    f = await loadFocus();
    f.session().reconcile("boot");
    expect(f.session().active).toMatchObject({ pausedMs: 3 * MIN, endsAtMs: T0 + 33 * MIN });
  });

  it.each([
    ["adds the minutes", session(), 10, T0 + 40 * MIN],
    ["stops at 24 hours", session({ endsAtMs: T0 + 24 * 60 * MIN - 90_000 }), 10, T0 + 24 * 60 * MIN],
    ["stops a hard lock at 12 hours", session({ config: config({ hardLock: true }), endsAtMs: T0 + 12 * 60 * MIN - 90_000 }), 10, T0 + 12 * 60 * MIN],
    ["ignores a joined session", session({ origin: "invite" }), 10, T0 + 30 * MIN],
    ["ignores nonsense", session(), Number.NaN, T0 + 30 * MIN],
  ])("addTime %s", async (_name, active, minutes, end) => {
    seedState({ active });
    const f = await loadFocus();
    f.session().addTime(minutes);
    const s = f.session().active!;
    expect(s.endsAtMs).toBe(end);
    expect(s.plannedSeconds).toBe(1800 + (end - active.endsAtMs) / 1000);
  });

  it("addBlocked adds new targets once and never the program itself", async () => {
    seedState({ active: session() });
    const f = await loadFocus();
    const chip = { label: "N", fg: "#000", hasIcon: false, chipBg: "#fff" };
    f.session().addBlocked({
      apps: [{ bundleId: "com.tinyspeck.slackmacgap", chip }, { bundleId: "com.netflix", chip }, { bundleId: "in.kelvane.desktop", chip }],
      sites: [{ domain: "x.com", chip }, { domain: "news.com", chip: { ...chip, domain: "news.com" } }],
    });
    const c = f.session().active!.config;
    expect([c.bundleIds, c.domains, c.blockedCount, c.apps.length]).toEqual([["com.tinyspeck.slackmacgap", "com.netflix"], ["x.com", "news.com"], 4, 3]);
  });
});

describe("the pending queue", () => {
  const record = (id: string, over: object = {}) => ({
    id,
    ownerUserId: USER.id,
    startedAt: T0 - 60 * MIN,
    endedAt: T0 - 30 * MIN,
    sourceDeviceId: DEVICE,
    clientEventId: `${DEVICE}:${id}`,
    plannedMin: 30,
    actualMin: 30,
    plannedSeconds: 1800,
    actualSeconds: 1800,
    completed: true,
    hardLock: false,
    provenance: "measured",
    ...over,
  });

  it("skips another account's records and goes on with the rest", async () => {
    seedState({ pending: [record("theirs", { ownerUserId: "user-9" }), record("mine")] as never });
    const f = await loadFocus();
    f.session().replay();
    await elapse(0);
    expect(f.session().pending.map((r) => r.id)).toEqual(["theirs"]);
    expect(f.useInsights.getState().records.map((r) => r.id)).toEqual(["mine"]);
  });

  it("stops at a record the history could not store", async () => {
    seedState({ pending: [record("a"), record("b")] as never });
    const f = await loadFocus();
    refuseWrites("kelvane.insights.v1");
    f.session().replay();
    await elapse(0);
    expect(f.session().pending.map((r) => r.id)).toEqual(["a", "b"]);
    expect(f.fake.callsOf("focus_event_enqueue_v2")).toEqual([]);
  });

  it("counts a record older than a full history as recorded and goes on", async () => {
    const full = Array.from({ length: 10_000 }, (_, i) => ({ id: `h${i}`, startedAt: T0 - i * 1000, endedAt: T0 - i * 1000 + 1, plannedMin: 1, actualMin: 1, completed: true }));
    localStorage.setItem("kelvane.insights.v1", JSON.stringify({ state: { records: full }, version: 0 }));
    seedState({ pending: [record("ancient", { startedAt: T0 - 10 * 86_400_000, endedAt: T0 - 10 * 86_400_000 + 1000 }), record("new", { startedAt: T0 + 1000, endedAt: T0 + 2000 })] as never });
    const f = await loadFocus();
    f.session().replay();
    await elapse(0);
    expect(f.session().pending).toEqual([]);
    expect(f.fake.callsOf("focus_event_enqueue_v2").map((a) => (a.event as { clientEventId: string }).clientEventId)).toEqual([`${DEVICE}:ancient`, `${DEVICE}:new`]);
  });

  it("keeps a measured record without a device identity and retries it at every replay, one enqueue at a time", async () => {
    seedState({ pending: [record("x", { sourceDeviceId: undefined, clientEventId: undefined })] as never });
    const f = await loadFocus();
    f.session().replay();
    await elapse(0);
    expect(f.session().error).toBe("Session saved locally; cloud history is waiting to be queued.");
    expect(f.session().pending).toHaveLength(1);

    f.fake.hold("focus_event_enqueue_v2");
    seedState({ pending: [record("y")] as never });
    const g = await loadFocus({ fake: f.fake });
    g.session().replay();
    g.session().replay();
    await elapse(0);
    expect(g.fake.callsOf("focus_event_enqueue_v2")).toHaveLength(1);
    g.fake.release("focus_event_enqueue_v2");
    await elapse(0);
    expect(g.session().pending).toEqual([]);
  });

  it("reads the stored history back once for a record that waits for the outbox", async () => {
    seedState({ pending: [record("x", { sourceDeviceId: undefined, clientEventId: undefined })] as never });
    const f = await loadFocus();
    const reads = vi.spyOn(Storage.prototype, "getItem");
    for (let i = 0; i < 3; i++) {
      f.session().replay();
      await elapse(0);
    }
    expect(reads.mock.calls.filter(([k]) => k === "kelvane.insights.v1")).toHaveLength(1);
    expect(f.session().pending).toHaveLength(1);
    expect(f.useInsights.getState().records).toHaveLength(1);
  });

  it("flushes at once, then at most once every 30 seconds", async () => {
    const f = await loadFocus();
    await f.flushFocusEvents();
    await f.flushFocusEvents();
    vi.setSystemTime(T0 + 29_999);
    await f.flushFocusEvents();
    expect(f.fake.callsOf("focus_events_flush_v2")).toHaveLength(1);
    vi.setSystemTime(T0 + 30_000);
    await f.flushFocusEvents();
    expect(f.fake.callsOf("focus_events_flush_v2")).toHaveLength(2);
  });
});

describe("loading", () => {
  it("drops only an invalid active session and keeps the unsent history", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const pending = [{ id: "p", startedAt: 1, endedAt: 2, plannedMin: 1, actualMin: 1, completed: true }];
    seedState({ active: session({ endsAtMs: T0 + 25 * 60 * MIN }), pending: pending as never });
    const f = await loadFocus();
    expect(f.session().active).toBeNull();
    expect(f.session().pending).toEqual(pending);
    expect(warn).toHaveBeenCalledWith(expect.stringContaining("kelvane.session.v2"));
  });

  it.each([
    ["another version", JSON.stringify({ version: 1, state: { active: null, pending: [], join: null } })],
    ["text that is not JSON", "{"],
  ])("starts empty from %s", async (_name, text) => {
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    localStorage.setItem("kelvane.session.v2", text);
    const f = await loadFocus();
    expect([f.session().active, f.session().pending, f.session().join]).toEqual([null, [], null]);
  });

  it("migrates the active session of the older key once, leaving that key", async () => {
    const old = JSON.stringify({ state: { active: session({ plannedSeconds: undefined }) } });
    localStorage.setItem("kelvane.session.v1", old);
    const f = await loadFocus();
    expect(f.session().active?.id).toBe("s-1");
    expect(storedSession()).toMatchObject({ version: 2, state: { active: { id: "s-1" } } });
    expect(localStorage.getItem("kelvane.session.v1")).toBe(old);
    f.session().finish("s-1", true);
    expect(f.useInsights.getState().records[0]).toMatchObject({ provenance: "legacy" });
    expect(f.fake.callsOf("focus_event_enqueue_v2")).toEqual([]);
  });

  it("drops a join reservation without a preparation at boot, and an expired one on any reconcile", async () => {
    const f = await loadFocus();
    expect(f.session().beginJoin("inv", T0 + MIN)).not.toBeNull();
    f.session().reconcile("tick");
    expect(f.session().join).not.toBeNull();
    vi.setSystemTime(T0 + MIN);
    f.session().reconcile("tick");
    expect(f.session().join).toBeNull();
    expect(f.session().beginJoin("inv", T0 + 5 * MIN)).not.toBeNull();
    f.session().reconcile("boot");
    expect(f.session().join).toBeNull();
  });

  it("finishes a session whose end passed while the program was closed, at its end", async () => {
    seedState({ active: session({ pausedMs: 60_000 }) });
    vi.setSystemTime(T0 + 5 * 60 * MIN);
    const f = await loadFocus();
    f.session().reconcile("boot");
    expect(f.useInsights.getState().records[0]).toMatchObject({ endedAt: T0 + 30 * MIN, actualSeconds: 1740, completed: true });
  });
});

describe("block lists past the helper's file bounds", () => {
  const many = (n: number) => Array.from({ length: n }, (_, i) => `s${i}.${"x".repeat(60)}.test`);

  it("refuses a session whose block list native code could not write, in words, before sending it", async () => {
    const f = await loadFocus();
    expect(await f.session().start(config({ domains: many(10_000) }))).toBe(false);
    expect(f.session().error).toMatch(/^This block list is too large: 10001 sites and apps, at most about \d+\. Remove some and try again\.$/);
    expect(f.session()).toMatchObject({ active: null, prepared: null });
    expect(f.fake.callsOf("apply_block")).toEqual([]);
  });

  it.each([
    ["apply_block", config(), "This block list is too large: 40000 sites and apps, at most about 34000. Remove some and try again."],
    ["set_hard_locks", config({ hardLock: true }), "The hard locks are too large: 40000 sites and apps in all, at most about 34000. Remove some and try again."],
  ])("shows native code's refusal of %s in its words", async (command, cfg, text) => {
    const f = await loadFocus();
    f.fake.fail(command, text);
    expect(await f.session().start(cfg)).toBe(false);
    expect(f.session().error).toBe(text);
    expect(f.session().active).toBeNull();
  });
});
