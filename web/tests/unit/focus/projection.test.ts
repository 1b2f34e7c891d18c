// The owners of blocking and what native code is sent for them: occurrences in Paris time, the
// block configuration, the hard locks, the windows, the acknowledgement, the chain, the unlock
// sweep and the close guard.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { BlockingStatus } from "../../../src/bridge/types";
import type { Blocklist, FocusRun, ScheduleEvent } from "../../../src/model/records";
import type { FocusSession } from "../../../src/stores/focusSession";
import { config, elapse, loadFocus, USER } from "./harness";

// Tuesday 3 March 2026, 01:00 in Paris.
const TUE_0100 = new Date("2026-03-03T01:00:00+01:00").getTime();
const MIN = 60_000;

beforeEach(() => {
  vi.useFakeTimers({ now: TUE_0100, toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
});
afterEach(() => {
  vi.useRealTimers();
});

const list = (id: string, over: Partial<Blocklist> = {}): Blocklist => ({
  id,
  name: id,
  count: "1",
  bg: "#fff",
  fg: "#000",
  color: "sand",
  label: "L",
  apps: [],
  bundleIds: [`app.${id}`],
  domains: [`${id}.com`],
  ...over,
});
const block = (over: Partial<ScheduleEvent> = {}): ScheduleEvent => ({ id: "e1", title: "Night", bl: "l1", hard: false, day: 1, start: 22 * 60, end: 2 * 60, ...over });
const run = (over: Partial<FocusRun> = {}): FocusRun => ({ id: "r1", presetId: "p", name: "Run", apps: ["app.run"], domains: [], hard: false, blId: "l1", startedAt: TUE_0100 - MIN, endsAt: TUE_0100 + 60 * MIN, ...over });
const manual = (over: Partial<FocusSession> = {}): FocusSession => ({ id: "s1", origin: "manual", config: config(), startedAt: TUE_0100 - MIN, endsAtMs: TUE_0100 + 60 * MIN, ...over });

describe("schedule occurrences", () => {
  it("an overnight Monday block at 01:00 on Tuesday carries Monday's key", async () => {
    const f = await loadFocus();
    const occ = f.currentOccurrence(block(), TUE_0100);
    expect(occ).toEqual({ occKey: "20260302", occStart: new Date("2026-03-02T22:00:00+01:00").getTime(), occEnd: new Date("2026-03-03T02:00:00+01:00").getTime() });
    expect(f.currentOccurrence(block(), new Date("2026-03-03T02:00:00+01:00").getTime())).toBeNull();
    expect(f.currentOccurrence(block({ start: 60, end: 120, day: 2 }), TUE_0100)?.occKey).toBe("20260303");
  });

  it.each([
    // Sunday 29 March 2026 loses an hour at 02:00, Sunday 25 October gains one at 03:00.
    ["spring", "2026-03-29T01:30:00+01:00", "2026-03-29T00:00:00+01:00", "2026-03-29T05:00:00+02:00", 4],
    ["autumn", "2026-10-25T01:30:00+02:00", "2026-10-25T00:00:00+02:00", "2026-10-25T05:00:00+01:00", 6],
  ])("keeps calendar times on the %s change", async (_name, at, start, end, hours) => {
    const f = await loadFocus();
    const occ = f.currentOccurrence(block({ day: 0, start: 0, end: 300 }), new Date(at).getTime())!;
    expect([occ.occStart, occ.occEnd]).toEqual([new Date(start).getTime(), new Date(end).getTime()]);
    expect((occ.occEnd - occ.occStart) / 3_600_000).toBe(hours);
  });

  it("owners and windows leave out skipped, disabled and list-less blocks, and nothing while switched off", async () => {
    const f = await loadFocus();
    const lists = [list("l1")];
    const skip = { skipOccKey: "20260302", until: TUE_0100 + MIN };
    const cases: Array<[ScheduleEvent, boolean, number]> = [
      [block(), true, 1],
      [block({ overrides: [skip] }), true, 0],
      [block({ overrides: [{ ...skip, until: TUE_0100 }] }), true, 1],
      [block({ enabled: false }), true, 0],
      [block({ bl: "deleted" }), true, 0],
      [block(), false, 0],
    ];
    for (const [b, on, count] of cases) {
      expect(f.currentOwners(null, [b], on, [], TUE_0100, lists)).toHaveLength(count);
    }
    // The current occurrence is a window too, unless skipped; next Monday's is always there.
    expect(f.scheduleWindows([block()], true, TUE_0100, 7, lists).map((w) => w.occId)).toEqual(["sch.e1.20260302", "sch.e1.20260309"]);
    expect(f.scheduleWindows([block({ overrides: [skip] })], true, TUE_0100, 7, lists).map((w) => w.occId)).toEqual(["sch.e1.20260309"]);
    expect(f.scheduleWindows([block({ bl: "deleted" })], true, TUE_0100, 7, lists)).toEqual([]);
    expect(f.scheduleWindows([block()], false, TUE_0100, 7, lists)).toEqual([]);
  });

  it("lists today's occurrences overlapping a range, the overnight one of yesterday included", async () => {
    const f = await loadFocus();
    const blocks = [block(), block({ id: "e2", day: 2, start: 9 * 60, end: 10 * 60 }), block({ id: "e3", day: 2, start: 9 * 60, end: 10 * 60, enabled: false })];
    expect(f.occurrencesInRange(blocks, 0, 8 * 60, TUE_0100).map((o) => [o.id, o.occKey])).toEqual([["e1", "20260302"]]);
    expect(f.occurrencesInRange(blocks, 9 * 60 + 30, 12 * 60, TUE_0100).map((o) => o.id)).toEqual(["e2"]);
  });
});

describe("the block configuration", () => {
  it("orders manual, runs and schedule occurrences, unions targets and breaks ties in that order", async () => {
    const f = await loadFocus();
    const end = TUE_0100 + 60 * MIN;
    const owners = f.currentOwners(
      manual({ endsAtMs: end, config: config({ bundleIds: ["a", "b"], domains: [] }) }),
      [block({ day: 2, start: 0, end: 120 })],
      true,
      [run({ id: "r2", endsAt: end + MIN, apps: ["c"] }), run({ id: "r1", endsAt: end, apps: ["b", "c"], domains: ["d.com"] })],
      TUE_0100,
      [list("l1", { bundleIds: ["e"], domains: [] })],
    );
    expect(owners.map((o) => o.key)).toEqual(["manual", "run.r1", "run.r2", "sch.e1.20260303"]);
    const cfg = f.buildBlockConfig(owners)!;
    expect(cfg).toMatchObject({ protocolVersion: 2, sessionId: "manual", apps: ["a", "b", "c", "e"], domains: ["d.com"], endsAtMs: end, hardLock: false, adult: false, mode: "blocklist" });
    expect(cfg.owners.map((o) => [o.instanceId, o.kind])).toEqual([["s1", "manual"], ["r1", "run"], ["r2", "run"], ["sch.e1.20260303", "schedule"]]);
    expect(f.buildBlockConfig(owners.slice(1))!.sessionId).toBe("run.r1");
  });

  it.each([
    ["in a break", { breakStartedAt: TUE_0100 - MIN, breakUntilMs: TUE_0100 + 4 * MIN }, TUE_0100 + 4 * MIN],
    ["running", {}, undefined],
  ])("gives the manual owner a resume instant only %s", async (_name, over, resume) => {
    const f = await loadFocus();
    const s = manual(over);
    const cfg = f.buildBlockConfig(f.currentOwners(s, [], true, [], TUE_0100, []), s)!;
    expect(cfg.owners[0].resumeAtMs).toBe(resume);
    const locks = f.hardLocksFor(f.currentOwners({ ...s, config: config({ hardLock: true }) }, [], true, [], TUE_0100, []), { ...s, config: config({ hardLock: true }) }, TUE_0100);
    expect(locks[0].suspendUntilMs).toBe(resume);
    // Left out of the live owners while the break runs.
    expect(f.liveOwners(s, [], true, [], TUE_0100, [])).toHaveLength(resume ? 0 : 1);
  });

  it("never holds a room, and holds no owner without targets", async () => {
    const f = await loadFocus();
    const room = { key: "room.r", instanceId: "ls", kind: "room" as const, name: "R", apps: [], domains: [], mode: "blocklist" as const, hard: true, startedAt: 0, endsAt: TUE_0100 + MIN };
    const empty = f.currentOwners(manual({ config: config({ hardLock: true, bundleIds: [], domains: [], apps: [] }) }), [], true, [], TUE_0100, []);
    expect(f.buildBlockConfig([room])).toBeNull();
    expect(f.buildBlockConfig([...empty, room])).toBeNull();
    expect(f.buildBlockConfig([...empty, ...f.runOwners([run()], TUE_0100)])!.owners.map((o) => o.instanceId)).toEqual(["r1"]);
    // The targetless hard owner still holds its seal.
    expect(f.hardLocksFor([...empty, room], null, TUE_0100).map((l) => l.kind)).toEqual(["manual"]);
  });

  it.each<[string, Partial<BlockingStatus> | null, boolean]>([
    ["exact", {}, true],
    ["generation 0 is present", { requestedGeneration: 0, appliedGeneration: 0 }, true],
    ["another epoch", { appliedEpoch: "2" }, false],
    ["another generation", { appliedGeneration: 4 }, false],
    ["no requested generation", { requestedGeneration: null, appliedGeneration: null }, false],
    ["an empty epoch", { requestedEpoch: "", appliedEpoch: "" }, false],
    ["owner projections not announced", { ownerProjectionV2: false }, false],
    ["owner projections as text", { ownerProjectionV2: "true" as unknown as boolean }, false],
    ["helper not supported", { supported: false }, false],
    ["nothing", null, false],
  ])("acknowledgement: %s", async (_name, over, expected) => {
    const f = await loadFocus();
    const status: BlockingStatus = { active: true, platform: "macos", supported: true, appsCount: 1, domainsCount: 0, ownerProjectionV2: true, requestedEpoch: "1", requestedGeneration: 3, appliedEpoch: "1", appliedGeneration: 3 };
    expect(f.exactProjectionAck(over === null ? null : { ...status, ...over })).toBe(expected);
  });
});

describe("sending", () => {
  it("runs projections one after another in call order, each reading the stores when it runs", async () => {
    const f = await loadFocus();
    f.useFocusRuns.setState({ runs: [run()] });
    let inFlight = 0;
    let most = 0;
    const seen: string[] = [];
    f.fake.on("apply_block", async (a) => {
      inFlight++;
      most = Math.max(most, inFlight);
      seen.push((a.config as { apps: string[] }).apps.join());
      await new Promise((r) => setTimeout(r, 100));
      inFlight--;
      return null;
    });
    const first = f.projectCurrentSession();
    const second = f.projectCurrentSession();
    await elapse(50);
    f.useFocusRuns.setState({ runs: [run({ apps: ["later"] })] });
    const third = f.projectCurrentSession();
    await elapse(300);
    await Promise.all([first, second, third]);
    expect(most).toBe(1);
    expect(seen).toEqual(["app.run", "later", "later"]);
  });

  it("sends stop_blocking, empty locks and an empty window list when nobody blocks", async () => {
    const f = await loadFocus();
    f.reconcileBlocking();
    await elapse(0);
    expect(f.fake.callsOf("stop_blocking")).toHaveLength(1);
    expect(f.fake.callsOf("apply_block")).toEqual([]);
    expect(f.fake.callsOf("set_hard_locks")).toEqual([{ locks: [] }]);
    expect(f.fake.callsOf("set_schedule_windows")).toEqual([{ windows: [] }]);
  });

  it("sends the close guard only when it changes, a hard room included", async () => {
    const f = await loadFocus();
    f.reconcileBlocking();
    f.reconcileBlocking();
    f.useFocusRuns.setState({ runs: [run({ hard: true })] });
    f.reconcileBlocking();
    f.reconcileBlocking();
    f.useFocusRuns.setState({ runs: [] });
    const endsAt = new Date(TUE_0100 + 30 * MIN).toISOString();
    f.useStudyRoom.setState({
      view: { room: { id: "rm", inviteCode: "X", name: " ", durationMinutes: 30, hardLock: true, status: "active", startsAt: null, endsAt, expiresAt: endsAt, members: [], me: { isHost: true, ready: true } }, blocklistId: null, error: null, pendingLeave: false, accountId: USER.id, localSession: { id: "ls", roomId: "rm", startedAtMs: TUE_0100 - MIN, endsAtMs: TUE_0100 + 30 * MIN, hardLock: true } },
    });
    const owners = f.reconcileBlocking();
    expect(owners.map((o) => [o.key, o.name])).toEqual([["room.rm", "Focus with friends"]]);
    await elapse(0);
    expect(f.fake.callsOf("set_close_guard")).toEqual([{ locked: false }, { locked: true }]);
    expect(f.fake.callsOf("set_hard_locks").at(-1)).toEqual({ locks: [] });
  });

  it("ends the hard owners that began at or before a manual unlock, and only those", async () => {
    const f = await loadFocus();
    const unlock = TUE_0100 - 30 * MIN;
    f.fake.on("hard_lock_state", () => ({ manualInstanceIds: [], count: 0, labels: [], unlockedAtMs: unlock }));
    f.useBlocklists.setState({ lists: [list("l1")] });
    f.useSchedules.setState({ events: [block({ hard: true, id: "e.with.dots" })], active: true });
    f.useFocusRuns.setState({ runs: [run({ id: "old", hard: true, startedAt: unlock }), run({ id: "soft", startedAt: unlock - MIN }), run({ id: "new", hard: true, startedAt: unlock + 1 })] });
    f.useFocusSession.setState({ active: manual({ id: "sealed", ownerUserId: USER.id, config: config({ hardLock: true }), startedAt: unlock - MIN }) });
    f.reconcileBlocking();
    await elapse(0);
    f.reconcileBlocking();
    expect(f.useFocusRuns.getState().runs.map((r) => r.id)).toEqual(["soft", "new"]);
    expect(f.useFocusSession.getState().active).toBeNull();
    expect(f.useInsights.getState().records.map((r) => [r.id, r.completed]).sort()).toEqual([["old", false], ["sealed", false]]);
    expect(f.useSchedules.getState().events[0].overrides).toEqual([{ skipOccKey: "20260302", until: new Date("2026-03-03T02:00:00+01:00").getTime() }]);
  });

  it("keeps the owners' list while nothing that matters changed", async () => {
    const f = await loadFocus();
    const { renderHook, act } = await import("@testing-library/react");
    f.useFocusRuns.setState({ runs: [run()] });
    const { result } = renderHook(() => f.useBlockingOwners(1_000));
    const first = result.current.owners;
    await act(async () => elapse(1_000));
    expect(result.current.owners).toBe(first);
    act(() => f.useFocusRuns.getState().addTime("r1", 5));
    expect(result.current.owners).not.toBe(first);
    expect(result.current.owners[0].endsAt).toBe(TUE_0100 + 65 * MIN);
  });
});

describe("manual start checks", () => {
  it("lets the session's own seal pass and refuses another's", async () => {
    const f = await loadFocus();
    f.fake.state.hardLocks.push({ instanceId: "mine", kind: "manual", label: "x", sealedAtMs: TUE_0100, endsAtMs: TUE_0100 + MIN });
    await expect(f.assertManualStartAvailable("mine")).resolves.toBeUndefined();
    await expect(f.assertManualStartAvailable("other")).rejects.toThrow("A previous manual hard lock is still active. Wait for it to end.");
  });

  it("refuses while the room's local session runs, also in the middle of arming", async () => {
    const f = await loadFocus();
    f.fake.knobs.helperAck = 3;
    const started = f.useFocusSession.getState().start(config());
    await elapse(0);
    f.useStudyRoom.setState({ view: { ...f.emptyRoomView(), localSession: { id: "ls", roomId: "r", startedAtMs: TUE_0100, endsAtMs: TUE_0100 + MIN, hardLock: false } } });
    await elapse(250);
    expect(await started).toBe(false);
    expect(f.useFocusSession.getState().error).toBe("Finish the study room before starting another focus.");
    await expect(f.assertManualStartAvailable()).rejects.toThrow("Finish the study room before starting another focus.");
  });
});
