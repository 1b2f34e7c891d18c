// The room poller: bound to whoever is signed in, re-reading the room on its three triggers, and
// turning a finished room session into exactly one history record.
import { act, cleanup, render } from "@testing-library/react";
import { createElement } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { elapse, loadFocus, USER } from "../focus/harness";

const T0 = new Date("2026-03-02T10:00:00+01:00").getTime();

beforeEach(() => {
  vi.useFakeTimers({ now: T0, toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

async function polled(inside = true) {
  const f = await loadFocus({ inside });
  const { RoomPoller } = await import("../../../src/workspace/RoomPoller");
  const view = render(createElement(RoomPoller));
  // The poller's event listener goes in through a module loaded on first use, a load the fake
  // clock does not drive: an event emitted before it is in would be lost.
  await vi.dynamicImportSettled();
  await act(() => elapse(0));
  const reads = () => (f.fake ? f.fake.callsOf("friend_focus_state").length : 0);
  return { ...f, view, reads };
}

describe("RoomPoller", () => {
  it("binds the room store to the signed-in user, follows a change of user and lets go when unmounted", async () => {
    const p = await polled();
    expect(p.useStudyRoom.getState()).toMatchObject({ identity: USER.id, loading: false });
    expect(p.reads()).toBeGreaterThan(0);
    p.fake.signIn({ id: "user-2", email: "b@example.com" });
    await act(async () => p.auth.useAuth.setState({ user: { id: "user-2", email: "b@example.com" } }));
    await act(() => elapse(0));
    expect(p.useStudyRoom.getState().identity).toBe("user-2");
    expect(p.useStudyRoom.getState().view.accountId).toBe("user-2");
    await act(async () => p.auth.useAuth.setState({ user: null }));
    expect(p.useStudyRoom.getState().identity).toBeNull();
    await act(async () => p.auth.useAuth.setState({ user: { id: "user-2", email: "b@example.com" } }));
    p.view.unmount();
    expect(p.useStudyRoom.getState().identity).toBeNull();
  });

  it("re-reads every 3 s, when the window gains focus and on each room event, and stops when unmounted", async () => {
    const p = await polled();
    const first = p.reads();
    await act(() => elapse(2_999));
    expect(p.reads()).toBe(first);
    await act(() => elapse(1));
    expect(p.reads()).toBe(first + 1);
    await act(async () => window.dispatchEvent(new Event("focus")));
    await act(() => elapse(0));
    expect(p.reads()).toBe(first + 2);
    expect(p.fake.listenerCount("friend-focus-changed")).toBe(1);
    await act(async () => p.fake.emit("friend-focus-changed", {}));
    await act(() => elapse(0));
    expect(p.reads()).toBe(first + 3);
    p.view.unmount();
    await elapse(10_000);
    window.dispatchEvent(new Event("focus"));
    p.fake.emit("friend-focus-changed", {});
    expect(p.reads()).toBe(first + 3);
    expect(p.fake.listenerCount("friend-focus-changed")).toBe(0);
  });

  it("outside the program binds the user but sends nothing", async () => {
    const p = await polled(false);
    p.auth.useAuth.setState({ user: { ...USER } });
    await act(() => elapse(0));
    expect(p.useStudyRoom.getState().identity).toBe(USER.id);
    await act(() => elapse(9_000));
    expect(p.useStudyRoom.getState().error).toBeNull();
  });

  it("records a room session that ended early once, not completed, however often it is read again", async () => {
    const p = await polled();
    const startedAtMs = T0 - 20 * 60_000;
    const finished = {
      room: null,
      blocklistId: null,
      error: null,
      pendingLeave: false,
      localSession: null,
      completedSession: { id: "rs-9", roomId: "room-1", startedAtMs, endsAtMs: startedAtMs + 50 * 60_000, endedAtMs: T0 - 60_000, hardLock: false },
      accountId: USER.id,
    };
    p.fake.reply("friend_focus_state", finished);
    await act(() => elapse(3_000 * 4));
    const records = p.useInsights.getState().records.filter((r) => r.id.startsWith("room."));
    expect(records).toEqual([{ id: `room.${USER.id}.rs-9`, startedAt: startedAtMs, endedAt: T0 - 60_000, plannedMin: 50, actualMin: 19, completed: false }]);
  });
});
