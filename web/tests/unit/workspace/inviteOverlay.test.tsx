// Joining a focus session offered by another own device: every refusal gives its reason and hands
// the join reservation back, a join starts a session ending with the invitation, and the dialog
// shows, hides and joins by itself as the user set it.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { createElement } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Blocklist } from "../../../src/model/records";
import { elapse, loadFocus, type Focus } from "../focus/harness";

const T0 = new Date("2026-03-02T10:00:00+01:00").getTime();
const LAST_LIST_KEY = "kelvane.focus-invites.lastListId";

beforeEach(() => {
  vi.useFakeTimers({ now: T0, toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

function list(id: string, over: Partial<Blocklist> = {}): Blocklist {
  return {
    id,
    name: `List ${id}`,
    count: "2 items",
    bg: "#fff",
    fg: "#000",
    color: "#000",
    label: id,
    apps: [{ label: "Slack", fg: "#000", hasIcon: false, chipBg: "#fff" }],
    bundleIds: ["com.tinyspeck.slackmacgap"],
    domains: ["x.com"],
    ...over,
  };
}
const EMPTY = { apps: [], bundleIds: [], domains: [] };

const offer = (over: Record<string, unknown> = {}) => ({
  id: "inv-1",
  endsAt: new Date(T0 + 20 * 60_000 + 30_000).toISOString(),
  fromDeviceName: "Ada’s iPhone",
  sessionName: "Deep work",
  hardLock: false,
  ...over,
});

// The focus modules over the fake, with block lists, one pending invitation polled into the store.
async function offered(lists: Blocklist[] = [list("a"), list("b")], invite = offer()): Promise<Focus & { overlay: typeof import("../../../src/workspace/InviteOverlay") }> {
  const f = await loadFocus();
  f.useBlocklists.setState({ lists });
  f.fake.state.invites = [invite];
  await f.useFocusInvites.getState().poll();
  const overlay = await import("../../../src/workspace/InviteOverlay");
  return { ...f, overlay };
}

async function mount(f: Awaited<ReturnType<typeof offered>>) {
  const view = render(createElement(f.overlay.InviteOverlay));
  await act(() => elapse(0));
  return view;
}

const dialog = () => screen.queryByRole("dialog", { name: "Join focus session" });

describe("joinInvite refusals", () => {
  type Case = [string, (f: Awaited<ReturnType<typeof offered>>) => void, string, { keepsOtherReservation?: boolean }?];
  const cases: Case[] = [
    ["a session is active", (f) => f.useFocusSession.setState({ active: { id: "s-0" } as never }), "A session is running. Join after it ends if this invitation is still available."],
    [
      "another join holds the reservation",
      (f) => f.session().beginJoin("inv-other", T0 + 60 * 60_000),
      "Another session is being prepared. Retry when it is ready.",
      { keepsOtherReservation: true },
    ],
    [
      "a manual start is not possible",
      (f) => f.fake.on("blocking_status", (_a, fake) => ({ ...fake.blockingStatus(), supported: false })),
      "Update or enable the blocking helper, then retry.",
    ],
    [
      "the reservation is lost meanwhile",
      (f) =>
        f.fake.on("hard_lock_state", () => {
          f.session().cancelJoin(f.session().join!.id);
          return { manualInstanceIds: [], count: 0, unlockedAtMs: 0, nextReleaseMs: null, labels: [], unlockRemainingMs: null };
        }),
      "Invitation preparation was cancelled.",
    ],
    [
      "nothing is accepted",
      (f) =>
        f.fake.on("hard_lock_state", () => {
          f.useFocusInvites.getState().dismiss();
          return { manualInstanceIds: [], count: 0, unlockedAtMs: 0, nextReleaseMs: null, labels: [], unlockRemainingMs: null };
        }),
      "This invitation has expired.",
    ],
    [
      "no time is left after the accept",
      (f) => f.useFocusInvites.setState({ accept: async () => offer({ endsAt: new Date(T0 - 1_000).toISOString() }) }),
      "This session has ended.",
    ],
    [
      "the list is gone",
      (f) =>
        f.fake.on("focus_invite_accept", () => {
          f.useBlocklists.setState({ lists: [list("b")] });
          return { invite: offer() };
        }),
      "This blocklist changed. Choose it again before joining.",
    ],
    [
      "the list was emptied",
      (f) =>
        f.fake.on("focus_invite_accept", () => {
          f.useBlocklists.setState({ lists: [list("a", EMPTY), list("b")] });
          return { invite: offer() };
        }),
      "This blocklist changed. Choose it again before joining.",
    ],
    ["the start is refused", (f) => f.fake.fail("apply_block", "helper_unavailable"), "Session changed while joining. Retry this invitation."],
    ["the accept fails", (f) => f.fake.fail("focus_invite_accept", "network error: offline"), "network error: offline"],
  ];

  it.each(cases)("%s: its reason, and the reservation is handed back", async (_name, arrange, message, opts) => {
    const f = await offered();
    arrange(f);
    const before = f.session().join;
    const activeBefore = f.session().active;
    const held: Array<string | null> = [];
    await expect(f.overlay.joinInvite("inv-1", "a", (id) => held.push(id))).rejects.toThrow(message);
    if (opts?.keepsOtherReservation) expect(f.session().join).toEqual(before);
    else expect(f.session().join).toBeNull();
    if (held.length) expect(held.at(-1)).toBeNull();
    expect(f.session().active).toBe(activeBefore);
  });

  it("a refusal without a text reads as a connection problem", async () => {
    const f = await offered();
    expect(f.overlay.joinErrorText(new Error(""))).toBe("Could not join. Check your connection and try again.");
    expect(f.overlay.joinErrorText(undefined)).toBe("Could not join. Check your connection and try again.");
    expect(f.overlay.joinErrorText("Sign in again to join this session.")).toBe("Sign in again to join this session.");
  });
});

describe("joinInvite success", () => {
  it("stores the list first, then starts a session ending with the invitation, without breaks or sound", async () => {
    const f = await offered();
    expect(await f.overlay.joinInvite("inv-1", "b")).toBe(true);
    const active = f.session().active!;
    expect(active.endsAtMs).toBe(T0 + 20 * 60_000 + 30_000);
    expect(active.config).toMatchObject({
      name: "Deep work",
      totalMin: 21,
      breaksOn: false,
      blen: 5,
      bevery: 25,
      hardLock: false,
      devCount: 1,
      sound: "none",
      blId: "b",
      blockedCount: 1,
      bundleIds: ["com.tinyspeck.slackmacgap"],
      domains: ["x.com"],
    });
    expect(localStorage.getItem(LAST_LIST_KEY)).toBe("b");
    expect(f.session().join).toBeNull();
    // The invitation is done once the session is armed.
    expect(f.useFocusInvites.getState().current).toBeNull();
    expect(f.useFocusInvites.getState().handled).toContain("inv-1");
  });

  it("a short invitation still runs one minute; a chosen list without targets falls back to the first that has some", async () => {
    const f = await offered([list("empty", EMPTY), list("full")], offer({ endsAt: new Date(T0 + 30_000).toISOString(), sessionName: undefined }));
    expect(await f.overlay.joinInvite("inv-1", "empty")).toBe(true);
    expect(f.session().active!.config).toMatchObject({ totalMin: 1, blId: "full", name: "List full" });
  });

  it("the list id is written before the session starts", async () => {
    const f = await offered();
    const seen: Array<string | null> = [];
    const start = f.session().start;
    f.useFocusSession.setState({
      start: (...args: Parameters<typeof start>) => {
        seen.push(localStorage.getItem(LAST_LIST_KEY));
        return start(...args);
      },
    });
    expect(await f.overlay.joinInvite("inv-1", "a")).toBe(true);
    expect(seen).toEqual(["a"]);
  });
});

describe("the overlay", () => {
  it("offers the invitation with its time, lock mode and lists, defaulting to the list used last", async () => {
    localStorage.setItem(LAST_LIST_KEY, "b");
    const f = await offered([list("a"), list("b")], offer({ endsAt: new Date(T0 + 5_400_000).toISOString(), hardLock: true }));
    await mount(f);
    const d = dialog()!;
    expect(d.textContent).toContain("Focus from another device");
    expect(d.textContent).toContain("Ada’s iPhone started Deep work");
    expect(screen.getByTestId("invite-time").textContent).toBe("1:30hours");
    expect(d.textContent).toContain("No early exit");
    expect(d.textContent).toContain("Once you join, this Mac stays blocked until the timer runs out.");
    expect(d.textContent).toContain("Ends at the same time as Ada’s iPhone. Pick what this Mac should block:");
    expect((screen.getByRole("radio", { name: /List b/ }) as HTMLInputElement).checked).toBe(true);
    expect(screen.getByRole("button", { name: "Lock in for 90 min" })).toBeTruthy();
  });

  it("names a missing device and session, and shows an ending 30-second hard lock as one minute", async () => {
    const f = await offered([], offer({ fromDeviceName: undefined, sessionName: undefined, hardLock: true, endsAt: new Date(T0 + 30_000).toISOString() }));
    await mount(f);
    const d = dialog()!;
    expect(d.textContent).toContain("Another device started a focus");
    expect(d.textContent).toContain("Ends at the same time as the other device.");
    expect(screen.getByTestId("invite-time").textContent).toBe("1minute");
    expect(d.textContent).toContain("You have no blocklist on this Mac yet. Create one first, then join.");
    expect((screen.getByRole("button", { name: "Lock in for 1 min" }) as HTMLButtonElement).disabled).toBe(true);
  });

  it("'Not now' declines the invitation", async () => {
    const f = await offered();
    await mount(f);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Not now" })));
    expect(dialog()).toBeNull();
    expect(f.fake.callsOf("focus_invite_decline")).toEqual([{ id: "inv-1" }]);
  });

  it("a join with the box ticked switches auto-join on; a failed join shows its reason and keeps the offer", async () => {
    const f = await offered();
    await mount(f);
    f.fake.fail("apply_block", "helper_unavailable");
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Join focus" })));
    await act(() => elapse(0));
    expect(screen.getByRole("alert").textContent).toBe("Session changed while joining. Retry this invitation.");
    expect(f.useFocusInvites.getState().autoJoin).toBe(false);
    f.fake.restore("apply_block");
    fireEvent.click(screen.getByRole("checkbox", { name: "Join automatically from now on" }));
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Join focus" })));
    await act(() => elapse(0));
    expect(f.session().active?.config.blId).toBe("a");
    expect(f.useFocusInvites.getState().autoJoin).toBe(true);
    expect(dialog()).toBeNull();
  });

  it("auto-join tries each invitation once, silently; its failure brings up the dialog", async () => {
    const f = await offered();
    f.useFocusInvites.getState().setAutoJoin(true);
    f.fake.fail("apply_block", "helper_unavailable");
    await mount(f);
    await act(() => elapse(0));
    expect(screen.getByRole("alert").textContent).toBe("Session changed while joining. Retry this invitation.");
    const tries = f.fake.callsOf("focus_invite_accept").length;
    expect(tries).toBeGreaterThan(0);
    await act(() => elapse(15_000));
    expect(f.fake.callsOf("focus_invite_accept").length).toBe(tries);
    expect(dialog()).not.toBeNull();
  });

  it("auto-join joins a new invitation without showing anything", async () => {
    const f = await offered();
    f.useFocusInvites.getState().setAutoJoin(true);
    await mount(f);
    await act(() => elapse(0));
    expect(dialog()).toBeNull();
    expect(f.session().active?.endsAtMs).toBe(T0 + 20 * 60_000 + 30_000);
  });

  it("with a session running, an auto-join invitation shows the dialog with the join disabled", async () => {
    const f = await offered();
    f.useFocusInvites.getState().setAutoJoin(true);
    f.useFocusSession.setState({ active: { id: "s-0" } as never });
    await mount(f);
    expect(dialog()!.textContent).toContain("Session in progress — join when it ends");
    expect((screen.getByRole("button", { name: "Join focus" }) as HTMLButtonElement).disabled).toBe(true);
    expect(f.fake.callsOf("focus_invite_accept")).toEqual([]);
  });

  it("polls while mounted only, and hands back a reservation still held when it unmounts", async () => {
    const f = await offered();
    const view = await mount(f);
    const polls = () => f.fake.callsOf("focus_invites_pending").length;
    const before = polls();
    await act(() => elapse(5_000));
    expect(polls()).toBe(before + 1);
    f.fake.hold("hard_lock_state");
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Join focus" })));
    expect(f.session().join).not.toBeNull();
    view.unmount();
    expect(f.session().join).toBeNull();
    await elapse(10_000);
    expect(polls()).toBe(before + 1);
  });
});
