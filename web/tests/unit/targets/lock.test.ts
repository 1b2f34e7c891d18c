import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { FocusRun, ScheduleEvent } from "../../../src/model/records";
import { useBlocklists } from "../../../src/stores/blocklists";
import { useFocusRuns } from "../../../src/stores/focusRuns";
import { useFocusSession, type FocusSession } from "../../../src/stores/focusSession";
import { useSchedules } from "../../../src/stores/schedules";
import { emptyRoomView, useStudyRoom, type RoomView } from "../../../src/stores/studyRoom";
import { blocklistLock } from "../../../src/targets/lock";

const NOW = new Date(2026, 11, 16, 12, 0).getTime();
const HOUR = 3_600_000;

const session = (blId: string, endsAtMs = NOW + HOUR): FocusSession => ({
  id: "s-1",
  origin: "manual",
  config: {
    name: "Deep work",
    apps: [],
    blockedCount: 1,
    totalMin: 60,
    breaksOn: false,
    blen: 5,
    bevery: 60,
    hardLock: false,
    devCount: 1,
    sound: "none",
    blId,
    domains: ["example.com"],
  },
  startedAt: NOW - HOUR,
  endsAtMs,
});

const run = (blId: string, endsAt = NOW + HOUR): FocusRun => ({
  id: "r-1",
  presetId: "p-1",
  name: "Morning run",
  apps: [],
  domains: ["example.com"],
  hard: false,
  blId,
  startedAt: NOW - HOUR,
  endsAt,
});

const block = (bl: string, start = 11 * 60, end = 13 * 60): ScheduleEvent => ({
  id: "e-1",
  title: "Weekly study",
  bl,
  hard: true,
  day: new Date(NOW).getDay(),
  start,
  end,
});

const roomView = (blocklistId: string): RoomView => ({
  ...emptyRoomView(),
  blocklistId,
  room: {
    id: "room-1",
    inviteCode: "ABC123",
    name: "Library crew",
    durationMinutes: 60,
    hardLock: false,
    status: "active",
    startsAt: new Date(NOW - HOUR / 2).toISOString(),
    endsAt: new Date(NOW + HOUR / 2).toISOString(),
    expiresAt: new Date(NOW + HOUR).toISOString(),
    members: [],
    me: { isHost: true, ready: true },
  },
  localSession: { id: "local-1", roomId: "room-1", startedAtMs: NOW - HOUR / 2, endsAtMs: NOW + HOUR / 2, hardLock: false },
});

// Schedule occurrences own blocking only for a list that exists.
beforeEach(() => {
  useBlocklists.setState({
    lists: [{ id: "bl-1", name: "Socials", count: "1 site blocked", bg: "#dce8f3", fg: "#5a7db8", label: "S", apps: [], domains: ["example.com"], color: "blue" }],
  });
});

afterEach(() => {
  useBlocklists.setState({ lists: [] });
  useFocusSession.setState({ active: null });
  useFocusRuns.setState({ runs: [] });
  useSchedules.setState({ events: [], active: true });
  useStudyRoom.setState({ view: emptyRoomView() });
});

describe("blocklistLock", () => {
  it.each([
    ["the manual session", () => useFocusSession.setState({ active: session("bl-1") }), "manual", "Deep work"],
    ["a live run", () => useFocusRuns.setState({ runs: [run("bl-1")] }), "run", "Morning run"],
    ["a running schedule occurrence", () => useSchedules.setState({ events: [block("bl-1")], active: true }), "schedule", "Weekly study"],
    ["the active study room", () => useStudyRoom.setState({ view: roomView("bl-1") }), "room", "Library crew"],
  ])("locks a list used by %s", (_, arrange, kind, name) => {
    arrange();
    const lock = blocklistLock("bl-1", NOW);
    expect(lock.locked).toBe(true);
    expect(lock.by).toMatchObject({ kind, name, blId: "bl-1" });
    expect(lock.reason).toBe(`“${name}” is running — its blocklist is locked until it ends.`);
    expect(blocklistLock("bl-2", NOW)).toEqual({ locked: false, by: null, reason: "" });
  });

  it.each([
    ["an ended session", () => useFocusSession.setState({ active: session("bl-1", NOW) })],
    ["an ended run", () => useFocusRuns.setState({ runs: [run("bl-1", NOW - 1)] })],
    ["a schedule block outside its hours", () => useSchedules.setState({ events: [block("bl-1", 14 * 60, 15 * 60)], active: true })],
    ["a running block while schedules are off", () => useSchedules.setState({ events: [block("bl-1")], active: false })],
    ["a room that has not started", () => useStudyRoom.setState({ view: { ...roomView("bl-1"), localSession: null } })],
  ])("leaves a list free with %s", (_, arrange) => {
    arrange();
    expect(blocklistLock("bl-1", NOW)).toEqual({ locked: false, by: null, reason: "" });
  });

  it("never locks without an id", () => {
    useFocusSession.setState({ active: { ...session(""), config: { ...session("").config, blId: "" } } });
    expect(blocklistLock("", NOW).locked).toBe(false);
    expect(blocklistLock(null, NOW).locked).toBe(false);
  });
});
