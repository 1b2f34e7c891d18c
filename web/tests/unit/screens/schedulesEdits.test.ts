import { describe, expect, it } from "vitest";
import type { BlockingOwner } from "../../../src/blocking/owners";
import type { Blocklist, ScheduleEvent } from "../../../src/model/records";
import {
  applyEdit,
  applyUndo,
  checkSave,
  copyOf,
  deleteBlock,
  isRunningNow,
  pasteOnto,
  SCHEDULE_MESSAGES,
  skipToday,
  type BlockForm,
} from "../../../src/screens/schedules/edits";

// Wednesday 14 January 2026, 10:30 in the tests' time zone.
const NOW = new Date(2026, 0, 14, 10, 30).getTime();
const WED = 3;
const hm = (h: number, m = 0) => h * 60 + m;

const list = (id: string, name: string, domains: string[]): Blocklist => ({
  id,
  name,
  count: `${domains.length} sites`,
  bg: "#dce8f3",
  fg: "#5a7db8",
  color: "blue",
  label: name.charAt(0),
  apps: [],
  bundleIds: [],
  domains,
});
const LISTS = [list("bl-empty", "Empty", []), list("bl-social", "Social", ["example.com"])];

const block = (id: string, over: Partial<ScheduleEvent> = {}): ScheduleEvent => ({
  id,
  title: "Deep work",
  bl: "bl-social",
  hard: false,
  day: WED,
  start: hm(10),
  end: hm(11),
  enabled: true,
  overrides: [],
  ...over,
});

const form = (over: Partial<BlockForm> = {}): BlockForm => ({ title: "", bl: "bl-social", hard: false, day: WED, start: hm(9), end: hm(10), enabled: true, ...over });

describe("schedule edits", () => {
  it("a block runs now when the owners hold its schedule occurrence", () => {
    const owner = { key: "sch.e1.20260114" } as BlockingOwner;
    expect(isRunningNow([owner], "e1")).toBe(true);
    expect(isRunningNow([owner], "e")).toBe(false);
    expect(isRunningNow([{ key: "run.e1" } as BlockingOwner], "e1")).toBe(false);
  });

  it.each([
    ["a block running now", form(), true, LISTS, SCHEDULE_MESSAGES.runningNoEdit],
    ["a deleted list", form({ bl: "bl-gone" }), false, LISTS, SCHEDULE_MESSAGES.pickList],
    ["no list at all", form({ bl: "" }), false, [], SCHEDULE_MESSAGES.createListFirst],
    ["a list emptied meanwhile", form({ bl: "bl-empty" }), false, LISTS, SCHEDULE_MESSAGES.emptyList],
  ])("save refuses %s", (_name, f, running, lists, warn) => {
    expect(checkSave(f, running, lists)).toEqual({ warn });
  });

  it("save names an untitled block after its list and an edit keeps the id and skips", () => {
    expect(checkSave(form({ title: "  " }), false, LISTS)).toMatchObject({ title: "Social" });
    expect(checkSave(form({ title: " Study " }), false, LISTS)).toMatchObject({ title: "Study" });
    const skips = [{ skipOccKey: "20260107", until: NOW + 1 }];
    const edited = applyEdit([block("e1", { overrides: skips })], "e1", form({ title: "Study", hard: true, day: 5, enabled: false }));
    expect(edited).toEqual([{ id: "e1", title: "Study", bl: "bl-social", hard: true, day: 5, start: hm(9), end: hm(10), enabled: false, overrides: skips }]);
  });

  it("skips today's soft occurrence until its end, dropping skips that ran out", () => {
    const expired = { skipOccKey: "20260107", until: NOW - 1 };
    const later = { skipOccKey: "20260121", until: NOW + 7 * 86_400_000 };
    const done = skipToday([block("e1", { title: "", overrides: [expired, later] })], "e1", NOW);
    const end = new Date(2026, 0, 14, 11).getTime();
    expect(done).toEqual({
      events: [block("e1", { title: "", overrides: [later, { skipOccKey: "20260114", until: end }] })],
      undo: { kind: "skip", id: "e1", override: { skipOccKey: "20260114", until: end } },
      label: "Session skipped for today",
    });
  });

  it("refuses to skip a hard occurrence or one not running today", () => {
    expect(skipToday([block("e1", { hard: true })], "e1", NOW)).toEqual({ warn: SCHEDULE_MESSAGES.hardNoSkip });
    expect(skipToday([block("e1", { day: 4 })], "e1", NOW)).toEqual({ warn: SCHEDULE_MESSAGES.nothingToSkip });
  });

  it("refuses to delete a block running now", () => {
    expect(deleteBlock([block("e1")], "e1", true)).toEqual({ warn: SCHEDULE_MESSAGES.runningNoDelete });
    expect(deleteBlock([block("e1")], "e9", false)).toBeNull();
  });

  it("pastes a copy at the first free slot of the target day, naming the day and time", () => {
    const events = [block("a", { day: 1, start: hm(9), end: hm(10) }), block("b", { day: 1, start: hm(10), end: hm(11) })];
    const copied = copyOf(block("c", { day: 4, start: hm(9), end: hm(10), title: "" }));
    expect(pasteOnto(events, copied, 1, NOW, LISTS)).toEqual({
      block: { day: 1, start: hm(11), end: hm(12), title: "", bl: "bl-social", hard: false, enabled: true },
      label: "Session pasted to Monday 11:00",
    });
  });

  it.each([
    ["a hard copy across now today is refused", true, WED, { warn: SCHEDULE_MESSAGES.hardPasteNow }],
    ["a soft copy across now today is accepted", false, WED, { block: { day: WED, start: hm(10), end: hm(11) } }],
    ["a hard copy on another day is accepted", true, 4, { block: { day: 4, start: hm(10), end: hm(11) } }],
  ])("paste: %s", (_name, hard, day, outcome) => {
    expect(pasteOnto([], copyOf(block("c", { hard })), day, NOW, LISTS)).toMatchObject(outcome);
  });

  it("refuses to paste a copy whose list is gone or empty", () => {
    expect(pasteOnto([], copyOf(block("c", { bl: "bl-gone" })), 1, NOW, LISTS)).toEqual({ warn: SCHEDULE_MESSAGES.copiedListGone });
    expect(pasteOnto([], copyOf(block("c", { bl: "bl-empty" })), 1, NOW, LISTS)).toEqual({ warn: SCHEDULE_MESSAGES.copiedListEmpty });
  });

  it("undo takes back only its own operation and keeps later edits", () => {
    const skips = [{ skipOccKey: "20260121", until: NOW + 1 }];
    const start = [block("a"), block("b", { overrides: skips }), block("c")];
    const deleted = deleteBlock(start, "b", false);
    if (!deleted || "warn" in deleted) throw new Error("refused");
    expect(deleted.label).toBe("Deep work removed");
    // A move made after the delete stays when the delete is undone.
    const moved = deleted.events.map((e) => (e.id === "c" ? { ...e, day: 6 } : e));
    expect(applyUndo(moved, deleted.undo)).toEqual([block("a"), block("b", { overrides: skips }), block("c", { day: 6 })]);

    const skipped = skipToday(start, "a", NOW);
    if ("warn" in skipped) throw new Error("refused");
    const edited = skipped.events.map((e) => (e.id === "a" ? { ...e, title: "Renamed" } : e));
    expect(applyUndo(edited, skipped.undo)).toEqual([block("a", { title: "Renamed" }), ...start.slice(1)]);

    const pasted = [...start, block("p")];
    expect(applyUndo(pasted, { kind: "paste", id: "p" })).toEqual(start);
  });
});
