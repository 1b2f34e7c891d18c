// What the Schedules screen may do to the week and what it says when it may not: saving a block from
// its popover, skipping today's occurrence, deleting, pasting a copy, and undoing the last skip,
// delete or paste. Plain functions of the blocks, the block lists and the instant; the screen writes
// their results to the schedule store.
import { blocklistHasTargets, blocklistSummary, currentOccurrence, type BlockingOwner } from "../../blocking/owners";
import { WEEKDAY_LONG } from "../../model/constants";
import type { Blocklist, OccurrenceOverride, ScheduleEvent } from "../../model/records";
import { formatTime, pasteSlot, spanHoldsMinute } from "./geometry";

export const SCHEDULE_MESSAGES = {
  createListFirst: "Create a blocklist first — a schedule blocks whatever the blocklist you pick contains.",
  runningNoMove: "This schedule is running now — you can't move or resize it.",
  runningNoEdit: "This schedule is running now — you can't change it. Skip this occurrence instead.",
  runningNoDelete: "This schedule is running now — you can't delete it. Skip this occurrence instead.",
  pickList: "Pick a blocklist for this session.",
  emptyList: "This blocklist is empty — add an app or a site to it before scheduling it.",
  nothingToSkip: "Nothing to skip — this session isn’t running today.",
  hardNoSkip: "This is a hard lock and it’s running — it holds until it ends.",
  pickToCopy: "Pick a session first — click the block you want to copy.",
  copiedListGone: "That blocklist is gone — the copy can’t be pasted.",
  copiedListEmpty: "That blocklist is empty now — add an app or a site to it first.",
  hardPasteNow: "That would start a hard lock immediately — paste it somewhere that hasn’t started.",
  switchRefused: "Can't pause schedules while a focus is running — it ends on its own.",
} as const;

// The fields the popover edits.
export interface BlockForm {
  title: string;
  bl: string;
  hard: boolean;
  day: number;
  start: number;
  end: number;
  enabled: boolean;
}

// A copied block; it lives as long as the screen.
export type Clipboard = Omit<BlockForm, never>;

// How to take back the last skip, delete or paste, and nothing else: edits made since stay.
export type UndoOp =
  | { kind: "delete"; block: ScheduleEvent; index: number }
  | { kind: "paste"; id: string }
  | { kind: "skip"; id: string; override: OccurrenceOverride };

export type Refusal = { warn: string };
export const refused = (r: unknown): r is Refusal => typeof r === "object" && r !== null && "warn" in r;

export const blockLabel = (title: string | undefined): string => title || "Session";

export function isRunningNow(owners: readonly BlockingOwner[], id: string): boolean {
  return owners.some((o) => o.key.startsWith(`sch.${id}.`));
}

// The first block list that blocks something, in store order.
export function firstListWithTargets(lists: readonly Blocklist[]): string | null {
  return lists.find((l) => blocklistHasTargets(l.id, lists))?.id ?? null;
}

// The fields a save writes, or why it may not. `running` is whether the edited block runs now.
export function checkSave(form: BlockForm, running: boolean, lists: readonly Blocklist[]): BlockForm | Refusal {
  if (running) return { warn: SCHEDULE_MESSAGES.runningNoEdit };
  const summary = blocklistSummary(form.bl, lists);
  if (summary.missing) return { warn: lists.length > 0 ? SCHEDULE_MESSAGES.pickList : SCHEDULE_MESSAGES.createListFirst };
  if (!blocklistHasTargets(form.bl, lists)) return { warn: SCHEDULE_MESSAGES.emptyList };
  return { ...form, title: form.title.trim() || summary.name };
}

// An edit keeps the block's id and skipped occurrences.
export function applyEdit(events: readonly ScheduleEvent[], id: string, fields: BlockForm): ScheduleEvent[] {
  return events.map((e) =>
    e.id === id
      ? { ...e, title: fields.title, bl: fields.bl, hard: fields.hard, day: fields.day, start: fields.start, end: fields.end, enabled: fields.enabled }
      : e,
  );
}

export interface Done {
  events: ScheduleEvent[];
  undo: UndoOp;
  label: string;
}

// Skips the occurrence of block `id` running at `now`; skips that have run out are dropped.
export function skipToday(events: readonly ScheduleEvent[], id: string, now: number): Done | Refusal {
  const block = events.find((e) => e.id === id);
  const occ = block ? currentOccurrence(block, now) : null;
  if (!block || !occ) return { warn: SCHEDULE_MESSAGES.nothingToSkip };
  if (block.hard) return { warn: SCHEDULE_MESSAGES.hardNoSkip };
  const override: OccurrenceOverride = { skipOccKey: occ.occKey, until: occ.occEnd };
  const overrides = [...(block.overrides ?? []).filter((o) => o.until > now), override];
  return {
    events: events.map((e) => (e.id === id ? { ...e, overrides } : e)),
    undo: { kind: "skip", id, override },
    label: `${blockLabel(block.title)} skipped for today`,
  };
}

// Null when the block is already gone.
export function deleteBlock(events: readonly ScheduleEvent[], id: string, running: boolean): Done | Refusal | null {
  if (running) return { warn: SCHEDULE_MESSAGES.runningNoDelete };
  const index = events.findIndex((e) => e.id === id);
  if (index < 0) return null;
  const block = events[index];
  return { events: events.filter((e) => e.id !== id), undo: { kind: "delete", block, index }, label: `${blockLabel(block.title)} removed` };
}

export function copyOf(block: ScheduleEvent | BlockForm): Clipboard {
  return { title: block.title, bl: block.bl, hard: block.hard, enabled: block.enabled !== false, day: block.day, start: block.start, end: block.end };
}

export const copiedLabel = (c: Clipboard): string => `${blockLabel(c.title)} copied — press ⌘V over another day`;

export interface Paste {
  block: Omit<ScheduleEvent, "id">;
  // The toast's text once the block is stored.
  label: string;
}

// A copy pasted onto `day`: the first free slot of that day from the copy's own time.
export function pasteOnto(events: readonly ScheduleEvent[], copied: Clipboard, day: number, now: number, lists: readonly Blocklist[]): Paste | Refusal {
  if (blocklistSummary(copied.bl, lists).missing) return { warn: SCHEDULE_MESSAGES.copiedListGone };
  if (!blocklistHasTargets(copied.bl, lists)) return { warn: SCHEDULE_MESSAGES.copiedListEmpty };
  const slot = pasteSlot(
    copied,
    events.filter((e) => e.day === day),
  );
  const d = new Date(now);
  if (copied.hard && d.getDay() === day && spanHoldsMinute(slot, d.getHours() * 60 + d.getMinutes())) {
    return { warn: SCHEDULE_MESSAGES.hardPasteNow };
  }
  return {
    block: { day, start: slot.start, end: slot.end, title: copied.title, bl: copied.bl, hard: copied.hard, enabled: copied.enabled },
    label: `${blockLabel(copied.title)} pasted to ${WEEKDAY_LONG[day]} ${formatTime(slot.start)}`,
  };
}

export function applyUndo(events: readonly ScheduleEvent[], op: UndoOp): ScheduleEvent[] {
  switch (op.kind) {
    case "delete": {
      if (events.some((e) => e.id === op.block.id)) return [...events];
      const at = Math.min(op.index, events.length);
      return [...events.slice(0, at), op.block, ...events.slice(at)];
    }
    case "paste":
      return events.filter((e) => e.id !== op.id);
    case "skip":
      return events.map((e) =>
        e.id === op.id
          ? { ...e, overrides: (e.overrides ?? []).filter((o) => !(o.skipOccKey === op.override.skipOccKey && o.until === op.override.until)) }
          : e,
      );
  }
}
