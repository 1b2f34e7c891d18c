import { describe, expect, it } from "vitest";
import {
  autoScrollStep,
  blockBox,
  createAnchor,
  createdSpan,
  createSpan,
  minuteToPx,
  moveBlock,
  pastThreshold,
  pasteSlot,
  placePopover,
  pxToMinute,
  resizeBottom,
  resizeTop,
  withEnd,
  withStart,
} from "../../../src/screens/schedules/geometry";

const hm = (h: number, m = 0) => h * 60 + m;
const px = (h: number, m = 0) => minuteToPx(hm(h, m));

describe("schedule grid geometry", () => {
  it("maps 72 px to the hour and snaps pixels to the nearest quarter hour within the day", () => {
    expect(minuteToPx(hm(10))).toBe(720);
    expect(minuteToPx(1440)).toBe(1728);
    for (const [y, minute] of [
      [px(10, 7), hm(10)],
      [px(10, 8), hm(10, 15)],
      [-30, 0],
      [2000, 1440],
    ] as const) {
      expect(pxToMinute(y)).toBe(minute);
    }
  });

  it.each([
    // drag from, drag to, proposed start and end
    ["10:07 down to 10:20 grows to an hour", px(10, 7), px(10, 20), hm(10), hm(11)],
    ["a press at the very bottom", 1728, 1728, hm(23, 45), 1440],
    ["upward from 14:00 to 12:30", px(14), px(12, 30), hm(12, 30), hm(14)],
    ["a long drag keeps its length", px(8), px(11, 10), hm(8), hm(11, 15)],
  ])("create: %s", (_name, from, to, start, end) => {
    const anchor = createAnchor(from);
    expect(createdSpan(createSpan(anchor, pxToMinute(to)))).toEqual({ start, end });
  });

  it("the create preview is at least a quarter hour and never past midnight", () => {
    expect(createSpan(hm(9), hm(9))).toEqual({ start: hm(9), end: hm(9, 15) });
    expect(createSpan(hm(23, 45), 1440)).toEqual({ start: hm(23, 45), end: 1440 });
  });

  it("counts a drag only past 4 px of travel, scrolling included", () => {
    expect(pastThreshold(2, 2)).toBe(false);
    expect(pastThreshold(3, 2)).toBe(true);
    expect(pastThreshold(0, -2, 10)).toBe(true);
    expect(pastThreshold(0, 10, -10)).toBe(false);
  });

  it.each([
    ["a 2-hour block pulled to the bottom stops at 22:00-24:00", { day: 2, start: hm(14), end: hm(16) }, 0, 2000, { day: 2, start: hm(22), end: 1440 }],
    ["pulled above the top stops at 00:00", { day: 2, start: hm(1), end: hm(2) }, 0, -500, { day: 2, start: 0, end: hm(1) }],
    ["sideways past Saturday stays on Saturday", { day: 5, start: hm(9), end: hm(10) }, 400, 0, { day: 6, start: hm(9), end: hm(10) }],
    ["sideways before Sunday stays on Sunday", { day: 1, start: hm(9), end: hm(10) }, -450, 0, { day: 0, start: hm(9), end: hm(10) }],
    ["half a column rounds to the next day, 20 minutes to a quarter", { day: 3, start: hm(9), end: hm(10) }, 60, 24, { day: 4, start: hm(9, 15), end: hm(10, 15) }],
    ["a block past midnight keeps its length", { day: 1, start: hm(22), end: hm(2) }, 0, 72, { day: 1, start: hm(23), end: hm(3) }],
  ])("move: %s", (_name, block, dx, dy, placed) => {
    expect(moveBlock(block, dx, dy, 100)).toEqual(placed);
  });

  it.each([
    ["top edge down stops 15 minutes before the end", "top", { start: hm(9), end: hm(10) }, 500, { start: hm(9, 45), end: hm(10) }],
    ["top edge up stops at 00:00", "top", { start: hm(1), end: hm(2) }, -500, { start: 0, end: hm(2) }],
    ["top edge snaps start + travel", "top", { start: hm(9), end: hm(12) }, -90, { start: hm(7, 45), end: hm(12) }],
    ["bottom edge up stops 15 minutes after the start", "bottom", { start: hm(9), end: hm(10) }, -500, { start: hm(9), end: hm(9, 15) }],
    ["bottom edge down stops at 24:00", "bottom", { start: hm(22), end: hm(23) }, 500, { start: hm(22), end: 1440 }],
    ["top edge of a block past midnight keeps its own day", "top", { start: hm(22), end: hm(2) }, -72, { start: hm(21), end: 1440 }],
    ["bottom edge of a block past midnight from its start", "bottom", { start: hm(22), end: hm(2) }, 72, { start: hm(22), end: hm(23) }],
  ])("resize: %s", (_name, edge, block, dy, span) => {
    expect(edge === "top" ? resizeTop(block, dy) : resizeBottom(block, dy)).toEqual(span);
  });

  it("draws blocks one pixel in, at least 14 px tall, compact below 46 px, with list name and times by height", () => {
    expect(blockBox({ start: hm(9), end: hm(10) })).toEqual({ top: 649, height: 70, compact: false, showList: true, showTime: true });
    expect(blockBox({ start: hm(9), end: hm(9, 30) })).toMatchObject({ height: 34, compact: true, showList: false, showTime: false });
    expect(blockBox({ start: hm(9), end: hm(9, 45) })).toMatchObject({ height: 52, compact: false, showList: true, showTime: true });
    // Past midnight: a sliver at its start.
    expect(blockBox({ start: hm(22), end: hm(2) })).toMatchObject({ top: 1585, height: 14, compact: true });
  });

  it("auto-scrolls up to 14 px per frame near the top and bottom edges, at least 1 inside a zone", () => {
    const top = 100;
    const bottom = 800;
    expect(autoScrollStep(400, top, bottom)).toBe(0);
    expect(autoScrollStep(top + 36, top, bottom)).toBe(0);
    expect(autoScrollStep(top + 35, top, bottom)).toBe(-1);
    expect(autoScrollStep(top + 18, top, bottom)).toBe(-7);
    expect(autoScrollStep(top - 50, top, bottom)).toBe(-14);
    expect(autoScrollStep(bottom - 18, top, bottom)).toBe(7);
    expect(autoScrollStep(bottom + 200, top, bottom)).toBe(14);
  });

  it("pastes into the first free slot stepping by the copy's length, else at the copy's own time", () => {
    const day = [
      { start: hm(9), end: hm(10) },
      { start: hm(10), end: hm(11) },
    ];
    expect(pasteSlot({ start: hm(9), end: hm(10) }, day)).toEqual({ start: hm(11), end: hm(12) });
    expect(pasteSlot({ start: hm(9), end: hm(10) }, [])).toEqual({ start: hm(9), end: hm(10) });
    // Touching blocks do not overlap; a block running past midnight takes the rest of its day.
    expect(pasteSlot({ start: hm(20), end: hm(22) }, [{ start: hm(21), end: hm(1) }])).toEqual({ start: hm(20), end: hm(22) });
    expect(pasteSlot({ start: hm(22), end: 1440 }, [{ start: hm(22), end: hm(23) }])).toEqual({ start: hm(22), end: 1440 });
    // A copy running past midnight keeps its time and length.
    expect(pasteSlot({ start: hm(23), end: hm(1) }, [])).toEqual({ start: hm(23), end: hm(1) });
  });

  it("the popover's start and end selects push the other time by an hour", () => {
    expect(withStart(hm(11), hm(10))).toEqual({ start: hm(11), end: hm(12) });
    expect(withStart(hm(23, 30), hm(10))).toEqual({ start: hm(23, 30), end: 1440 });
    expect(withStart(hm(9), hm(10))).toEqual({ start: hm(9), end: hm(10) });
    expect(withEnd(hm(9), hm(9))).toEqual({ start: hm(8), end: hm(9) });
    expect(withEnd(hm(9), hm(0, 15))).toEqual({ start: 0, end: hm(0, 15) });
  });

  it("places the popover beside the block's column, on the left when it would not fit, inside the card", () => {
    const card = { cardWidth: 1200, cardHeight: 1000, columnWidth: 150, scrollTop: 498 };
    expect(placePopover({ ...card, columnLeft: 300, startMinute: hm(9) })).toEqual({ x: 462, y: HEADER(hm(9)) - 498 - 8, maxHeight: 560 });
    expect(placePopover({ ...card, columnLeft: 1000, startMinute: hm(9) }).x).toBe(1000 - 12 - 320);
    // Clamped 10 px inside the card, above and below.
    expect(placePopover({ ...card, columnLeft: 80, startMinute: 0 }).y).toBe(10);
    expect(placePopover({ ...card, columnLeft: 80, startMinute: hm(23) }).y).toBe(1000 - 560 - 10);
    expect(placePopover({ ...card, cardHeight: 150, columnLeft: 80, startMinute: hm(9) }).maxHeight).toBe(160);
    expect(placePopover({ ...card, cardWidth: 400, columnLeft: 120, startMinute: hm(9) }).x).toBe(10);
  });
});

function HEADER(minute: number): number {
  return 46 + minuteToPx(minute);
}
