// The Schedules screen in jsdom: drawing, moving and editing blocks, the running-now rules, copy and
// paste, undo, the switch and the clock.
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Blocklist, ScheduleEvent } from "../../../src/model/records";
import { FakeNative } from "../../support/fakeNative";
import { insideProgram } from "../page";

// Wednesday 14 January 2026, 10:30 in the tests' time zone.
const NOW = new Date(2026, 0, 14, 10, 30).getTime();
const WED = 3;
const hm = (h: number, m = 0) => h * 60 + m;
const px = (minute: number) => (minute / 60) * 72;

const list = (id: string, name: string, domains: string[]): Blocklist => ({
  id,
  name,
  count: domains.length ? `${domains.length} sites` : "Empty",
  bg: "#dce8f3",
  fg: "#5a7db8",
  color: "blue",
  label: name.charAt(0),
  apps: [],
  bundleIds: [],
  domains,
});
const SOCIAL = list("bl-social", "Social", ["example.com"]);
const EMPTY = list("bl-empty", "Empty", []);

const block = (id: string, over: Partial<ScheduleEvent> = {}): ScheduleEvent => ({
  id,
  title: "Deep work",
  bl: "bl-social",
  hard: false,
  day: 1,
  start: hm(9),
  end: hm(10),
  enabled: true,
  overrides: [],
  ...over,
});

type Stores = Awaited<ReturnType<typeof mount>>;

// Columns 100 px wide after a 72-px gutter, their tops 100 px down the window, the calendar 600 px
// tall: jsdom lays nothing out, so the screen reads these boxes.
function layOut() {
  const box = (x: number, y: number, width: number, height: number) => ({ x, y, left: x, top: y, width, height, right: x + width, bottom: y + height, toJSON: () => ({}) });
  vi.spyOn(Element.prototype, "getBoundingClientRect").mockImplementation(function (this: Element) {
    const id = this.getAttribute("data-testid") ?? "";
    const column = /^schedule-column-(\d)$/.exec(id);
    if (column) return box(72 + Number(column[1]) * 100, 100, 100, 1728) as DOMRect;
    if (id === "schedule-calendar" || this.classList.contains("kl-cal")) return box(0, 54, 772, 600) as DOMRect;
    return box(0, 0, 0, 0) as DOMRect;
  });
}

async function mount(events: ScheduleEvent[], lists: Blocklist[] = [SOCIAL], active = true) {
  await insideProgram(new FakeNative());
  localStorage.setItem("kelvane.tuto.schedules.v1", "1");
  const { useSchedules } = await import("../../../src/stores/schedules");
  const { useBlocklists } = await import("../../../src/stores/blocklists");
  const { useFocusSession } = await import("../../../src/stores/focusSession");
  useBlocklists.setState({ lists });
  useSchedules.setState({ events, active });
  const { SchedulesPage } = await import("../../../src/screens/schedules/SchedulesPage");
  layOut();
  render(<SchedulesPage />);
  await act(async () => {});
  return { useSchedules, useBlocklists, useFocusSession };
}

const events = (s: Stores) => s.useSchedules.getState().events;
const blockNamed = (name: RegExp) => screen.getByRole("button", { name });
const toast = () => screen.queryByTestId("schedule-toast")?.textContent ?? null;
const popover = () => screen.getByRole("dialog");
const selectValue = (label: string) => (within(popover()).getByLabelText(label) as HTMLSelectElement).value;
const column = (day: number) => screen.getByTestId(`schedule-column-${day}`);
const tick = (ms: number) => act(async () => void vi.advanceTimersByTime(ms));

// A press, a travel and a release on `el`, the pointer positions in window pixels.
function drag(el: Element, from: { x: number; y: number }, to: { x: number; y: number }) {
  fireEvent.pointerDown(el, { button: 0, pointerId: 1, clientX: from.x, clientY: from.y });
  fireEvent.pointerMove(window, { pointerId: 1, clientX: to.x, clientY: to.y });
  fireEvent.pointerUp(window, { pointerId: 1, clientX: to.x, clientY: to.y });
}
const colX = (day: number) => 72 + day * 100 + 50;
const rowY = (minute: number) => 100 + px(minute);

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "setTimeout", "clearTimeout", "Date"] });
  vi.setSystemTime(NOW);
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("Schedules grid", () => {
  it("draws the week: today's column, blocks with their list, times and marks, and the morning in view", async () => {
    await mount(
      [
        block("run", { day: WED, start: hm(10), end: hm(11), title: "Now", hard: true }),
        block("paused", { day: 1, enabled: false, title: "Paused one" }),
        block("gone", { day: 2, bl: "bl-gone", title: "Orphan" }),
        block("night", { day: WED, start: hm(22), end: hm(2), title: "Night" }),
        block("short", { day: 4, start: hm(9), end: hm(9, 30), title: "Short" }),
      ],
      [SOCIAL],
    );
    expect(screen.getByRole("group", { current: "date" }).getAttribute("aria-label")).toBe("Wednesday");
    const now = blockNamed(/^Now,/);
    expect(now.textContent).toContain("Social");
    expect(now.textContent).toContain("10:00 - 11:00");
    expect(within(now).getByRole("img", { name: "Hard lock" })).toBeTruthy();
    expect(now.getAttribute("data-ongoing")).toBe("true");
    // A block past midnight is a sliver at its start, never marked ongoing.
    expect(blockNamed(/^Night,/).getAttribute("data-ongoing")).toBeNull();
    expect(blockNamed(/^Night,/).style.height).toBe("14px");
    expect(blockNamed(/^Paused one,/).style.opacity).toBe("0.45");
    expect(blockNamed(/^Orphan,/).textContent).toContain("No blocklist");
    expect(blockNamed(/^Orphan,/).style.border).toContain("dashed");
    // Under 36 px: the title only.
    expect(blockNamed(/^Short,/).textContent).toBe("Short");
    expect(screen.getByTestId("schedule-now-line").style.top).toBe(`${46 + px(hm(10, 30))}px`);
    await tick(60);
    expect(screen.getByTestId("schedule-calendar").scrollTop).toBe(498);
    expect(screen.queryByText("No scheduled focus yet")).toBeNull();
  });

  it("shows the empty state and, with schedules off, the veil", async () => {
    await mount([], [SOCIAL], false);
    expect(screen.getByText("No scheduled focus yet")).toBeTruthy();
    expect(screen.getByText("Drag on the grid to plan your week.")).toBeTruthy();
    expect(screen.getByTestId("schedule-veil")).toBeTruthy();
    expect(screen.getByTestId("schedule-status").textContent).toBe("Paused");
  });
});

describe("drawing and moving blocks", () => {
  it("a drag from 10:07 to 10:20 proposes 10:00-11:00 on that day; Save adds a block titled after its list", async () => {
    const s = await mount([]);
    drag(column(5), { x: colX(5), y: rowY(hm(10, 7)) }, { x: colX(5), y: rowY(hm(10, 20)) });
    expect(within(popover()).getByRole("heading", { level: 2 }).textContent).toBe("New scheduled focus");
    // The focus lands on the first control, the title, so typing goes straight into it.
    expect(document.activeElement).toBe(within(popover()).getByLabelText("Session title"));
    expect([selectValue("Day of week"), selectValue("Start time"), selectValue("End time")]).toEqual(["5", String(hm(10)), String(hm(11))]);
    expect(screen.getByTestId("schedule-ghost").textContent).toBe("Social");
    fireEvent.click(within(popover()).getByRole("button", { name: "Save" }));
    expect(events(s)).toEqual([expect.objectContaining({ title: "Social", bl: "bl-social", hard: false, day: 5, start: hm(10), end: hm(11), enabled: true })]);
    expect(events(s)[0].id).toMatch(/^e[0-9a-f-]{36}$/);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("refuses in words a block whose week of windows the helper's file could not hold, keeping the schedule", async () => {
    const huge = list("bl-huge", "Everything", Array.from({ length: 6_000 }, (_, i) => `s${i}.${"x".repeat(60)}.test`));
    const s = await mount([block("m", { bl: "bl-huge", day: 1 }), block("t", { bl: "bl-huge", day: 2 })], [huge]);
    drag(column(5), { x: colX(5), y: rowY(hm(10, 7)) }, { x: colX(5), y: rowY(hm(10, 20)) });
    fireEvent.click(within(popover()).getByRole("button", { name: "Save" }));
    expect(toast()).toMatch(/^The scheduled blocks of the coming week are too large: 18000 sites and apps in all, at most about \d+\. Remove some and try again\.$/);
    expect(events(s).map((e) => e.id)).toEqual(["m", "t"]);
    expect(screen.getByRole("dialog")).toBeTruthy();
  });

  it("a press without travel draws nothing; without a list that blocks something a drag warns", async () => {
    await mount([], [EMPTY]);
    fireEvent.pointerDown(column(2), { button: 0, pointerId: 1, clientX: colX(2), clientY: rowY(hm(9)) });
    fireEvent.pointerMove(window, { pointerId: 1, clientX: colX(2) + 2, clientY: rowY(hm(9)) + 2 });
    fireEvent.pointerUp(window, { pointerId: 1, clientX: colX(2) + 2, clientY: rowY(hm(9)) + 2 });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(toast()).toBeNull();
    drag(column(2), { x: colX(2), y: rowY(hm(9)) }, { x: colX(2), y: rowY(hm(11)) });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(toast()).toBe("Create a blocklist first — a schedule blocks whatever the blocklist you pick contains.");
    await tick(2_799);
    expect(toast()).not.toBeNull();
    await tick(1);
    expect(toast()).toBeNull();
  });

  it("moving a block writes its new day and time at once; a click opens its editor", async () => {
    const s = await mount([block("a", { day: 1, start: hm(9), end: hm(11) })]);
    drag(blockNamed(/^Deep work,/), { x: colX(1), y: rowY(hm(10)) }, { x: colX(1) + 210, y: rowY(hm(10)) + 2000 });
    expect(events(s)[0]).toMatchObject({ id: "a", day: 3, start: hm(22), end: 1440 });
    expect(screen.queryByRole("dialog")).toBeNull();
    fireEvent.pointerDown(blockNamed(/^Deep work,/), { button: 0, pointerId: 1, clientX: colX(3), clientY: rowY(hm(23)) });
    fireEvent.pointerUp(window, { pointerId: 1, clientX: colX(3), clientY: rowY(hm(23)) });
    expect(within(popover()).getByRole("heading", { level: 2 }).textContent).toBe("Edit scheduled focus");
    expect((within(popover()).getByLabelText("Session title") as HTMLInputElement).value).toBe("Deep work");
  });

  it("the bottom edge resizes; clicking the grid while a popover is open only closes it", async () => {
    const s = await mount([block("a", { day: 1, start: hm(9), end: hm(10) })]);
    const bottom = blockNamed(/^Deep work,/).querySelector('[data-grab="bottom"]')!;
    drag(bottom, { x: colX(1), y: rowY(hm(10)) }, { x: colX(1), y: rowY(hm(11, 30)) });
    expect(events(s)[0]).toMatchObject({ start: hm(9), end: hm(11, 30) });
    fireEvent.click(screen.getByRole("button", { name: "New" }));
    expect(screen.getByRole("dialog")).toBeTruthy();
    drag(column(4), { x: colX(4), y: rowY(hm(14)) }, { x: colX(4), y: rowY(hm(16)) });
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("a block ending at 23:59 shows that end in its editor and keeps it on Save", async () => {
    const s = await mount([block("a", { day: 1, start: hm(20), end: hm(23, 59) })]);
    fireEvent.pointerDown(blockNamed(/^Deep work,/), { button: 0, pointerId: 1, clientX: colX(1), clientY: rowY(hm(21)) });
    fireEvent.pointerUp(window, { pointerId: 1, clientX: colX(1), clientY: rowY(hm(21)) });
    const end = within(popover()).getByLabelText("End time") as HTMLSelectElement;
    expect([end.value, end.selectedOptions[0].textContent]).toEqual([String(hm(23, 59)), "23:59"]);
    fireEvent.click(within(popover()).getByRole("button", { name: "Save" }));
    expect(events(s)[0]).toMatchObject({ start: hm(20), end: hm(23, 59) });
  });

  it("'New' proposes today 09:00-10:30; the selects push the other time; Cancel discards", async () => {
    const s = await mount([]);
    fireEvent.click(screen.getByRole("button", { name: "New" }));
    expect([selectValue("Day of week"), selectValue("Start time"), selectValue("End time")]).toEqual([String(WED), String(hm(9)), String(hm(10, 30))]);
    fireEvent.change(within(popover()).getByLabelText("Start time"), { target: { value: String(hm(11)) } });
    expect(selectValue("End time")).toBe(String(hm(12)));
    fireEvent.change(within(popover()).getByLabelText("End time"), { target: { value: String(hm(10)) } });
    expect(selectValue("Start time")).toBe(String(hm(9)));
    fireEvent.click(within(popover()).getByRole("button", { name: "Cancel" }));
    expect(events(s)).toEqual([]);
  });
});

describe("adding a block list from the popover", () => {
  it("the editor's new list is stored and chosen, and Escape there closes the editor only", async () => {
    const s = await mount([]);
    fireEvent.click(screen.getByRole("button", { name: "New" }));
    fireEvent.click(within(popover()).getByRole("button", { name: "+ Add blocklist" }));
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.queryByRole("dialog", { name: "New blocklist" })).toBeNull();
    expect(screen.getByRole("dialog", { name: "New scheduled focus" })).toBeTruthy();
    fireEvent.click(within(popover()).getByRole("button", { name: "+ Add blocklist" }));
    const editor = screen.getByRole("dialog", { name: "New blocklist" });
    const enter = (el: Element) => fireEvent.keyDown(el, { key: "Enter" });
    fireEvent.change(within(editor).getByRole("textbox", { name: "Blocklist name" }), { target: { value: "Reading" } });
    enter(within(editor).getByRole("textbox", { name: "Blocklist name" }));
    await act(async () => {});
    enter(within(editor).getByRole("textbox", { name: "Search apps" }));
    await act(async () => {});
    const domain = within(editor).getByRole("textbox", { name: "Add website by domain" });
    fireEvent.change(domain, { target: { value: "news.example.com" } });
    enter(domain);
    enter(domain);
    await act(async () => {});
    expect(screen.queryByRole("dialog", { name: "New blocklist" })).toBeNull();
    const added = s.useBlocklists.getState().lists[1];
    expect(added).toMatchObject({ name: "Reading", domains: ["news.example.com"] });
    const form = screen.getByRole("dialog", { name: "New scheduled focus" });
    expect(within(form).getByRole("button", { name: /^Reading/ }).getAttribute("aria-pressed")).toBe("true");
    fireEvent.click(within(form).getByRole("button", { name: "Save" }));
    expect(events(s)).toEqual([expect.objectContaining({ title: "Reading", bl: added.id })]);
  });
});

describe("a block running now", () => {
  const RUNNING = block("r", { day: WED, start: hm(10), end: hm(11), title: "Focus now", overrides: [{ skipOccKey: "20260107", until: NOW - 1 }] });

  it("cannot be moved; its editor turns into the running form; a soft one skips today and undo puts it back", async () => {
    const s = await mount([block("r", { ...RUNNING, start: hm(10, 45) })]);
    fireEvent.keyDown(blockNamed(/^Focus now,/), { key: "Enter" });
    expect(within(popover()).getByRole("heading", { level: 2 }).textContent).toBe("Edit scheduled focus");
    // The block starts while its editor is open.
    s.useSchedules.getState().setEvents([RUNNING]);
    await tick(1_000);
    expect(within(popover()).getByText("Running now")).toBeTruthy();
    expect(within(popover()).queryByRole("button", { name: "Save" })).toBeNull();
    fireEvent.click(within(popover()).getByRole("button", { name: "Skip this occurrence" }));
    const until = new Date(2026, 0, 14, 11).getTime();
    expect(events(s)[0].overrides).toEqual([{ skipOccKey: "20260114", until }]);
    expect(screen.getByTestId("schedule-undo").textContent).toContain("Focus now skipped for today");
    fireEvent.click(screen.getByRole("button", { name: "Undo" }));
    expect(events(s)[0].overrides).toEqual([]);
    expect(screen.queryByTestId("schedule-undo")).toBeNull();
  });

  it("a press only selects it and warns", async () => {
    const s = await mount([RUNNING]);
    drag(blockNamed(/^Focus now,/), { x: colX(WED), y: rowY(hm(10, 30)) }, { x: colX(WED), y: rowY(hm(13)) });
    expect(toast()).toBe("This schedule is running now — you can't move or resize it.");
    expect(events(s)[0]).toEqual(RUNNING);
    expect(blockNamed(/^Focus now,/).getAttribute("aria-pressed")).toBe("true");
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("a hard one offers no skip", async () => {
    await mount([{ ...RUNNING, hard: true }]);
    fireEvent.keyDown(blockNamed(/^Focus now,/), { key: "Enter" });
    expect(within(popover()).getByText(/It can't be edited, deleted or skipped/)).toBeTruthy();
    expect(within(popover()).queryByRole("button", { name: "Skip this occurrence" })).toBeNull();
  });
});

describe("delete, copy, paste and undo", () => {
  it("undo after a delete restores the block with its id and skips and keeps a later move; the toast goes after 6 s", async () => {
    const skips = [{ skipOccKey: "20260119", until: NOW + 7 * 86_400_000 }];
    const s = await mount([block("a", { title: "Keep" }), block("b", { day: 2, overrides: skips, title: "Gone" }), block("c", { day: 4, title: "Other" })]);
    fireEvent.keyDown(blockNamed(/^Gone,/), { key: "Enter" });
    fireEvent.click(within(popover()).getByRole("button", { name: "Delete" }));
    expect(events(s).map((e) => e.id)).toEqual(["a", "c"]);
    expect(screen.getByTestId("schedule-undo").textContent).toContain("Gone removed");
    drag(blockNamed(/^Other,/), { x: colX(4), y: rowY(hm(9, 30)) }, { x: colX(4), y: rowY(hm(12, 30)) });
    fireEvent.click(screen.getByRole("button", { name: "Undo" }));
    expect(events(s)).toEqual([block("a", { title: "Keep" }), block("b", { day: 2, overrides: skips, title: "Gone" }), block("c", { day: 4, title: "Other", start: hm(12), end: hm(13) })]);

    fireEvent.keyDown(blockNamed(/^Keep,/), { key: "Enter" });
    fireEvent.click(within(popover()).getByRole("button", { name: "Delete" }));
    await tick(5_999);
    expect(screen.queryByTestId("schedule-undo")).not.toBeNull();
    await tick(1);
    expect(screen.queryByTestId("schedule-undo")).toBeNull();
  });

  it("Ctrl+C copies the selected block and Ctrl+V pastes it into the hovered day's first free slot", async () => {
    const s = await mount([block("a", { day: 4, title: "" }), block("m1", { day: 1, title: "Busy" }), block("m2", { day: 1, start: hm(10), end: hm(11), title: "Busy" })]);
    fireEvent.keyDown(window, { key: "c", ctrlKey: true });
    expect(toast()).toBe("Pick a session first — click the block you want to copy.");
    fireEvent.pointerDown(blockNamed(/^Session,/), { button: 0, pointerId: 1, clientX: colX(4), clientY: rowY(hm(9, 30)) });
    fireEvent.pointerUp(window, { pointerId: 1, clientX: colX(4), clientY: rowY(hm(9, 30)) });
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    fireEvent.keyDown(window, { key: "c", ctrlKey: true });
    expect(toast()).toBe("Session copied — press ⌘V over another day");
    fireEvent.mouseEnter(column(1));
    fireEvent.keyDown(window, { key: "v", metaKey: true });
    const pasted = events(s)[3];
    expect(pasted).toMatchObject({ day: 1, start: hm(11), end: hm(12), title: "", bl: "bl-social", hard: false, enabled: true });
    expect(screen.getByTestId("schedule-undo").textContent).toContain("Session pasted to Monday 11:00");
    fireEvent.click(screen.getByRole("button", { name: "Undo" }));
    expect(events(s).map((e) => e.id)).toEqual(["a", "m1", "m2"]);
  });

  it("keys typed in a text field stay there, and a hard copy is not pasted across now", async () => {
    const s = await mount([block("h", { day: WED, start: hm(12), end: hm(13), hard: true, title: "Hard" })]);
    fireEvent.keyDown(blockNamed(/^Hard,/), { key: "Enter" });
    fireEvent.keyDown(window, { key: "c", ctrlKey: true });
    expect(toast()).toBe("Hard copied — press ⌘V over another day");
    fireEvent.click(within(popover()).getByRole("button", { name: "Cancel" }));
    // Over today the first free slot from 12:00 is 13:00-14:00, which has not started: accepted.
    fireEvent.mouseEnter(column(WED));
    fireEvent.keyDown(window, { key: "v", ctrlKey: true });
    expect(events(s)).toHaveLength(2);
    // At 14:10 the next free slot, 14:00-15:00, holds the current minute.
    vi.setSystemTime(new Date(2026, 0, 14, 14, 10).getTime());
    fireEvent.keyDown(window, { key: "v", ctrlKey: true });
    expect(toast()).toBe("That would start a hard lock immediately — paste it somewhere that hasn’t started.");
    expect(events(s)).toHaveLength(2);
    fireEvent.click(screen.getByRole("button", { name: "New" }));
    const title = within(popover()).getByLabelText("Session title");
    title.focus();
    fireEvent.keyDown(title, { key: "v", ctrlKey: true });
    expect(events(s)).toHaveLength(2);
  });
});

describe("the schedules switch", () => {
  it("refuses to pause while a manual session runs, and can always be switched back on", async () => {
    const s = await mount([]);
    s.useFocusSession.setState({
      active: { id: "s-1", startedAt: NOW - 60_000, endsAtMs: NOW + 3_600_000, config: { name: "Deep", domains: ["example.com"], bundleIds: [], apps: [] } } as never,
    });
    await tick(1_000);
    const sw = screen.getByRole("switch", { name: "Schedule active" });
    expect(sw.getAttribute("title")).toBe("Can't pause schedules while a focus is running");
    fireEvent.click(sw);
    expect(toast()).toBe("Can't pause schedules while a focus is running — it ends on its own.");
    expect(s.useSchedules.getState().active).toBe(true);
    s.useSchedules.setState({ active: false });
    await tick(1_000);
    fireEvent.keyDown(screen.getByRole("switch", { name: "Schedule active" }), { key: " " });
    expect(s.useSchedules.getState().active).toBe(true);
    s.useFocusSession.setState({ active: null });
    await tick(1_000);
    fireEvent.keyDown(screen.getByRole("switch", { name: "Schedule active" }), { key: "Enter" });
    expect(s.useSchedules.getState().active).toBe(false);
    expect(screen.getByTestId("schedule-status").textContent).toBe("Paused");
  });
});

describe("daylight-saving days", () => {
  it.each([
    ["the spring change", new Date(2026, 2, 29, 3, 30), hm(3), hm(4)],
    ["the autumn change, second pass of 02:30", new Date(Date.UTC(2026, 9, 25, 1, 30)), hm(2), hm(3)],
  ])("on %s a block runs at its local times and the now line follows the wall clock", async (_name, at, start, end) => {
    vi.setSystemTime(at.getTime());
    await mount([block("d", { day: 0, start, end, title: "Sunday" })]);
    const local = at.getHours() * 60 + at.getMinutes();
    expect(local).toBe(start + 30);
    expect(screen.getByTestId("schedule-now-line").style.top).toBe(`${46 + px(local)}px`);
    expect(blockNamed(/^Sunday,/).getAttribute("data-ongoing")).toBe("true");
    expect(blockNamed(/^Sunday,/).style.top).toBe(`${px(start) + 1}px`);
    drag(blockNamed(/^Sunday,/), { x: colX(0), y: rowY(start + 30) }, { x: colX(0), y: rowY(start + 120) });
    expect(toast()).toBe("This schedule is running now — you can't move or resize it.");
  });
});
