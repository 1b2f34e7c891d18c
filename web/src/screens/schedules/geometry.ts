// The week grid's arithmetic: minutes to pixels and back, what a drag on the grid or on a block
// makes of the times, where a pasted copy lands and where the block popover opens. Plain functions
// of their inputs, so the screen only gathers pointer positions and applies the results.
import { minutesToClock, pixelsToMinutes, snapToQuarterHour } from "../../model/format";

export const HOUR_PX = 72;
export const DAY_MINUTES = 1440;
export const DAY_PX = (DAY_MINUTES / 60) * HOUR_PX;
export const HEADER_PX = 46;
export const GUTTER_PX = 72;
export const MIN_COLUMN_PX = 90;
export const SNAP_MINUTES = 15;
export const DRAG_THRESHOLD_PX = 4;
export const AUTO_SCROLL_ZONE_PX = 36;
export const AUTO_SCROLL_MAX_PX = 14;
export const INITIAL_SCROLL_PX = 498;
export const POPOVER_WIDTH_PX = 316;
// The width the placement makes room for on the right of a column.
export const POPOVER_FIT_PX = 320;
export const MIN_BLOCK_PX = 14;
export const COMPACT_BELOW_PX = 46;
export const LIST_NAME_FROM_PX = 52;
export const TIMES_FROM_PX = 36;
// A drawn block shorter than this grows to an hour when it is let go.
export const SHORT_BLOCK_MINUTES = 30;

export const minuteToPx = (minute: number): number => (minute / 60) * HOUR_PX;
// A pixel offset in the day column, snapped to a quarter hour within the day.
export const pxToMinute = (px: number): number => pixelsToMinutes(px);
export const formatTime = (minute: number): string => minutesToClock(minute);
export const formatRange = (start: number, end: number): string => `${formatTime(start)} - ${formatTime(end)}`;

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

export interface Span {
  start: number;
  end: number;
}

export interface BlockBox {
  top: number;
  height: number;
  compact: boolean;
  showList: boolean;
  showTime: boolean;
}

// A block that runs past midnight (end not after start) is drawn at its start with the smallest
// height: the grid shows one day per column and never spills into the next.
export function blockBox({ start, end }: Span): BlockBox {
  const height = Math.max(MIN_BLOCK_PX, minuteToPx(end - start) - 2);
  return {
    top: minuteToPx(start) + 1,
    height,
    compact: height < COMPACT_BELOW_PX,
    showList: height >= LIST_NAME_FROM_PX,
    showTime: height >= TIMES_FROM_PX,
  };
}

// Whether a pointer has travelled far enough for a press to become a drag; `scrolled` is how far the
// calendar scrolled since the press, which moves the pointer over the grid just as much.
export function pastThreshold(dx: number, dy: number, scrolled = 0): boolean {
  return Math.abs(dx) + Math.abs(dy + scrolled) > DRAG_THRESHOLD_PX;
}

// ---- drawing a new block ----

export function createAnchor(px: number): number {
  return Math.min(DAY_MINUTES - SNAP_MINUTES, pxToMinute(px));
}

// The span a create drag shows: from the earlier to the later of the anchor and the pointer, at
// least a quarter hour.
export function createSpan(anchor: number, pointerMinute: number): Span {
  const start = Math.min(anchor, pointerMinute);
  const end = Math.max(anchor, pointerMinute);
  return { start, end: Math.min(DAY_MINUTES, Math.max(end, start + SNAP_MINUTES)) };
}

// What a released create drag proposes: a block under half an hour becomes an hour.
export function createdSpan(span: Span): Span {
  if (span.end - span.start >= SHORT_BLOCK_MINUTES) return span;
  return { start: span.start, end: Math.min(DAY_MINUTES, span.start + 60) };
}

// ---- moving and resizing ----

export interface Placement extends Span {
  day: number;
}

// Minutes for a vertical travel in pixels (not snapped).
export const travelMinutes = (dy: number): number => (dy / HOUR_PX) * 60;

// A block keeps its length; a block that runs past midnight keeps running past it.
export function moveBlock(block: Placement, dx: number, dy: number, columnWidth: number): Placement {
  const overnight = block.end <= block.start;
  const length = overnight ? block.end + DAY_MINUTES - block.start : block.end - block.start;
  const latest = overnight ? DAY_MINUTES - SNAP_MINUTES : DAY_MINUTES - length;
  const start = clamp(block.start + snapToQuarterHour(travelMinutes(dy)), 0, latest);
  const end = start + length > DAY_MINUTES ? start + length - DAY_MINUTES : start + length;
  const shift = columnWidth > 0 ? Math.round(dx / columnWidth) : 0;
  return { day: clamp(block.day + shift, 0, 6), start, end };
}

// Resizing either edge of a block that runs past midnight keeps only its part on its own day.
export function resizeTop(block: Span, dy: number): Span {
  const end = block.end <= block.start ? DAY_MINUTES : block.end;
  return { start: clamp(snapToQuarterHour(block.start + travelMinutes(dy)), 0, end - SNAP_MINUTES), end };
}

export function resizeBottom(block: Span, dy: number): Span {
  // An overnight block is drawn as a sliver at its start, so its bottom edge is grabbed there.
  const from = block.end <= block.start ? block.start : block.end;
  return { start: block.start, end: clamp(snapToQuarterHour(from + travelMinutes(dy)), block.start + SNAP_MINUTES, DAY_MINUTES) };
}

// ---- auto-scroll ----

// Pixels to scroll in one animation frame for a pointer at `y` (negative: up), 0 outside the zones.
// `top` is the lower edge of the header row, `bottom` the lower edge of the calendar.
export function autoScrollStep(y: number, top: number, bottom: number): number {
  const speed = (depth: number) => Math.max(1, Math.round((Math.min(depth, AUTO_SCROLL_ZONE_PX) / AUTO_SCROLL_ZONE_PX) * AUTO_SCROLL_MAX_PX));
  if (y < top + AUTO_SCROLL_ZONE_PX) return -speed(top + AUTO_SCROLL_ZONE_PX - y);
  if (y > bottom - AUTO_SCROLL_ZONE_PX) return speed(y - (bottom - AUTO_SCROLL_ZONE_PX));
  return 0;
}

// ---- paste ----

// The part of its own day a block occupies.
function daySpan(block: Span): Span {
  return block.end <= block.start ? { start: block.start, end: DAY_MINUTES } : block;
}

const overlaps = (a: Span, b: Span) => a.start < b.end && a.end > b.start;

// Where a copy of `copied` lands on a day holding `dayBlocks`: the first free slot stepping by its
// length from its own start, else its own start. The end runs past midnight when the copy does.
export function pasteSlot(copied: Span, dayBlocks: readonly Span[]): Span {
  const overnight = copied.end <= copied.start;
  const length = overnight ? copied.end + DAY_MINUTES - copied.start : copied.end - copied.start;
  const taken = dayBlocks.map(daySpan);
  let start = copied.start;
  if (!overnight) {
    for (let s = copied.start; s + length <= DAY_MINUTES; s += length) {
      if (!taken.some((b) => overlaps(b, { start: s, end: s + length }))) {
        start = s;
        break;
      }
    }
  }
  const end = start + length > DAY_MINUTES ? start + length - DAY_MINUTES : start + length;
  return { start, end };
}

// Whether a span of today holds the minute `nowMinute`.
export function spanHoldsMinute(span: Span, nowMinute: number): boolean {
  if (span.end <= span.start) return nowMinute >= span.start;
  return span.start <= nowMinute && nowMinute < span.end;
}

// ---- the popover's times ----

export function withStart(start: number, end: number): Span {
  return start >= end ? { start, end: Math.min(DAY_MINUTES, start + 60) } : { start, end };
}

export function withEnd(start: number, end: number): Span {
  return end <= start ? { start: Math.max(0, end - 60), end } : { start, end };
}

// ---- popover placement ----

export interface PopoverAnchor {
  // The calendar card's size.
  cardWidth: number;
  cardHeight: number;
  // The block's column, from the card's left edge.
  columnLeft: number;
  columnWidth: number;
  startMinute: number;
  scrollTop: number;
}

export interface PopoverPlace {
  x: number;
  y: number;
  maxHeight: number;
}

export function placePopover(a: PopoverAnchor): PopoverPlace {
  const maxHeight = clamp(a.cardHeight - 20, 160, 560);
  const right = a.columnLeft + a.columnWidth + 12;
  const x = right + POPOVER_FIT_PX <= a.cardWidth ? right : a.columnLeft - 12 - POPOVER_FIT_PX;
  const y = HEADER_PX + minuteToPx(a.startMinute) - a.scrollTop - 8;
  return {
    x: clamp(x, 10, Math.max(10, a.cardWidth - POPOVER_WIDTH_PX - 10)),
    y: clamp(y, 10, Math.max(10, a.cardHeight - maxHeight - 10)),
    maxHeight,
  };
}
