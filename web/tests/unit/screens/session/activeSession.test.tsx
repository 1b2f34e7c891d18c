import { act, fireEvent, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { loadScreens, MIN, NOW, type Screens } from "./harness";

let m: Screens;
const onExit = vi.fn();

beforeEach(async () => {
  vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "setTimeout", "clearTimeout", "Date"] });
  vi.setSystemTime(NOW);
  onExit.mockReset();
  m = await loadScreens();
});
afterEach(() => vi.useRealTimers());

async function show(over: Parameters<Screens["activate"]>[0] = {}, configOver: Parameters<Screens["activate"]>[1] = {}) {
  const s = m.activate(over, configOver);
  await m.mount(<m.ActiveSessionView config={s.config} sessionId={s.id} start={s.startedAt} end={s.endsAtMs} onExit={onExit} />);
  return s;
}

const press = (name: string) => act(() => void fireEvent.click(screen.getByRole("button", { name })));
const escape = () => act(() => void fireEvent.keyDown(window, { key: "Escape" }));
const toast = () => screen.queryByRole("status")?.textContent ?? null;

describe("the running session", () => {
  it("counts down every second and shows the elapsed time and the end", async () => {
    await show();
    expect(screen.getByTestId("session-remaining").textContent).toBe("0:20:00");
    expect(screen.getByText("Elapsed 0:10")).toBeTruthy();
    expect(screen.getByText("ends at 15:20")).toBeTruthy();
    await act(async () => void vi.advanceTimersByTime(61_000));
    expect(screen.getByTestId("session-remaining").textContent).toBe("0:18:59");
  });

  it("asks for a break no longer than the focus time left", async () => {
    // bevery 20: the break is due; three minutes remain and breaks last five.
    await show({ startedAt: NOW - 27 * MIN, endsAtMs: NOW + 3 * MIN, nextBreakAtSeconds: 20 * 60 }, { blen: 5, bevery: 20 });
    const startBreak = vi.fn();
    m.useFocusSession.setState({ startBreak });
    expect(screen.getByRole("button", { name: "Take a break" }).getAttribute("title")).toBe("Take your break");
    expect(screen.getByTestId("break-hint").textContent).toBe("Break available now");
    await press("Take a break");
    expect(startBreak).toHaveBeenCalledWith(180);
  });

  it("says when the next break comes instead of taking one early", async () => {
    await show({}, { bevery: 60 });
    expect(screen.getByRole("button", { name: "Take a break" }).getAttribute("title")).toBe("Next break in 50:00");
    await press("Take a break");
    expect(toast()).toBe("Next break in 50:00");
    expect(m.session().active!.breakStartedAt).toBeUndefined();
    await act(async () => void vi.advanceTimersByTime(3_200));
    expect(toast()).toBeNull();
    expect(screen.getByTestId("break-hint").textContent).toMatch(/^Next break in 49:5\d$/);
  });

  it.each([
    ["+15 min", "+15 minutes added", 15 * MIN],
    ["+1 h", "+1 hour added", 60 * MIN],
  ])("%s adds the time and says so", async (choice, text, added) => {
    const s = await show();
    await press("Add time");
    await act(() => void fireEvent.click(screen.getByRole("menuitem", { name: choice })));
    expect(screen.queryByRole("menu")).toBeNull();
    expect(toast()).toBe(text);
    expect(m.session().active!.endsAtMs).toBe(s.endsAtMs + added);
  });

  it("says the hour was added even when the longest session leaves nothing to add", async () => {
    const s = await show({ startedAt: NOW - 60 * MIN, endsAtMs: NOW - 60 * MIN + 24 * 60 * MIN, plannedSeconds: 24 * 3600 });
    await press("Add time");
    await act(() => void fireEvent.click(screen.getByRole("menuitem", { name: "+1 h" })));
    expect(toast()).toBe("+1 hour added");
    expect(m.session().active!.endsAtMs).toBe(s.endsAtMs);
  });

  it("offers no added time to a session joined from an invitation", async () => {
    await show({ origin: "invite" });
    expect(screen.queryByRole("button", { name: "Add time" })).toBeNull();
    expect(screen.getByRole("button", { name: "Add apps & sites" })).toBeTruthy();
  });

  it("Escape closes the menu first, then asks before ending early", async () => {
    await show();
    await press("Add time");
    await escape();
    expect(screen.queryByRole("menu")).toBeNull();
    expect(screen.queryByRole("dialog")).toBeNull();
    await escape();
    const dialog = screen.getByRole("dialog", { name: "End focus early?" });
    expect(within(dialog).getByText("Your streak stays. You can start another session whenever you are ready.")).toBeTruthy();
    await act(() => void fireEvent.click(within(dialog).getByRole("button", { name: "Keep focusing" })));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(m.session().active).not.toBeNull();
  });

  it("ending early records an unfinished session, then leaves", async () => {
    await show();
    await press("End session");
    await act(() => void fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "End session" })));
    expect(m.session().active).toBeNull();
    expect(m.insights.useInsights.getState().records.map((r) => [r.id, r.completed])).toEqual([["s-1", false]]);
    expect(onExit).toHaveBeenCalledTimes(1);
  });
});

describe("a hard-locked session", () => {
  it("has no way out: no end button, Escape and the chip show the notice for 5.2 s", async () => {
    await show({}, { hardLock: true });
    expect(screen.queryByRole("button", { name: "End session" })).toBeNull();
    expect(screen.getByText("Hard lock-in")).toBeTruthy();
    const chip = screen.getByRole("button", { name: "Locked in. No way out until 15:20." });
    expect(chip.getAttribute("title")).toBe("Hard lock-in is on");
    await escape();
    const notice = screen.getByRole("dialog", { name: "Hard lock-in is on" });
    expect(within(notice).getByText("Your block holds until 15:20. Nothing in here can end it early — that is the point.")).toBeTruthy();
    await act(async () => void vi.advanceTimersByTime(5_199));
    expect(screen.queryByRole("dialog")).not.toBeNull();
    await act(async () => void vi.advanceTimersByTime(1));
    expect(screen.queryByRole("dialog")).toBeNull();
    await act(() => void fireEvent.click(chip));
    await act(() => void fireEvent.click(screen.getByRole("button", { name: "Stay focused" })));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(m.session().active).not.toBeNull();
  });

  it("asks before the page goes away while it runs, and no longer once it completed", async () => {
    await show({ endsAtMs: NOW + 2_000 }, { hardLock: true });
    const leave = () => {
      const e = new Event("beforeunload", { cancelable: true });
      window.dispatchEvent(e);
      return e.defaultPrevented;
    };
    expect(leave()).toBe(true);
    await act(async () => void vi.advanceTimersByTime(2_000));
    expect(screen.getByText("Session complete")).toBeTruthy();
    expect(leave()).toBe(false);
  });

  it("a soft session does not hold the page", async () => {
    await show();
    const e = new Event("beforeunload", { cancelable: true });
    window.dispatchEvent(e);
    expect(e.defaultPrevented).toBe(false);
  });
});

describe("breaks and the end", () => {
  it("a break freezes the focus time and Resume focus ends it early", async () => {
    await show({ startedAt: NOW - 25 * MIN, endsAtMs: NOW + 10 * MIN, breakStartedAt: NOW, breakUntilMs: NOW + 5 * MIN, breakDeadlineExtended: true });
    expect(screen.getByText("On a break")).toBeTruthy();
    expect(screen.getByTestId("break-countdown").textContent).toBe("5:00");
    expect(screen.getByTestId("focus-held").textContent).toBe("Focus time held at 0:05:00");
    await act(async () => void vi.advanceTimersByTime(60_000));
    expect(screen.getByTestId("break-countdown").textContent).toBe("4:00");
    expect(screen.getByTestId("focus-held").textContent).toBe("Focus time held at 0:05:00");
    await press("Resume focus");
    expect(screen.getByTestId("session-remaining").textContent).toBe("0:05:00");
    expect(m.session().active!.endsAtMs).toBe(NOW + 6 * MIN);
  });

  it("a finished countdown shows the result, and Back to home records it completed", async () => {
    m.insights.useInsights.setState({ records: [{ id: "old", startedAt: NOW - 30 * MIN, endedAt: NOW - 20 * MIN, plannedMin: 10, actualMin: 10, completed: true }] });
    await show({ endsAtMs: NOW + 1_000 }, { name: "Essay", bundleIds: ["a.b", "c.d"], domains: ["x.com"] });
    await act(async () => void vi.advanceTimersByTime(1_000));
    expect(screen.getByText("focused on Essay")).toBeTruthy();
    expect(screen.getByTestId("complete-duration").textContent).toBe("30m");
    expect(screen.getByTestId("stat-Blocked").textContent).toBe("3");
    expect(screen.getByTestId("stat-Day streak").textContent).toBe("1");
    await press("Back to home");
    expect(m.session().active).toBeNull();
    expect(m.insights.useInsights.getState().records.find((r) => r.id === "s-1")?.completed).toBe(true);
    expect(onExit).toHaveBeenCalledTimes(1);
  });
});
