// The study-room screen over the fake program: what it lets the user do in each state of the room,
// and what it sends.
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { createElement } from "react";
import { createMemoryRouter, RouterProvider } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Blocklist } from "../../../src/model/records";
import { elapse, loadFocus, USER } from "../focus/harness";

const T0 = new Date("2026-03-02T10:00:00+01:00").getTime();

beforeEach(() => {
  vi.useFakeTimers({ now: T0, toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const LIST: Blocklist = {
  id: "bl-1",
  name: "Deep work",
  count: "2 items",
  bg: "#fff",
  fg: "#000",
  color: "#000",
  label: "D",
  apps: [{ label: "Slack", fg: "#000", hasIcon: false, chipBg: "#fff" }],
  bundleIds: ["com.tinyspeck.slackmacgap"],
  domains: ["x.com"],
};

const member = (id: string, over = {}) => ({ id, displayName: id, ready: false, role: "member", isMe: false, ...over });

function hostedRoom(over: Record<string, unknown> = {}) {
  return {
    id: "room-7",
    inviteCode: "ABCD2345",
    name: "Evening study",
    durationMinutes: 15,
    hardLock: true,
    status: "waiting",
    startsAt: null,
    endsAt: null,
    expiresAt: new Date(T0 + 3_600_000).toISOString(),
    members: [member("friend", { role: "host", ready: true })],
    me: { isHost: false, ready: false },
    ...over,
  };
}

async function openPage(options: { inside?: boolean; lists?: Blocklist[]; setup?: (f: Awaited<ReturnType<typeof loadFocus>>) => void } = {}) {
  const f = await loadFocus({ inside: options.inside });
  f.useBlocklists.setState({ lists: options.lists ?? [LIST] });
  f.useOnboarding.setState({ answers: { ...f.useOnboarding.getState().answers, displayName: "  Ada  " } });
  options.setup?.(f);
  const { StudyRoomPage } = await import("../../../src/screens/studyroom/StudyRoomPage");
  const { RoomPoller } = await import("../../../src/workspace/RoomPoller");
  const router = createMemoryRouter(
    [
      { path: "/study-room", element: createElement(StudyRoomPage) },
      { path: "/", element: createElement("p", null, "Home screen") },
    ],
    { initialEntries: ["/study-room"] },
  );
  const view = render(createElement("div", null, createElement(RoomPoller), createElement(RouterProvider, { router })));
  await act(() => elapse(0));
  return { ...f, view };
}

const button = (name: string | RegExp) => screen.getByRole("button", { name }) as HTMLButtonElement;
const click = async (name: string | RegExp) => {
  await act(async () => fireEvent.click(button(name)));
  await act(() => elapse(0));
};

describe("creating a room", () => {
  it.each([
    ["15", true],
    ["779", true],
    ["50", true],
    ["14", false],
    ["780", false],
    ["50.5", false],
    ["", false],
  ])("a duration of %j allows Create: %s", async (text, allowed) => {
    await openPage();
    fireEvent.change(screen.getByLabelText("Duration in minutes"), { target: { value: text } });
    expect(button("Create study room").disabled).toBe(!allowed);
  });

  it("sends the trimmed name, the minutes, the lock and the display name, then shows the lobby with its code", async () => {
    const f = await openPage();
    fireEvent.change(screen.getByLabelText(/Room name/), { target: { value: "  Late shift " } });
    fireEvent.change(screen.getByLabelText("Duration in minutes"), { target: { value: "15" } });
    expect(screen.getByText("Off: each person can leave early. The remaining members keep focusing.")).toBeTruthy();
    fireEvent.click(screen.getByRole("switch", { name: "Hard Lock" }));
    expect(screen.getByText("Once the host starts, you cannot leave or stop blocking until the shared timer ends.")).toBeTruthy();
    await click("Create study room");
    expect(f.fake.callsOf("friend_focus_create")).toEqual([{ input: { name: "Late shift", durationMinutes: 15, hardLock: true, displayName: "Ada" } }]);
    const card = screen.getByRole("region", { name: "Study room" });
    expect(within(card).getByText("Lobby")).toBeTruthy();
    expect(within(card).getByText("15 minutes · Hard Lock · 1 person")).toBeTruthy();
    expect(screen.getByTestId("room-code").textContent).toBe("KLVN2345");
    expect(within(card).getByText("Ada (you)")).toBeTruthy();
    expect(screen.queryByRole("region", { name: "Enter a study room" })).toBeNull();
  });

  it("a failure shows in the error box, and Retry sync refreshes", async () => {
    const f = await openPage();
    f.fake.fail("friend_focus_create", "Leave or close your current room first.");
    await click("Create study room");
    expect(screen.getByRole("alert").textContent).toContain("Leave or close your current study room before creating or joining another one.");
    await click("Retry sync");
    expect(f.fake.callsOf("friend_focus_refresh")).toHaveLength(1);
    expect(screen.queryByRole("alert")).toBeNull();
  });
});

describe("joining by code", () => {
  const codeField = () => screen.getByLabelText("Invite code") as HTMLInputElement;

  it.each([
    ["abcd-2345 x", "ABCD2345"],
    ["IO01", ""],
    ["f7k9m2q8zz", "F7K9M2Q8"],
  ])("%j is kept as %j", async (typed, shown) => {
    await openPage();
    fireEvent.click(screen.getByRole("tab", { name: "Join with a code" }));
    fireEvent.change(codeField(), { target: { value: typed } });
    expect(codeField().value).toBe(shown);
    expect(button("Preview room").disabled).toBe(shown.length !== 8);
  });

  it("previews, asks for Hard Lock consent and joins with it", async () => {
    const f = await openPage({ setup: (f) => (f.fake.state.rooms.ABCD2345 = hostedRoom()) });
    fireEvent.click(screen.getByRole("tab", { name: "Join with a code" }));
    fireEvent.change(codeField(), { target: { value: "abcd2345" } });
    await click("Preview room");
    expect(screen.getByText("15 minutes · Hard Lock · 1/4 people")).toBeTruthy();
    expect(button("Join study room").disabled).toBe(true);
    fireEvent.click(screen.getByRole("checkbox", { name: /I accept Hard Lock/ }));
    await click("Join study room");
    expect(f.fake.callsOf("friend_focus_join")).toEqual([{ input: { code: "ABCD2345", displayName: "Ada", acceptedHardLock: true } }]);
    expect(screen.getByRole("region", { name: "Study room" })).toBeTruthy();
  });

  it("drops a preview answer that arrives after the code changed; a failed preview shows its message", async () => {
    const f = await openPage({ setup: (f) => (f.fake.state.rooms.ABCD2345 = hostedRoom()) });
    fireEvent.click(screen.getByRole("tab", { name: "Join with a code" }));
    fireEvent.change(codeField(), { target: { value: "ABCD2345" } });
    f.fake.hold("friend_focus_preview");
    await click("Preview room");
    expect(button("Checking…").disabled).toBe(true);
    fireEvent.change(codeField(), { target: { value: "ABCD234" } });
    await act(async () => f.fake.release("friend_focus_preview"));
    await act(() => elapse(0));
    expect(screen.queryByText(/1\/4 people/)).toBeNull();
    fireEvent.change(codeField(), { target: { value: "ZZZZ2345" } });
    await click("Preview room");
    expect(screen.getByRole("alert").textContent).toContain("Could not sync the study room.");
  });
});

describe("the lobby and the running room", () => {
  it("a host alone cannot start; once a second member is ready the host starts together", async () => {
    const f = await openPage();
    await click("Create study room");
    const setup = screen.getByRole("region", { name: "Your Mac setup" });
    expect(button("I’m ready").disabled).toBe(true);
    fireEvent.change(within(setup).getByLabelText("Private blocklist"), { target: { value: "bl-1" } });
    await click("I’m ready");
    expect(f.fake.callsOf("friend_focus_ready")).toEqual([
      { ready: true, blocklistId: "bl-1", targets: { apps: ["com.tinyspeck.slackmacgap"], domains: ["x.com"] } },
    ]);
    expect(button("Not ready yet")).toBeTruthy();
    expect(button("Start together").disabled).toBe(true);
    (f.fake.state.room!.members as unknown[]).push(member("friend", { ready: true }));
    await act(() => elapse(3_000));
    expect(button("Start together").disabled).toBe(false);
    await click("Start together");
    expect(screen.getByText("Session started")).toBeTruthy();
    expect(screen.getByRole("timer", { name: "Shared time remaining" }).textContent).toBe("50:00");
    expect(screen.getByText(/^Your selected blocklist: Deep work\. /)).toBeTruthy();
    expect(screen.getByText("Mac focus session running")).toBeTruthy();
  });

  it("a running Hard Lock room offers no Leave until its shared end", async () => {
    const endsAt = new Date(T0 + 15 * 60_000).toISOString();
    const room = hostedRoom({
      status: "active",
      startsAt: new Date(T0).toISOString(),
      endsAt,
      members: [member("friend", { role: "host", ready: true }), member(USER.id, { isMe: true, ready: true, displayName: "Ada" })],
      me: { isHost: false, ready: true },
    });
    // The room as native code last saw it: still running, its completion not synced yet.
    const view = { room, blocklistId: "bl-1", error: null, pendingLeave: false, localSession: null, completedSession: null, accountId: USER.id };
    await openPage({ setup: (f) => f.fake.reply("friend_focus_state", view) });
    expect(screen.queryByRole("button", { name: "Leave room" })).toBeNull();
    expect(screen.getByText("Hard Lock stays on until the shared timer ends.")).toBeTruthy();
    expect(screen.getByText("Mac session has not started")).toBeTruthy();
    expect(screen.getByRole("timer", { name: "Shared time remaining" }).textContent).toBe("15:00");
    vi.setSystemTime(T0 + 15 * 60_000 - 1_000);
    await act(() => elapse(500));
    expect(screen.queryByRole("button", { name: "Leave room" })).toBeNull();
    vi.setSystemTime(T0 + 15 * 60_000);
    await act(() => elapse(1_000));
    expect(screen.getByRole("timer").textContent).toBe("00:00");
    expect(screen.getByText("Waiting for session completion to sync.")).toBeTruthy();
    expect(button("Leave room").disabled).toBe(false);
  });

  it("copies the code, or says to copy it by hand", async () => {
    await openPage();
    await click("Create study room");
    const writeText = vi.fn().mockResolvedValueOnce(undefined).mockRejectedValueOnce(new Error("denied"));
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    await click("Copy code");
    expect(writeText).toHaveBeenCalledWith("KLVN2345");
    await click("Copied");
    expect(screen.getByRole("alert").textContent).toContain("The code could not be copied. Select it and copy it manually.");
  });

  it("a pending departure blocks entering a room until it gets through", async () => {
    const f = await openPage({
      setup: (f) => f.fake.on("friend_focus_state", (_a, fake) => ({ room: null, blocklistId: null, error: null, pendingLeave: true, localSession: null, completedSession: null, accountId: fake.state.account!.userId })),
    });
    expect(screen.getByText("Your departure is waiting to sync. Reconnect before creating or joining another room.")).toBeTruthy();
    expect(screen.queryByRole("region", { name: "Enter a study room" })).toBeNull();
    await click("Retry departure");
    expect(f.fake.callsOf("friend_focus_refresh")).toHaveLength(1);
  });
});

describe("outside the program", () => {
  it("says so and disables every control, sending nothing", async () => {
    const f = await openPage({ inside: false, setup: (f) => f.auth.useAuth.setState({ user: { ...USER } }) });
    expect(screen.getByText("Open the Mac app to use study rooms. Rooms cannot run in the browser preview.")).toBeTruthy();
    const entry = screen.getByRole("region", { name: "Enter a study room" });
    for (const control of within(entry).queryAllByRole("textbox").concat(within(entry).getAllByRole("spinbutton"), within(entry).getAllByRole("switch"))) {
      expect((control as HTMLInputElement).disabled).toBe(true);
    }
    expect(button("Create study room").disabled).toBe(true);
    fireEvent.click(screen.getByRole("tab", { name: "Join with a code" }));
    expect((screen.getByLabelText("Invite code") as HTMLInputElement).disabled).toBe(true);
    expect(button("Preview room").disabled).toBe(true);
    expect(f.useStudyRoom.getState().identity).toBe(USER.id);
  });
});
