import { fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { Blocklist, Preset } from "../../../src/model/records";
import { FakeNative } from "../../support/fakeNative";
import { insideProgram } from "../page";

const LIST: Blocklist = {
  id: "full",
  name: "Socials",
  count: "1 site blocked",
  bg: "#dce8f3",
  fg: "#5a7db8",
  color: "blue",
  label: "S",
  apps: [],
  bundleIds: [],
  domains: ["reddit.com"],
  appKeys: [],
};
const EMPTY: Blocklist = { ...LIST, id: "empty", name: "", domains: [], count: "Nothing blocked yet" };
const PRESET: Preset = {
  id: "p1",
  category: "Study",
  title: "Morning study",
  start: "08:00",
  end: "10:30",
  allDay: false,
  tagBg: "#ddefdc",
  tagFg: "#54a078",
};

async function load() {
  await insideProgram(new FakeNative());
  const model = await import("../../../src/screens/home/presets/presetModel");
  const { useBlocklists } = await import("../../../src/stores/blocklists");
  const { useSchedules } = await import("../../../src/stores/schedules");
  const { usePresets } = await import("../../../src/stores/presets");
  useSchedules.setState({ events: [], active: true });
  return { model, useBlocklists, useSchedules, usePresets };
}

describe("preset decisions", () => {
  it("adds one block per day, Monday first, over the preset's minutes", async () => {
    const { model } = await load();
    expect(model.scheduleBlocksFor(PRESET, "full", [3, 0, 1])).toEqual([
      { day: 1, start: 480, end: 630, title: "Morning study", bl: "full", hard: false, enabled: true },
      { day: 3, start: 480, end: 630, title: "Morning study", bl: "full", hard: false, enabled: true },
      { day: 0, start: 480, end: 630, title: "Morning study", bl: "full", hard: false, enabled: true },
    ]);
    expect(model.scheduleBlocksFor({ ...PRESET, allDay: true }, "full", [5])[0]).toMatchObject({ start: 0, end: 1439 });
    expect(model.addedToText(new Set([3, 1]))).toBe("Added to Mon, Wed");
  });

  it("labels the add button by what is missing", async () => {
    const { model } = await load();
    const one = new Set([2]);
    expect(model.addButtonState(null, one)).toEqual({ enabled: false, label: "Pick a blocklist" });
    expect(model.addButtonState(EMPTY, one)).toEqual({ enabled: false, label: "This blocklist is empty" });
    expect(model.addButtonState(LIST, new Set())).toEqual({ enabled: false, label: "Pick a day to schedule" });
    expect(model.addButtonState(LIST, one)).toEqual({ enabled: true, label: "Add to schedule · 1 day" });
    expect(model.addButtonState(LIST, new Set([1, 2, 3])).label).toBe("Add to schedule · 3 days");
  });

  it.each([
    ["09:00", "11:00", false, true, "Runs for 2 hours"],
    ["09:00", "10:30", false, true, "Runs for 1 hour 30 min"],
    ["09:15", "10:00", false, true, "Runs for 45 min"],
    ["11:00", "11:00", false, false, "End time must be after the start time."],
    ["22:00", "01:00", false, false, "End time must be after the start time."],
    ["09:00", "", false, false, "Enter a start and an end time."],
    ["22:00", "01:00", true, true, "Runs for 24 hours"],
  ])("a window %s–%s (all day %s) → %s, %j", async (start, end, allDay, ok, text) => {
    const { model } = await load();
    expect(model.checkWindow(start, end, allDay)).toEqual({ ok, text });
  });

  it("reads four typed digits as hours and minutes, the colon put in as they are typed", async () => {
    const { model } = await load();
    // [typed, shown, the time while typing, the time once the field is left]
    const cases: Array<[string, string, string | null, string | null]> = [
      ["1", "1", null, "01:00"],
      ["19", "19", null, "19:00"],
      ["192", "19:2", null, "19:02"],
      ["1926", "19:26", "19:26", "19:26"],
      ["19261", "19:26", "19:26", "19:26"],
      ["19:26", "19:26", "19:26", "19:26"],
      ["9:30", "9:30", "09:30", "09:30"],
      ["9:", "9:", null, "09:00"],
      ["0000", "00:00", "00:00", "00:00"],
      ["2359", "23:59", "23:59", "23:59"],
      ["2400", "24:00", null, null],
      ["1960", "19:60", null, null],
      ["ab1c9d26", "19:26", "19:26", "19:26"],
      ["", "", null, null],
      [":30", ":30", null, null],
    ];
    for (const [typed, shown, whole, left] of cases) {
      expect([typed, model.shapeTypedTime(typed)]).toEqual([typed, shown]);
      expect([typed, model.typedTime(typed, false)]).toEqual([typed, whole]);
      expect([typed, model.typedTime(typed, true)]).toEqual([typed, left]);
    }
  });

  it("makes the preset record from the name and category", async () => {
    const { model } = await load();
    expect(model.newPresetRecord({ name: "  Exam crunch ", category: "work", start: "09:00", end: "11:00", allDay: false })).toEqual({
      category: "Work",
      title: "Exam crunch",
      start: "09:00",
      end: "11:00",
      allDay: false,
      tagBg: "#dce8f3",
      tagFg: "#5a7db8",
    });
    expect(model.newPresetRecord({ name: " ", category: "???", start: "09:00", end: "11:00", allDay: true })).toMatchObject({
      category: "Custom",
      title: "Focus session",
    });
  });

  it.each([
    [17, 30, 30],
    [19, 0, 60],
  ])("a 17:00–18:00 preset opened at %i:%i proposes %i minutes", async (h, m, expected) => {
    const { minutesLeftToday } = await import("../../../src/model/presets");
    const now = new Date(2026, 4, 12, h, m).getTime();
    expect(minutesLeftToday({ start: "17:00", end: "18:00", allDay: false }, now)).toBe(expected);
  });
});

async function popover(lists: Blocklist[]) {
  const stores = await load();
  stores.useBlocklists.setState({ lists });
  stores.usePresets.setState({ presets: [PRESET] });
  const { PresetPopover } = await import("../../../src/screens/home/presets/PresetPopover");
  const onClose = vi.fn();
  const onStartNow = vi.fn();
  const onStatus = vi.fn();
  render(<PresetPopover preset={PRESET} onClose={onClose} onStartNow={onStartNow} onStatus={onStatus} />);
  return { ...stores, onClose, onStartNow, onStatus };
}

describe("preset popover", () => {
  it("adds the chosen days to the schedule, Monday first, and says where", async () => {
    const { useSchedules, onClose, onStatus } = await popover([EMPTY, LIST]);
    const dialog = screen.getByRole("dialog", { name: "Morning study" });
    const days = within(dialog).getAllByRole("button", { pressed: false }).map((b) => b.textContent);
    expect(days.slice(-7)).toEqual(["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"]);
    expect(screen.getByRole("button", { name: "Pick a blocklist" })).toHaveProperty("disabled", true);
    fireEvent.click(screen.getByRole("button", { name: "Untitled · empty" }));
    expect(screen.getByRole("button", { name: "This blocklist is empty" })).toHaveProperty("disabled", true);
    fireEvent.click(screen.getByRole("button", { name: "Socials" }));
    expect(screen.getByRole("button", { name: "Pick a day to schedule" })).toHaveProperty("disabled", true);
    fireEvent.click(screen.getByRole("button", { name: "Wed" }));
    fireEvent.click(screen.getByRole("button", { name: "Mon" }));
    fireEvent.click(screen.getByRole("button", { name: "Add to schedule · 2 days" }));
    expect(useSchedules.getState().events.map((e) => [e.day, e.bl, e.start, e.end, e.hard])).toEqual([
      [1, "full", 480, 630, false],
      [3, "full", 480, 630, false],
    ]);
    expect(onStatus).toHaveBeenCalledWith("Added to Mon, Wed");
    expect(onClose).toHaveBeenCalled();
  });

  it("starts now only when some list has targets, leaving the start to the caller", async () => {
    const first = await popover([EMPTY]);
    expect(screen.getByRole("button", { name: "Start now instead" })).toHaveProperty("disabled", true);
    expect(first.onStartNow).not.toHaveBeenCalled();
    first.useBlocklists.setState({ lists: [EMPTY, LIST] });
    const start = await screen.findByRole("button", { name: "Start now instead" });
    await vi.waitFor(() => expect(start).toHaveProperty("disabled", false));
    fireEvent.click(start);
    expect(first.onStartNow).toHaveBeenCalledWith(PRESET);
    expect(first.onClose).toHaveBeenCalled();
  });

  it("deletes the preset only after the confirmation", async () => {
    const { usePresets, onClose } = await popover([]);
    expect(screen.getByText("No blocklists yet — create one from Home first.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Delete session" }));
    expect(screen.getByText("Remove “Morning study” from your Famous sessions? Anything already added to your schedule stays.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(usePresets.getState().presets).toHaveLength(1);
    fireEvent.click(screen.getByRole("button", { name: "Delete session" }));
    fireEvent.click(screen.getByRole("button", { name: "Delete" }));
    expect(usePresets.getState().presets).toEqual([]);
    expect(onClose).toHaveBeenCalled();
  });
});

describe("new preset dialog", () => {
  it("names the session, checks its window and hands the created preset back", async () => {
    const { usePresets } = await load();
    usePresets.setState({ presets: [] });
    const { NewPresetDialog } = await import("../../../src/screens/home/presets/NewPresetDialog");
    const onClose = vi.fn();
    const onCreated = vi.fn();
    const view = render(<NewPresetDialog open onClose={onClose} onCreated={onCreated} />);
    expect(screen.getByText("Step 1 of 2")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Back" })).toHaveProperty("disabled", true);
    expect(screen.getByRole("button", { name: "Continue" })).toHaveProperty("disabled", true);
    expect(within(screen.getByTestId("preset-preview")).getByText("Session name")).toBeTruthy();
    expect(within(screen.getByTestId("preset-preview")).getByText("09:00 – 11:00")).toBeTruthy();
    fireEvent.change(screen.getByRole("textbox", { name: "Session name" }), { target: { value: " Exam crunch " } });
    fireEvent.click(screen.getByRole("button", { name: "Study" }));
    expect(within(screen.getByTestId("preset-preview")).getByText("Exam crunch")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Continue" }));

    expect(screen.getByText("Runs for 2 hours")).toBeTruthy();
    fireEvent.change(screen.getByLabelText("End"), { target: { value: "08:30" } });
    expect(screen.getByRole("alert").textContent).toBe("End time must be after the start time.");
    expect(screen.getByRole("button", { name: "Create session" })).toHaveProperty("disabled", true);
    // Four digits typed into a field are a time at once; a text that is no time goes back.
    const startField = screen.getByLabelText("Start");
    fireEvent.focus(startField);
    fireEvent.change(startField, { target: { value: "0715" } });
    expect(startField).toHaveProperty("value", "07:15");
    expect(screen.getByText("Runs for 1 hour 15 min")).toBeTruthy();
    fireEvent.change(startField, { target: { value: "25" } });
    fireEvent.blur(startField);
    expect(startField).toHaveProperty("value", "07:15");
    fireEvent.click(screen.getByRole("switch", { name: "All day" }));
    expect(screen.getByText("Runs for 24 hours")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Create session" }));

    const stored = usePresets.getState().presets;
    expect(stored).toEqual([
      expect.objectContaining({ category: "Study", title: "Exam crunch", allDay: true, tagBg: "#ddefdc", tagFg: "#54a078" }),
    ]);
    expect(onCreated).toHaveBeenCalledWith(stored[0]);
    expect(onClose).toHaveBeenCalled();

    // Each opening starts over.
    view.rerender(<NewPresetDialog open={false} onClose={onClose} onCreated={onCreated} />);
    view.rerender(<NewPresetDialog open onClose={onClose} onCreated={onCreated} />);
    expect(screen.getByRole("textbox", { name: "Session name" })).toHaveProperty("value", "");
    fireEvent.keyDown(window, { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(2);
  });
});
