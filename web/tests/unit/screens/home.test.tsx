// Home on the fake program: the greeting and the start button, the start dialog's fields and the
// configuration it starts, invitations after a start, and deleting block lists.
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { createMemoryRouter, RouterProvider } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Blocklist } from "../../../src/model/records";
import type { AudioLike } from "../../../src/ui/sounds/player";
import { elapse, loadFocus } from "../focus/harness";

const T0 = new Date("2026-03-02T10:00:00+01:00").getTime();

beforeEach(() => {
  vi.useFakeTimers({ now: T0, toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
  localStorage.setItem("kelvane.tuto.home.v1", "1");
});
afterEach(() => vi.useRealTimers());

const silentAudio = (): AudioLike => ({
  src: "",
  loop: false,
  preload: "",
  volume: 1,
  play: () => Promise.resolve(),
  pause() {},
  load() {},
  removeAttribute() {},
  addEventListener() {},
  removeEventListener() {},
});

const list = (over: Partial<Blocklist> = {}): Blocklist => ({
  id: "bl-1",
  name: "Social",
  count: "1 app blocked",
  bg: "#fff",
  fg: "#000",
  color: "sand",
  label: "S",
  apps: [{ label: "S", fg: "#000", hasIcon: false, chipBg: "#eee" }],
  bundleIds: ["com.tinyspeck.slackmacgap"],
  domains: [],
  appKeys: ["com.tinyspeck.slackmacgap"],
  ...over,
});

async function mountHome(opts: { lists?: Blocklist[]; name?: string; devices?: object[] } = {}) {
  const f = await loadFocus();
  f.useBlocklists.setState({ lists: opts.lists ?? [] });
  if (opts.name !== undefined) f.useOnboarding.getState().patch({ displayName: opts.name });
  if (opts.devices) f.fake.state.devices = opts.devices as never;
  const { HomeScreen } = await import("../../../src/screens/home/HomeScreen");
  const { SoundProvider } = await import("../../../src/ui/sounds/SoundProvider");
  const router = createMemoryRouter(
    [
      { path: "/", element: <HomeScreen /> },
      { path: "/devices", element: <h1>Devices screen</h1> },
    ],
    { initialEntries: ["/"] },
  );
  render(
    <SoundProvider createAudio={silentAudio} currentUserId={() => "user-1"}>
      <RouterProvider router={router} />
    </SoundProvider>,
  );
  await act(() => elapse(0));
  return f;
}

const h1 = () => screen.getByRole("heading", { level: 1 }).textContent;

async function openDialog() {
  fireEvent.click(screen.getByRole("button", { name: "Start Focus" }));
  await act(() => elapse(0));
  return screen.getByRole("dialog", { name: "Lock in" });
}

describe("the hero", () => {
  it.each([
    ["a first name", "Ada Lovelace", [list()], "Hey Ada, lock in", "Start Focus"],
    ["no name", "", [], "Lock in", "Add a blocklist and start focus"],
    ["only empty lists", "  ", [list({ apps: [], bundleIds: [], domains: [] })], "Lock in", "Fill a blocklist and start focus"],
  ])("%s", async (_n, name, lists, title, button) => {
    await mountHome({ name, lists });
    expect(h1()).toBe(title);
    expect(screen.getByRole("button", { name: button })).toBeTruthy();
  });
});

describe("the start dialog", () => {
  it("moves on after two hour digits, pads on leaving, and starts the configuration it shows", async () => {
    const f = await mountHome({
      lists: [list({ id: "bl-0", name: "Empty", apps: [], bundleIds: [] }), list()],
      devices: [
        { id: "1", deviceId: "mac-6f1c2b7e-0d5a-4c1e-9a53-2b8f4d7c9e10", name: "Test Mac", platform: "macos" },
        { id: "2", deviceId: "phone-1", name: "Ada's phone", platform: "ios" },
      ],
    });
    const start = vi.fn(async () => false);
    f.useFocusSession.setState({ start });
    const dialog = await openDialog();
    const d = within(dialog);
    // The first list is picked and empty.
    expect((d.getByRole("button", { name: "This blocklist is empty" }) as HTMLButtonElement).disabled).toBe(true);
    d.getByText("This blocklist is empty. Add an app or a site to it first.");
    fireEvent.click(d.getByRole("radio", { name: /Social/ }));
    d.getByText("This Mac");
    expect(d.getByRole("button", { name: /Ada's phone/ }).getAttribute("aria-pressed")).toBe("true");

    const hours = d.getByLabelText("Hours");
    hours.focus();
    fireEvent.change(hours, { target: { value: "1" } });
    fireEvent.blur(hours);
    expect((hours as HTMLInputElement).value).toBe("01");
    fireEvent.change(hours, { target: { value: "0x2" } });
    expect(document.activeElement).toBe(d.getByLabelText("Minutes"));
    fireEvent.change(d.getByLabelText("Minutes"), { target: { value: "5" } });
    fireEvent.click(d.getByRole("switch", { name: "Allow breaks" }));
    fireEvent.change(d.getByLabelText("Break interval"), { target: { value: "200" } });
    expect(d.getByTestId("break-advice").textContent).toBe(
      "This session is 2 h 5 long, so a break every 200 min never comes up. Lower the interval or turn breaks off.",
    );
    fireEvent.click(d.getByRole("button", { name: "Start Focus" }));
    await act(() => elapse(0));
    expect(start).toHaveBeenCalledTimes(1);
    expect(start.mock.calls[0]).toEqual([
      expect.objectContaining({ name: "Social", totalMin: 125, breaksOn: true, blen: 5, bevery: 200, hardLock: true, devCount: 2, sound: "none", targetDeviceIds: ["phone-1"] }),
    ]);
    // A refused start closes the dialog and invites nobody.
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(f.fake.callsOf("focus_invite_send")).toEqual([]);
  });

  it("shows a break value outside its range corrected when the field is left or Enter is pressed, and starts with what it shows", async () => {
    const cases = [
      { field: "Break interval", typed: "2", shown: "5", used: { blen: 5, bevery: 5 }, enter: true },
      { field: "Break length", typed: "90", shown: "60", used: { blen: 60, bevery: 60 }, enter: true },
      { field: "Break interval", typed: "2", shown: "5", used: { blen: 5, bevery: 5 } },
      { field: "Break interval", typed: "", shown: "60", used: { blen: 5, bevery: 60 } },
      { field: "Break interval", typed: "999", shown: "999", used: { blen: 5, bevery: 999 } },
      { field: "Break length", typed: "0", shown: "1", used: { blen: 1, bevery: 60 } },
      { field: "Break length", typed: "90", shown: "60", used: { blen: 60, bevery: 60 } },
    ];
    for (const c of cases) {
      const f = await mountHome({ lists: [list()] });
      const start = vi.fn(async () => false);
      f.useFocusSession.setState({ start });
      const d = within(await openDialog());
      fireEvent.change(d.getByLabelText("Hours"), { target: { value: "02" } });
      fireEvent.click(d.getByRole("switch", { name: "Allow breaks" }));
      const input = d.getByLabelText(c.field) as HTMLInputElement;
      input.focus();
      fireEvent.change(input, { target: { value: c.typed } });
      if ("enter" in c) fireEvent.keyDown(input, { key: "Enter" });
      else fireEvent.blur(input);
      expect(input.value, `${c.field} "${c.typed}"`).toBe(c.shown);
      // Enter corrects the value where the user still types.
      if ("enter" in c) expect(document.activeElement).toBe(input);
      fireEvent.click(d.getByRole("button", { name: "Start Focus" }));
      await act(() => elapse(0));
      expect(start.mock.calls[0], `${c.field} "${c.typed}"`).toEqual([expect.objectContaining({ breaksOn: true, ...c.used })]);
      cleanup();
    }
  });

  it("keeps the hard-lock choice between openings and resets the rest; Add a device opens Devices", async () => {
    await mountHome({ lists: [list()] });
    let d = within(await openDialog());
    fireEvent.click(d.getByRole("switch", { name: "Hard lock-in" }));
    d.getByText("Once started, blocks stay active for the full timer.");
    fireEvent.change(d.getByLabelText("Minutes"), { target: { value: "30" } });
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    d = within(await openDialog());
    expect(d.getByRole("switch", { name: "Hard lock-in" }).getAttribute("aria-checked")).toBe("false");
    expect((d.getByLabelText("Minutes") as HTMLInputElement).value).toBe("");
    d.getByText("Just this Mac for now. Sign in to Kelvane on your iPhone and it’ll appear here to invite.");
    fireEvent.click(d.getByRole("button", { name: "Add a device" }));
    await act(() => elapse(0));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(h1()).toBe("Devices screen");
  });
});

describe("starts the limits refuse", () => {
  it.each([
    ["a 13 h hard lock", "13", true, "A hard lock lasts at most 12 hours. Shorten the duration or turn off Hard lock-in to start."],
    ["a 25 h focus", "25", false, "A focus lasts at most 24 hours. Shorten the duration to start."],
  ])("%s says which limit it breaks and keeps the dialog open; a fitting duration then starts", async (_n, hours, hard, reason) => {
    const f = await mountHome({ lists: [list()] });
    const start = vi.fn(async () => true);
    f.useFocusSession.setState({ start });
    const d = within(await openDialog());
    if (!hard) fireEvent.click(d.getByRole("switch", { name: "Hard lock-in" }));
    fireEvent.change(d.getByLabelText("Hours"), { target: { value: hours } });
    fireEvent.click(d.getByRole("button", { name: "Start Focus" }));
    await act(() => elapse(0));
    expect(d.getByRole("alert").textContent).toBe(reason);
    expect(start).not.toHaveBeenCalled();
    fireEvent.change(d.getByLabelText("Hours"), { target: { value: "02" } });
    expect(d.queryByRole("alert")).toBeNull();
    fireEvent.click(d.getByRole("button", { name: "Start Focus" }));
    await act(() => elapse(0));
    expect(start).toHaveBeenCalledTimes(1);
  });

  it("the all-day preset started in the morning with its hard lock says so, and no run starts", async () => {
    const f = await mountHome({ lists: [list()] });
    fireEvent.click(screen.getByTitle("Digital detox · All day"));
    await act(() => elapse(0));
    fireEvent.click(screen.getByRole("button", { name: "Start now instead" }));
    await act(() => elapse(0));
    const d = within(screen.getByRole("dialog", { name: "Lock in" }));
    // 10:00 leaves 14 hours of the day.
    expect([(d.getByLabelText("Hours") as HTMLInputElement).value, (d.getByLabelText("Minutes") as HTMLInputElement).value]).toEqual(["14", "00"]);
    fireEvent.click(d.getByRole("radio", { name: /Social/ }));
    fireEvent.click(d.getByRole("button", { name: "Start Focus" }));
    await act(() => elapse(0));
    d.getByText("A hard lock lasts at most 12 hours. Shorten the duration or turn off Hard lock-in to start.");
    expect(f.useFocusRuns.getState().runs).toEqual([]);
    fireEvent.click(d.getByRole("switch", { name: "Hard lock-in" }));
    fireEvent.click(d.getByRole("button", { name: "Start Focus" }));
    await act(() => elapse(0));
    expect(screen.queryByRole("dialog", { name: "Lock in" })).toBeNull();
    expect(f.useFocusRuns.getState().runs).toMatchObject([{ name: "Digital detox", hard: false }]);
  });
});

describe("invitations after a start", () => {
  it("warns about unreachable devices, retries, and dismisses", async () => {
    const f = await mountHome({ lists: [list()], devices: [{ id: "2", deviceId: "phone-1", name: "Phone" }, { id: "3", deviceId: "phone-2", name: "Tablet", platform: "ipados" }] });
    let statuses = ["push_failed", "unavailable"];
    f.fake.on("focus_invite_send", (a) => ({
      invited: 2,
      delivery: (a.input as { target_device_ids: string[] }).target_device_ids.map((deviceId, i) => ({ deviceId, status: statuses[i] })),
    }));
    const d = within(await openDialog());
    fireEvent.click(d.getByRole("switch", { name: "Hard lock-in" }));
    fireEvent.click(d.getByRole("button", { name: "Start Focus" }));
    await act(() => elapse(1_000));
    const session = f.useFocusSession.getState().active!;
    expect(session.config.targetDeviceIds).toEqual(["phone-1", "phone-2"]);
    const warning = screen.getByTestId("invite-warning");
    expect(warning.textContent).toContain("Notifications could not reach 2 selected devices. Open Kelvane on those devices and check notification permissions.");
    expect(f.fake.callsOf("focus_invite_send")).toMatchObject([{ input: { session_id: session.id, duration_seconds: 7200, hard_lock: false } }]);
    statuses = ["sent", "push_unavailable"];
    fireEvent.click(within(warning).getByRole("button", { name: "Retry invitations" }));
    await act(() => elapse(0));
    expect(f.fake.callsOf("focus_invite_send")).toHaveLength(2);
    expect(screen.getByTestId("invite-warning").textContent).toContain("Notifications could not reach 1 selected device.");
    fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    expect(screen.queryByTestId("invite-warning")).toBeNull();
    // The running session replaces the Home view.
    screen.getByRole("region", { name: "Focus session" });
    expect(screen.queryByText("My Blocklists")).toBeNull();
  });
});

describe("block-list rows", () => {
  it("arms delete for 8 s, deletes on the second click, and counts the schedule blocks that used it", async () => {
    const f = await mountHome({ lists: [list(), list({ id: "bl-2", name: "News" })] });
    f.useSchedules.getState().setEvents([
      { id: "e1", title: "Gym", bl: "bl-1", hard: false, day: 3, start: 600, end: 660 },
      { id: "e2", title: "Read", bl: "bl-1", hard: false, day: 4, start: 600, end: 660 },
    ]);
    fireEvent.click(screen.getByRole("button", { name: "Delete Social" }));
    const armed = screen.getByRole("button", { name: "Confirm deleting Social" });
    expect(armed.textContent).toBe("Delete?");
    expect(armed.getAttribute("title")).toBe("Click again to delete");
    await act(() => elapse(8_000));
    fireEvent.click(screen.getByRole("button", { name: "Delete Social" }));
    fireEvent.click(screen.getByRole("button", { name: "Confirm deleting Social" }));
    expect(f.useBlocklists.getState().lists.map((l) => l.id)).toEqual(["bl-2"]);
    expect(screen.getByTestId("status-toast").textContent).toBe(
      "“Social” deleted — 2 scheduled blocks used it and will now block nothing. Point them at another list.",
    );
    await act(() => elapse(2_400));
    expect(screen.queryByTestId("status-toast")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Delete News" }));
    fireEvent.click(screen.getByRole("button", { name: "Confirm deleting News" }));
    expect(screen.getByTestId("status-toast").textContent).toBe("“News” deleted.");
  });

  it("refuses to delete or edit a list that an owner began using since the last tick", async () => {
    const f = await mountHome({ lists: [list()] });
    // Monday 10:01–11:00 on this list; Home still shows the lists until its next tick.
    f.useSchedules.getState().setEvents([{ id: "e1", title: "Gym", bl: "bl-1", hard: false, day: 1, start: 601, end: 660 }]);
    vi.setSystemTime(T0 + 90_000);
    const reason = "“Gym” is running — its blocklist is locked until it ends.";
    fireEvent.click(screen.getByRole("button", { name: "Delete Social" }));
    expect(screen.getByTestId("lock-toast").textContent).toBe(`🔒 ${reason}`);
    expect(screen.queryByRole("button", { name: "Confirm deleting Social" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Edit blocklist" }));
    expect(screen.getByTestId("lock-toast").textContent).toBe(`🔒 ${reason}`);
    expect(f.useBlocklists.getState().lists).toHaveLength(1);
    await act(() => elapse(2_800));
    expect(screen.queryByTestId("lock-toast")).toBeNull();
    screen.getByTestId("owner-carousel");
  });
});

describe("the block-list editor from Home", () => {
  async function createInEditor(name: string, domain: string) {
    await act(() => elapse(0));
    const editor = screen.getByRole("dialog", { name: "New blocklist" });
    const e = within(editor);
    fireEvent.change(e.getByLabelText("Blocklist name"), { target: { value: name } });
    fireEvent.click(e.getByRole("button", { name: "Continue" }));
    await act(() => elapse(0));
    fireEvent.click(e.getByRole("button", { name: "Continue" }));
    fireEvent.change(e.getByLabelText("Add website by domain"), { target: { value: domain } });
    fireEvent.click(e.getByRole("button", { name: "Add" }));
    fireEvent.click(e.getByRole("button", { name: "Create blocklist" }));
    await act(() => elapse(0));
  }

  it("a list made from the dialog is picked there; Escape leaves the dialog alone while the editor is open", async () => {
    const f = await mountHome({ lists: [list()] });
    const d = within(await openDialog());
    fireEvent.click(d.getByRole("button", { name: "Add blocklist" }));
    await act(() => elapse(0));
    screen.getByRole("dialog", { name: "New blocklist" });
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.getByRole("dialog", { name: "Lock in" })).toBeTruthy();
    // Escape closed the editor only; open it again and make the list.
    if (!screen.queryByRole("dialog", { name: "New blocklist" })) fireEvent.click(d.getByRole("button", { name: "Add blocklist" }));
    await createInEditor("News", "news.example.com");
    expect(f.useBlocklists.getState().lists.map((l) => l.name)).toEqual(["Social", "News"]);
    expect(d.getByRole("radio", { name: /News/ }).getAttribute("aria-checked")).toBe("true");
    expect(d.getByRole("button", { name: "Start Focus" })).toBeTruthy();
  });

  it("a list made from Home opens the dialog with it; an edit replaces the list in place", async () => {
    const f = await mountHome({ lists: [] });
    fireEvent.click(screen.getByRole("button", { name: "Add a blocklist and start focus" }));
    await createInEditor("Sites", "https://www.Example.com/x");
    const dialog = screen.getByRole("dialog", { name: "Lock in" });
    expect(within(dialog).getByRole("radio", { name: /Sites/ }).getAttribute("aria-checked")).toBe("true");
    fireEvent.keyDown(window, { key: "Escape" });
    const id = f.useBlocklists.getState().lists[0].id;
    expect(f.useBlocklists.getState().lists[0].domains).toEqual(["example.com"]);
    fireEvent.click(screen.getByRole("button", { name: "Edit blocklist" }));
    await act(() => elapse(0));
    const editor = screen.getByRole("dialog", { name: "Edit blocklist" });
    fireEvent.change(within(editor).getByLabelText("Blocklist name"), { target: { value: "Sites renamed" } });
    fireEvent.click(within(editor).getByRole("button", { name: "Continue" }));
    await act(() => elapse(0));
    fireEvent.click(within(editor).getByRole("button", { name: "Continue" }));
    fireEvent.click(within(editor).getByRole("button", { name: "Save changes" }));
    expect(f.useBlocklists.getState().lists).toEqual([expect.objectContaining({ id, name: "Sites renamed", domains: ["example.com"] })]);
  });
});

describe("a session that runs to its end", () => {
  it("keeps its result on Home after the store finished it, with the share card, until Back to home", async () => {
    const f = await mountHome({ lists: [list()], name: "Ada" });
    vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(null);
    const c = { ...list(), name: "Essay", totalMin: 2, breaksOn: false, blen: 5, bevery: 60, hardLock: false, devCount: 1, sound: "none", blockedCount: 1, blId: "bl-1" };
    await act(async () => {
      f.saveSessionState({ active: { id: "s-9", origin: "manual", config: c, startedAt: T0, endsAtMs: T0 + 2 * 60_000, plannedSeconds: 120, pausedMs: 0 } });
    });
    screen.getByRole("region", { name: "Focus session" });
    // The workspace's ticks: the view reaches the end, and the store finishes the session.
    await act(() => elapse(118_000));
    for (let i = 0; i < 5; i++) {
      await act(async () => {
        await elapse(1_000);
        f.useFocusSession.getState().reconcile("tick");
      });
    }
    expect(f.useFocusSession.getState().active).toBeNull();
    expect(f.useInsights.getState().records.map((r) => r.id)).toEqual(["s-9"]);
    const result = screen.getByRole("region", { name: "Session complete" });
    expect(within(result).getByTestId("complete-duration").textContent).toBe("2m");
    within(result).getByText("focused on Essay");
    fireEvent.click(within(result).getByRole("button", { name: "Share your focus" }));
    screen.getByRole("dialog", { name: "Share your focus" });
    await act(() => elapse(3_000));
    screen.getByRole("dialog", { name: "Share your focus" });
    fireEvent.click(within(screen.getByRole("dialog", { name: "Share your focus" })).getByRole("button", { name: "Close" }));
    fireEvent.click(within(result).getByRole("button", { name: "Back to home" }));
    await act(() => elapse(0));
    expect(h1()).toBe("Hey Ada, lock in");
    expect(f.useFocusSession.getState().lastCompleted).toBeNull();
    expect(f.useInsights.getState().records).toHaveLength(1);
  });
});
