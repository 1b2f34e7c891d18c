import { act, fireEvent, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { BlockingOwner } from "../../../../src/blocking/owners";
import { loadScreens, MIN, NOW, type Screens } from "./harness";

let m: Screens;

beforeEach(async () => {
  vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "setTimeout", "clearTimeout", "Date"] });
  vi.setSystemTime(NOW);
  m = await loadScreens();
});
afterEach(() => vi.useRealTimers());

function owner(over: Partial<BlockingOwner>): BlockingOwner {
  return {
    key: "run.r-1",
    instanceId: "r-1",
    kind: "run",
    name: "Reading",
    apps: [],
    domains: ["news.example.com"],
    mode: "blocklist",
    hard: false,
    blId: "bl-1",
    startedAt: NOW - 15 * MIN,
    endsAt: NOW + 45 * MIN + 500,
    ...over,
  };
}

const press = (name: string) => act(async () => void fireEvent.click(screen.getByRole("button", { name })));

describe("an owner card", () => {
  it("shows a run's timer and ends the run by its id", async () => {
    m.runs.useFocusRuns.setState({
      runs: [{ id: "r-1", presetId: "p", name: "Reading", apps: [], domains: ["news.example.com"], hard: false, blId: "bl-1", startedAt: NOW - 15 * MIN, endsAt: NOW + 45 * MIN }],
    });
    await m.mount(<m.OwnerCard owner={owner({})} now={NOW} />);
    expect(screen.getByRole("heading", { name: "Running · Reading" })).toBeTruthy();
    // Rounded to the nearest second: 45:00.5 shows 45:01.
    expect(screen.getByTestId("owner-remaining").textContent).toBe("0:45:01");
    expect(screen.getByText("ends at 15:45")).toBeTruthy();
    await press("End session");
    expect(m.runs.useFocusRuns.getState().runs).toEqual([]);
    expect(m.insights.useInsights.getState().records).toHaveLength(1);
  });

  it("ends only today's occurrence of a schedule block, then sends the blocking again", async () => {
    m.schedules.useSchedules.setState({
      events: [{ id: "e.1", title: "Mornings", bl: "bl-1", hard: false, day: 3, start: 14 * 60, end: 16 * 60 }],
      active: true,
    });
    const occEnd = NOW + 60 * MIN;
    await m.mount(<m.OwnerCard owner={owner({ key: "sch.e.1.20260114", instanceId: "sch.e.1.20260114", kind: "schedule", name: "Mornings", endsAt: occEnd })} now={NOW} />);
    expect(screen.getByRole("heading", { name: "Scheduled · Mornings" })).toBeTruthy();
    expect(screen.getByText("Skips today's occurrence — your schedule stays on")).toBeTruthy();
    const before = m.fake.calls.filter((c) => c.command === "set_schedule_windows").length;
    await press("End session");
    const block = m.schedules.useSchedules.getState().events[0];
    expect(block.overrides).toEqual([{ skipOccKey: "20260114", until: occEnd }]);
    expect(m.fake.calls.filter((c) => c.command === "set_schedule_windows").length).toBe(before + 1);
  });

  it.each([
    ["run", "run.r-1"],
    ["schedule", "sch.e-1.20260114"],
  ] as const)("a hard %s holds until its end with no way to end it", async (kind, key) => {
    await m.mount(<m.OwnerCard owner={owner({ kind, key, hard: true })} now={NOW} />);
    expect(screen.getByText("Hard lock-in")).toBeTruthy();
    expect(screen.getByText("Holds until 15:45")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "End session" })).toBeNull();
  });
});

describe("a study-room card", () => {
  const room = (over: Partial<BlockingOwner> = {}) => owner({ key: "room.rm-1", instanceId: "rs-1", kind: "room", name: "Library", ...over });
  const localSession = (id: string) => ({ id, roomId: "rm-1", startedAtMs: NOW - MIN, endsAtMs: NOW + 45 * MIN, hardLock: false });

  it("leaves the room it shows, and refuses when the room changed meanwhile", async () => {
    const leave = vi.fn(() => Promise.resolve(null));
    m.useStudyRoom.setState({ leave, view: { ...m.useStudyRoom.getState().view, localSession: localSession("rs-2") } });
    await m.mount(<m.OwnerCard owner={room()} now={NOW} />);
    expect(screen.getByRole("heading", { name: "Study Room · Library" })).toBeTruthy();
    expect(screen.getByRole("link", { name: "Open study room" }).getAttribute("href")).toBe("#/study-room");
    await press("Leave room");
    expect(screen.getByRole("alert").textContent).toBe("This study room changed. Open it to see where it stands.");
    expect(leave).not.toHaveBeenCalled();

    m.useStudyRoom.setState({ view: { ...m.useStudyRoom.getState().view, localSession: localSession("rs-1") } });
    await press("Leave room");
    expect(leave).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("shows the room's error when leaving fails, and one leave at a time", async () => {
    let fail: (e: unknown) => void = () => undefined;
    const leave = vi.fn(() => new Promise<null>((_ok, ko) => (fail = ko)));
    m.useStudyRoom.setState({ leave, view: { ...m.useStudyRoom.getState().view, localSession: localSession("rs-1") } });
    await m.mount(<m.OwnerCard owner={room()} now={NOW} />);
    await press("Leave room");
    expect(screen.getByRole("button", { name: "Leaving…" })).toBeTruthy();
    await press("Leaving…");
    expect(leave).toHaveBeenCalledTimes(1);
    await act(async () => fail("friend_focus_timer_fixed"));
    expect(screen.getByRole("alert").textContent).toBe("The room has one shared timer. It cannot be paused or extended.");
    expect(screen.getByRole("button", { name: "Leave room" })).toBeTruthy();
  });

  it("a hard room only links to the room page", async () => {
    await m.mount(<m.OwnerCard owner={room({ hard: true })} now={NOW} />);
    expect(screen.getByRole("link", { name: "Open study room" })).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Leave room" })).toBeNull();
    expect(screen.queryByRole("button", { name: "End session" })).toBeNull();
  });
});

describe("the owner carousel", () => {
  it("shows nothing without an owner", async () => {
    const view = await m.mount(<m.OwnerCarousel session={null} owners={[]} now={NOW} onExit={() => undefined} />);
    expect(view.container.querySelector("[data-testid=owner-carousel]")).toBeNull();
  });

  it("puts the manual session first and switches with labelled dots", async () => {
    const s = m.activate({}, { name: "Essay" });
    const owners = [
      owner({ key: "manual", kind: "manual", name: "Essay" }),
      owner({ key: "sch.e-1.20260114", kind: "schedule", name: "Mornings" }),
      owner({ key: "run.r-1", kind: "run", name: "Reading" }),
    ];
    await m.mount(<m.OwnerCarousel session={s} owners={owners} now={NOW} onExit={() => undefined} />);
    const dots = within(screen.getByRole("group", { name: "Timers" })).getAllByRole("button");
    expect(dots.map((d) => [d.getAttribute("aria-label"), d.getAttribute("title")])).toEqual([
      ["Go to timer 1", "Focus"],
      ["Go to timer 2", "Scheduled · Mornings"],
      ["Go to timer 3", "Reading"],
    ]);
    expect(screen.getByRole("region", { name: "Focus session" })).toBeTruthy();
    await act(() => void fireEvent.click(dots[2]));
    expect(screen.getByRole("heading", { name: "Running · Reading" })).toBeTruthy();
  });

  it("keeps the choice within the timers left", async () => {
    const owners = [owner({ key: "run.a", name: "A" }), owner({ key: "run.b", name: "B" })];
    const view = await m.mount(<m.OwnerCarousel session={null} owners={owners} now={NOW} onExit={() => undefined} />);
    await press("Go to timer 2");
    view.rerender(<m.OwnerCarousel session={null} owners={owners.slice(0, 1)} now={NOW} onExit={() => undefined} />);
    expect(screen.getByRole("heading", { name: "Running · A" })).toBeTruthy();
    expect(screen.queryByRole("group", { name: "Timers" })).toBeNull();
  });
});
