// The Schedules screen: the user's typical week as seven day columns of schedule blocks, drawn,
// moved and resized with the pointer, edited in a popover, copied and pasted with the keyboard.
// It only edits the schedule store; the workspace's loop turns the blocks into blocking.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import { scheduleWindowsRefusal } from "../../blocking/fileBounds";
import { blocklistSummaries, blocklistSummary, scheduleWindows, useBlockingOwners } from "../../blocking/projection";
import { WEEKDAY_LONG, WEEKDAY_SHORT } from "../../model/constants";
import { pad } from "../../model/dates";
import type { ScheduleEvent } from "../../model/records";
import { useBlocklists } from "../../stores/blocklists";
import { useSchedules } from "../../stores/schedules";
import { Switch } from "../../ui/Switch";
import { TutorialButton } from "../../ui/tutorial/Tutorial";
import { BlocklistEditor } from "../../ui/blocklist/BlocklistEditor";
import {
  applyEdit,
  applyUndo,
  blockLabel,
  checkSave,
  copiedLabel,
  copyOf,
  deleteBlock,
  firstListWithTargets,
  isRunningNow,
  pasteOnto,
  refused,
  SCHEDULE_MESSAGES,
  skipToday,
  type BlockForm,
  type Clipboard,
  type UndoOp,
} from "./edits";
import {
  autoScrollStep,
  blockBox,
  createAnchor,
  createdSpan,
  createSpan,
  DAY_PX,
  formatRange,
  GUTTER_PX,
  HEADER_PX,
  HOUR_PX,
  INITIAL_SCROLL_PX,
  MIN_COLUMN_PX,
  minuteToPx,
  moveBlock,
  pastThreshold,
  placePopover,
  pxToMinute,
  resizeBottom,
  resizeTop,
  type PopoverPlace,
} from "./geometry";
import { ONGOING_COLOR, ScheduleBlockPopover } from "./ScheduleBlockPopover";

export const MESSAGE_TOAST_MS = 2_800;
export const UNDO_TOAST_MS = 6_000;
export const INITIAL_SCROLL_RETRY_MS = 60;

type DragMode = "create" | "move" | "top" | "bottom";

interface Drag {
  mode: DragMode;
  id: string | null;
  column: number;
  start: number;
  end: number;
  columnTop: number;
  columnWidth: number;
  scrollTop: number;
  x: number;
  y: number;
  anchor: number;
  moved: boolean;
  lastX: number;
  lastY: number;
  // What the drag shows now (read on release, before React has drawn it).
  shown: Preview | null;
}

interface Preview {
  mode: "create" | "move" | "resize";
  column: number;
  start: number;
  end: number;
  id: string | null;
}

interface PopoverState {
  mode: "create" | "edit";
  id: string | null;
  form: BlockForm;
  place: PopoverPlace;
  scrollTop: number;
}

interface Toast {
  text: string;
  tone: "warn" | "info";
}

interface UndoToast {
  op: UndoOp;
  label: string;
}

const minuteOfDay = (ms: number) => {
  const d = new Date(ms);
  return d.getHours() * 60 + d.getMinutes();
};

function isTextTarget(el: Element | null): boolean {
  if (!el) return false;
  const tag = el.tagName;
  return tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT" || (el as HTMLElement).isContentEditable === true;
}

function Padlock({ size = 11 }: { size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 12 12" aria-label="Hard lock" role="img">
      <rect x="2" y="5.2" width="8" height="5.8" rx="1.4" fill="currentColor" />
      <path d="M3.8 5.2V3.8a2.2 2.2 0 0 1 4.4 0v1.4" fill="none" stroke="currentColor" strokeWidth="1.3" />
    </svg>
  );
}

export function SchedulesPage() {
  const events = useSchedules((s) => s.events);
  const active = useSchedules((s) => s.active);
  const lists = useBlocklists((s) => s.lists);
  const { owners, now } = useBlockingOwners(1_000);

  const [preview, setPreview] = useState<Preview | null>(null);
  const [popover, setPopover] = useState<PopoverState | null>(null);
  const [selected, setSelected] = useState<string | null>(null);
  const [toast, setToast] = useState<Toast | null>(null);
  const [undo, setUndo] = useState<UndoToast | null>(null);
  const [editorOpen, setEditorOpen] = useState(false);
  const [dragging, setDragging] = useState(false);

  const cardRef = useRef<HTMLDivElement>(null);
  const scrollRef = useRef<HTMLDivElement>(null);
  const columnRefs = useRef<(HTMLDivElement | null)[]>([]);
  const drag = useRef<Drag | null>(null);
  const clipboard = useRef<Clipboard | null>(null);
  const hovered = useRef<number | null>(null);
  const scrollFrame = useRef<number | null>(null);
  const toastTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const undoTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const today = new Date(now).getDay();
  const nowMinute = minuteOfDay(now);
  const summaries = useMemo(() => blocklistSummaries(lists), [lists]);
  const running = useCallback((id: string | null) => !!id && isRunningNow(owners, id), [owners]);

  // ---- toasts ----

  const say = useCallback((text: string, tone: Toast["tone"] = "warn") => {
    if (toastTimer.current) clearTimeout(toastTimer.current);
    setToast({ text, tone });
    toastTimer.current = setTimeout(() => setToast(null), MESSAGE_TOAST_MS);
  }, []);
  const offerUndo = useCallback((op: UndoOp, label: string) => {
    if (undoTimer.current) clearTimeout(undoTimer.current);
    setUndo({ op, label });
    undoTimer.current = setTimeout(() => setUndo(null), UNDO_TOAST_MS);
  }, []);
  const closeUndo = () => {
    if (undoTimer.current) clearTimeout(undoTimer.current);
    setUndo(null);
  };
  useEffect(
    () => () => {
      if (toastTimer.current) clearTimeout(toastTimer.current);
      if (undoTimer.current) clearTimeout(undoTimer.current);
      if (scrollFrame.current !== null) cancelAnimationFrame(scrollFrame.current);
    },
    [],
  );

  // ---- the initial scroll ----

  useLayoutEffect(() => {
    const toMorning = () => {
      if (scrollRef.current) scrollRef.current.scrollTop = INITIAL_SCROLL_PX;
    };
    toMorning();
    const frame = requestAnimationFrame(toMorning);
    const timer = setTimeout(toMorning, INITIAL_SCROLL_RETRY_MS);
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
  }, []);

  // ---- the popover ----

  const placeFor = useCallback((day: number, startMinute: number): { place: PopoverPlace; scrollTop: number } => {
    const card = cardRef.current?.getBoundingClientRect();
    const column = columnRefs.current[day]?.getBoundingClientRect();
    const scrollTop = scrollRef.current?.scrollTop ?? 0;
    const place = placePopover({
      cardWidth: card?.width ?? 0,
      cardHeight: card?.height ?? 0,
      columnLeft: column && card ? column.left - card.left : GUTTER_PX + day * MIN_COLUMN_PX,
      columnWidth: column?.width ?? MIN_COLUMN_PX,
      startMinute,
      scrollTop,
    });
    return { place, scrollTop };
  }, []);

  // What opened the popover, for the focus to go back to when it closes: the control that had the
  // focus (a block, "New"), else the edited block, else "New".
  const popoverOpener = useRef<{ element: Element | null; id: string | null } | null>(null);
  const newButton = useRef<HTMLButtonElement>(null);
  const openPopover = useCallback(
    (mode: PopoverState["mode"], id: string | null, form: BlockForm) => {
      if (!popoverOpener.current) popoverOpener.current = { element: document.activeElement, id };
      setPopover({ mode, id, form, ...placeFor(form.day, form.start) });
    },
    [placeFor],
  );
  const popoverOpen = popover !== null;
  useEffect(() => {
    if (popoverOpen || !popoverOpener.current) return;
    const { element, id } = popoverOpener.current;
    popoverOpener.current = null;
    // Only focus the popover took with it comes back; a click elsewhere keeps its own.
    const lost = document.activeElement === null || document.activeElement === document.body;
    if (!lost) return;
    const block = id ? ([...document.querySelectorAll<HTMLElement>("[data-block-id]")].find((el) => el.dataset.blockId === id) ?? null) : null;
    const to = element instanceof HTMLElement && element.isConnected && element !== document.body ? element : (block ?? newButton.current);
    to?.focus({ preventScroll: true });
  }, [popoverOpen]);

  const openEditor = useCallback(
    (block: ScheduleEvent) => {
      setSelected(block.id);
      openPopover("edit", block.id, { ...copyOf(block), title: block.title ?? "" });
    },
    [openPopover],
  );

  // Re-clamped inside the card when the window changes size.
  useEffect(() => {
    if (!popover) return;
    const onResize = () => setPopover((p) => (p ? { ...p, place: placeFor(p.form.day, p.form.start).place } : p));
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, [popover, placeFor]);

  // A popover whose block was removed meanwhile (an undo elsewhere, another window) closes.
  useEffect(() => {
    if (popover?.mode === "edit" && !events.some((e) => e.id === popover.id)) setPopover(null);
  }, [events, popover]);

  const startCreate = useCallback(
    (day: number, start: number, end: number) => {
      const bl = firstListWithTargets(useBlocklists.getState().lists);
      if (!bl) {
        say(SCHEDULE_MESSAGES.createListFirst);
        return;
      }
      openPopover("create", null, { title: "", bl, hard: false, day, start, end, enabled: true });
    },
    [openPopover, say],
  );

  const save = () => {
    if (!popover) return;
    const checked = checkSave(popover.form, popover.mode === "edit" && running(popover.id), useBlocklists.getState().lists);
    if (refused(checked)) {
      say(checked.warn);
      return;
    }
    const store = useSchedules.getState();
    const next =
      popover.mode === "edit" && popover.id
        ? applyEdit(store.events, popover.id, checked)
        : [...store.events, { ...checked, id: "unsaved" } as ScheduleEvent];
    const tooLarge = scheduleWindowsRefusal(scheduleWindows(next, store.active, Date.now()));
    if (tooLarge) {
      say(tooLarge);
      return;
    }
    if (popover.mode === "edit" && popover.id) store.setEvents(next);
    else store.add({ ...checked });
    setPopover(null);
  };

  const skip = () => {
    if (!popover?.id) return;
    const store = useSchedules.getState();
    const done = skipToday(store.events, popover.id, Date.now());
    if (refused(done)) {
      say(done.warn);
      return;
    }
    store.setEvents(done.events);
    setPopover(null);
    offerUndo(done.undo, done.label);
  };

  const remove = () => {
    if (!popover?.id) return;
    const store = useSchedules.getState();
    const done = deleteBlock(store.events, popover.id, running(popover.id));
    if (done === null) {
      setPopover(null);
      return;
    }
    if (refused(done)) {
      say(done.warn);
      return;
    }
    store.setEvents(done.events);
    setPopover(null);
    setSelected((s) => (s === popover.id ? null : s));
    offerUndo(done.undo, done.label);
  };

  const undoLast = () => {
    if (!undo) return;
    const store = useSchedules.getState();
    store.setEvents(applyUndo(store.events, undo.op));
    closeUndo();
  };

  // ---- copy and paste ----

  const copy = useCallback(() => {
    const events = useSchedules.getState().events;
    const block = events.find((e) => e.id === selected) ?? (popover?.mode === "edit" ? events.find((e) => e.id === popover.id) : undefined);
    if (!block) {
      say(SCHEDULE_MESSAGES.pickToCopy);
      return;
    }
    clipboard.current = copyOf(block);
    say(copiedLabel(clipboard.current), "info");
  }, [popover, say, selected]);

  const paste = useCallback(() => {
    const copied = clipboard.current;
    if (!copied) return;
    const store = useSchedules.getState();
    const day = hovered.current ?? copied.day;
    const pasted = pasteOnto(store.events, copied, day, Date.now(), useBlocklists.getState().lists);
    if (refused(pasted)) {
      say(pasted.warn);
      return;
    }
    const tooLarge = scheduleWindowsRefusal(
      scheduleWindows([...store.events, { ...pasted.block, id: "unsaved" } as ScheduleEvent], store.active, Date.now()),
    );
    if (tooLarge) {
      say(tooLarge);
      return;
    }
    const stored = store.add(pasted.block);
    setSelected(null);
    offerUndo({ kind: "paste", id: stored.id }, pasted.label);
  }, [offerUndo, say]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (editorOpen) return;
      if (e.key === "Escape") {
        if (popover) setPopover(null);
        else setSelected(null);
        return;
      }
      if (!(e.metaKey || e.ctrlKey) || e.altKey) return;
      const key = e.key.toLowerCase();
      if (key !== "c" && key !== "v") return;
      if (isTextTarget(document.activeElement)) return;
      if (key === "c") {
        // Selected text is copied as text.
        if ((window.getSelection()?.toString() ?? "") !== "") return;
        e.preventDefault();
        copy();
      } else if (clipboard.current) {
        e.preventDefault();
        paste();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [copy, editorOpen, paste, popover]);

  // ---- dragging ----

  const scrollTop = () => scrollRef.current?.scrollTop ?? 0;

  // Where the drag stands for a pointer at (x, y), scrolling since the press included.
  const evaluate = useCallback((d: Drag, x: number, y: number) => {
    d.lastX = x;
    d.lastY = y;
    const scrolled = scrollTop() - d.scrollTop;
    if (!d.moved && !pastThreshold(x - d.x, y - d.y, scrolled)) return;
    d.moved = true;
    const dx = x - d.x;
    const dy = y - d.y + scrolled;
    let shown: Preview;
    if (d.mode === "create") {
      shown = { mode: "create", column: d.column, id: null, ...createSpan(d.anchor, pxToMinute(y - d.columnTop + scrolled)) };
    } else if (d.mode === "move") {
      const placed = moveBlock({ day: d.column, start: d.start, end: d.end }, dx, dy, d.columnWidth);
      shown = { mode: "move", column: placed.day, start: placed.start, end: placed.end, id: d.id };
    } else {
      shown = { mode: "resize", column: d.column, id: d.id, ...(d.mode === "top" ? resizeTop(d, dy) : resizeBottom(d, dy)) };
    }
    d.shown = shown;
    setPreview(shown);
  }, []);

  const stopAutoScroll = () => {
    if (scrollFrame.current !== null) cancelAnimationFrame(scrollFrame.current);
    scrollFrame.current = null;
  };

  const autoScroll = useCallback(
    (y: number) => {
      const scroller = scrollRef.current;
      if (!scroller) return;
      const box = scroller.getBoundingClientRect();
      if (autoScrollStep(y, box.top + HEADER_PX, box.bottom) === 0) {
        stopAutoScroll();
        return;
      }
      if (scrollFrame.current !== null) return;
      const frame = () => {
        const d = drag.current;
        if (!d) {
          scrollFrame.current = null;
          return;
        }
        const r = scroller.getBoundingClientRect();
        const step = autoScrollStep(d.lastY, r.top + HEADER_PX, r.bottom);
        if (step === 0) {
          scrollFrame.current = null;
          return;
        }
        scroller.scrollTop += step;
        evaluate(d, d.lastX, d.lastY);
        scrollFrame.current = requestAnimationFrame(frame);
      };
      scrollFrame.current = requestAnimationFrame(frame);
    },
    [evaluate],
  );

  // While a drag lasts the window hears the pointer: the pressed block may be redrawn in another
  // column under it.
  const pointerHandlers = useRef<{ move(e: PointerEvent): void; up(e: PointerEvent): void; cancel(): void } | null>(null);
  const unlisten = useRef<(() => void) | null>(null);
  const listen = () => {
    unlisten.current?.();
    const move = (e: PointerEvent) => pointerHandlers.current?.move(e);
    const up = (e: PointerEvent) => pointerHandlers.current?.up(e);
    const cancel = () => pointerHandlers.current?.cancel();
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
    window.addEventListener("pointercancel", cancel);
    unlisten.current = () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
      window.removeEventListener("pointercancel", cancel);
      unlisten.current = null;
    };
  };
  useEffect(() => () => unlisten.current?.(), []);

  const beginDrag = (e: ReactPointerEvent, d: Omit<Drag, "x" | "y" | "lastX" | "lastY" | "moved" | "scrollTop" | "shown">, shown: Preview | null) => {
    try {
      (e.currentTarget as Element).setPointerCapture?.(e.pointerId);
    } catch {
      // A pointer that is already gone cannot be captured; the drag still ends on its release.
    }
    drag.current = { ...d, x: e.clientX, y: e.clientY, lastX: e.clientX, lastY: e.clientY, moved: false, scrollTop: scrollTop(), shown };
    listen();
    setDragging(true);
    setPreview(shown);
  };

  const onColumnPointerDown = (e: ReactPointerEvent<HTMLDivElement>, day: number) => {
    if (e.button !== 0) return;
    setSelected(null);
    if (popover) {
      setPopover(null);
      return;
    }
    const rect = e.currentTarget.getBoundingClientRect();
    const anchor = createAnchor(e.clientY - rect.top);
    const shown: Preview = { mode: "create", column: day, ...createSpan(anchor, anchor), id: null };
    beginDrag(e, { mode: "create", id: null, column: day, start: shown.start, end: shown.end, columnTop: rect.top, columnWidth: rect.width, anchor }, shown);
  };

  const onBlockPointerDown = (e: ReactPointerEvent<HTMLDivElement>, block: ScheduleEvent, mode: DragMode) => {
    if (e.button !== 0) return;
    e.stopPropagation();
    setSelected(block.id);
    if (running(block.id)) {
      say(SCHEDULE_MESSAGES.runningNoMove);
      return;
    }
    setPopover(null);
    const column = columnRefs.current[block.day]?.getBoundingClientRect();
    beginDrag(e, {
      mode,
      id: block.id,
      column: block.day,
      start: block.start,
      end: block.end,
      columnTop: column?.top ?? 0,
      columnWidth: column?.width ?? MIN_COLUMN_PX,
      anchor: block.start,
    }, null);
  };

  const endDrag = () => {
    unlisten.current?.();
    stopAutoScroll();
    drag.current = null;
    setDragging(false);
    setPreview(null);
  };

  const onPointerMove = (e: PointerEvent) => {
    const d = drag.current;
    if (!d) return;
    evaluate(d, e.clientX, e.clientY);
    autoScroll(e.clientY);
  };

  const onPointerUp = (e: PointerEvent) => {
    const d = drag.current;
    if (!d) return;
    evaluate(d, e.clientX, e.clientY);
    const shown = d.shown;
    endDrag();
    if (d.mode === "create") {
      if (!d.moved || !shown) return;
      const span = createdSpan(shown);
      startCreate(d.column, span.start, span.end);
      return;
    }
    const store = useSchedules.getState();
    const block = store.events.find((x) => x.id === d.id);
    if (!block) return;
    if (!d.moved) {
      openEditor(block);
      return;
    }
    if (!shown || shown.id !== d.id) return;
    store.setEvents(store.events.map((x) => (x.id === d.id ? { ...x, day: shown.column, start: shown.start, end: shown.end } : x)));
  };

  pointerHandlers.current = { move: onPointerMove, up: onPointerUp, cancel: endDrag };

  // ---- the switch and "New" ----

  const switchRefused = active && owners.length > 0;
  const flipSchedules = () => {
    if (switchRefused) {
      say(SCHEDULE_MESSAGES.switchRefused);
      return;
    }
    useSchedules.getState().setActive((on) => !on);
  };

  const newBlock = () => {
    setSelected(null);
    startCreate(today, 9 * 60, 10 * 60 + 30);
  };

  // ---- what the grid shows ----

  // The edited block is drawn with the form's values as they are typed.
  const shownEvents = events.map((e) => {
    if (popover?.mode === "edit" && popover.id === e.id) {
      const f = popover.form;
      return { ...e, title: f.title, bl: f.bl, hard: f.hard, day: f.day, start: f.start, end: f.end, enabled: f.enabled };
    }
    if (preview && preview.mode !== "create" && preview.id === e.id) return { ...e, day: preview.column, start: preview.start, end: preview.end };
    return e;
  });

  const isOngoing = (e: ScheduleEvent) =>
    active &&
    e.enabled !== false &&
    e.day === today &&
    e.end > e.start &&
    e.start <= nowMinute &&
    nowMinute < e.end &&
    !blocklistSummary(e.bl, lists).missing;

  const ghost = preview?.mode === "create"
    ? { day: preview.column, start: preview.start, end: preview.end, title: formatRange(preview.start, preview.end) }
    : popover?.mode === "create"
      ? { day: popover.form.day, start: popover.form.start, end: popover.form.end, title: popover.form.title.trim() || blocklistSummary(popover.form.bl, lists).name }
      : null;

  const showEmpty = events.length === 0 && !popover && !dragging && !undo;

  const renderBlock = (e: ScheduleEvent) => {
    const box = blockBox(e);
    const summary = blocklistSummary(e.bl, lists);
    const ongoing = isOngoing(e);
    const isDragged = preview?.id === e.id && preview.mode !== "create";
    const paused = e.enabled === false;
    const isSelected = selected === e.id;
    const border = summary.missing ? "1.5px dashed #d0342c" : paused ? "1.5px dashed rgba(26,23,20,0.45)" : "1px solid rgba(26,23,20,0.08)";
    return (
      <div
        key={e.id}
        role="button"
        tabIndex={0}
        aria-label={`${blockLabel(e.title)}, ${WEEKDAY_LONG[e.day]} ${formatRange(e.start, e.end)}`}
        aria-pressed={isSelected}
        data-testid="schedule-block"
        data-block-id={e.id}
        data-ongoing={ongoing || undefined}
        className="kl-blk"
        onPointerDown={(ev) => onBlockPointerDown(ev, e, "move")}
        onKeyDown={(ev) => {
          if (ev.key === "Enter" || ev.key === " ") {
            ev.preventDefault();
            openEditor(e);
          }
        }}
        style={{
          position: "absolute",
          top: box.top,
          height: box.height,
          left: 3,
          right: 3,
          background: summary.color,
          borderRadius: 8,
          border,
          opacity: paused ? 0.45 : 1,
          boxShadow: isSelected ? "0 0 0 2px #1a1714" : isDragged ? "0 10px 24px rgba(26,23,20,0.25)" : undefined,
          zIndex: isDragged ? 4 : ongoing ? 2 : 1,
          padding: box.compact ? "1px 6px" : "4px 7px",
          overflow: "hidden",
          cursor: "grab",
          userSelect: "none",
          touchAction: "none",
          color: "#1a1714",
        }}
      >
        {ongoing && <span aria-hidden="true" style={{ position: "absolute", left: 0, top: 0, bottom: 0, width: 3, background: ONGOING_COLOR }} />}
        <div className="flex items-center gap-1" style={{ fontSize: box.compact ? 11 : 12.5, fontWeight: 700, lineHeight: 1.25 }}>
          <span className="truncate">{blockLabel(e.title)}</span>
          {e.hard && <Padlock />}
        </div>
        {box.showList && (
          <div className="truncate" style={{ fontSize: 11, opacity: 0.75 }}>
            {summary.name}
          </div>
        )}
        {box.showTime && <div style={{ fontSize: 11, opacity: 0.7 }}>{formatRange(e.start, e.end)}</div>}
        <div aria-hidden="true" data-grab="top" onPointerDown={(ev) => onBlockPointerDown(ev, e, "top")} style={{ position: "absolute", left: 0, right: 0, top: 0, height: 8, cursor: "ns-resize" }} />
        <div aria-hidden="true" data-grab="bottom" onPointerDown={(ev) => onBlockPointerDown(ev, e, "bottom")} style={{ position: "absolute", left: 0, right: 0, bottom: 0, height: 8, cursor: "ns-resize" }} />
      </div>
    );
  };

  return (
    <section className="flex min-h-0 flex-1 flex-col gap-4 p-8" data-screen="Schedules">
      <header className="flex flex-wrap items-start justify-between gap-4">
        <div>
          <div className="flex items-center gap-3">
            <h1 className="text-3xl font-bold tracking-tight">Schedules</h1>
            <TutorialButton id="schedules" />
          </div>
          <p className="mt-1 text-sm opacity-70">Your typical week. Focus runs on autopilot.</p>
        </div>
        <div className="flex items-center gap-3">
          <span className="flex items-center gap-2 rounded-full bg-white px-3 py-1.5 text-[13px] font-semibold" data-testid="schedule-status">
            <span aria-hidden="true" style={{ width: 8, height: 8, borderRadius: 4, background: active ? "#3fa36b" : "#a9a29a" }} />
            {active ? "Schedule on" : "Paused"}
          </span>
          <Switch
            look="compact"
            on={active}
            label="Schedule active"
            className="sched-switch"
            dimmed={switchRefused}
            title={switchRefused ? "Can't pause schedules while a focus is running" : undefined}
            onChange={flipSchedules}
          />
          <button ref={newButton} type="button" className="kl-btn rounded-full bg-[#1a1714] px-4 py-2 text-sm font-semibold text-white" onClick={newBlock}>
            New
          </button>
        </div>
      </header>

      <div ref={cardRef} className="kl-cal relative min-h-[360px] flex-1 overflow-hidden rounded-3xl bg-white">
        {/* A region the keyboard can reach and scroll; each day is a named group of its blocks. The
            header row and the hour gutter are drawn for the eye; the groups and blocks carry the same
            words for assistive technology. */}
        <div
          ref={scrollRef}
          data-testid="schedule-calendar"
          role="region"
          aria-label="Week calendar"
          tabIndex={0}
          className="absolute inset-0 overflow-auto"
        >
          <div style={{ display: "grid", gridTemplateColumns: `${GUTTER_PX}px repeat(7, minmax(${MIN_COLUMN_PX}px, 1fr))`, position: "relative" }}>
            <div style={{ position: "sticky", top: 0, left: 0, zIndex: 12, height: HEADER_PX, background: "#fff" }} />
            {WEEKDAY_SHORT.map((name, day) => (
              <div
                key={name}
                aria-hidden="true"
                className="flex items-center justify-center gap-1.5 text-[13px] font-semibold"
                style={{ position: "sticky", top: 0, zIndex: 10, height: HEADER_PX, background: "#fff", borderBottom: "1px solid rgba(26,23,20,0.08)", color: day === today ? "#1a1714" : "rgba(26,23,20,0.7)" }}
              >
                {day === today && <span aria-hidden="true" style={{ width: 6, height: 6, borderRadius: 3, background: ONGOING_COLOR }} />}
                {name}
              </div>
            ))}
            <div style={{ position: "sticky", left: 0, zIndex: 8, height: DAY_PX, background: "#fff" }} aria-hidden="true">
              {Array.from({ length: 23 }, (_, i) => i + 1).map((h) => (
                <span key={h} className="absolute right-2 text-[11px] opacity-70" style={{ top: h * HOUR_PX - 7 }}>
                  {pad(h)}:00
                </span>
              ))}
            </div>
            {WEEKDAY_SHORT.map((name, day) => (
              <div
                key={name}
                ref={(el) => {
                  columnRefs.current[day] = el;
                }}
                data-testid={`schedule-column-${day}`}
                role="group"
                aria-label={WEEKDAY_LONG[day]}
                aria-current={day === today ? "date" : undefined}
                onPointerDown={(e) => onColumnPointerDown(e, day)}
                onPointerEnter={() => {
                  hovered.current = day;
                }}
                onMouseEnter={() => {
                  hovered.current = day;
                }}
                style={{
                  position: "relative",
                  height: DAY_PX,
                  borderLeft: "1px solid rgba(26,23,20,0.06)",
                  background: `${day === today ? "rgba(164,43,27,0.035)" : "transparent"} repeating-linear-gradient(to bottom, transparent 0, transparent ${HOUR_PX - 1}px, rgba(26,23,20,0.07) ${HOUR_PX - 1}px, rgba(26,23,20,0.07) ${HOUR_PX}px)`,
                  touchAction: "none",
                }}
              >
                {shownEvents.filter((e) => e.day === day).map(renderBlock)}
                {ghost && ghost.day === day && (
                  <div
                    data-testid="schedule-ghost"
                    style={{
                      position: "absolute",
                      ...(() => {
                        const b = blockBox(ghost);
                        return { top: b.top, height: b.height };
                      })(),
                      left: 3,
                      right: 3,
                      zIndex: 3,
                      borderRadius: 8,
                      border: "1.5px dashed rgba(26,23,20,0.55)",
                      background: "rgba(26,23,20,0.05)",
                      padding: "3px 7px",
                      fontSize: 12,
                      fontWeight: 700,
                      pointerEvents: "none",
                    }}
                  >
                    {ghost.title}
                  </div>
                )}
              </div>
            ))}
            <div
              aria-hidden="true"
              data-testid="schedule-now-line"
              style={{
                position: "absolute",
                left: GUTTER_PX,
                right: 0,
                top: HEADER_PX + minuteToPx(nowMinute),
                borderTop: `2px dotted ${ONGOING_COLOR}`,
                zIndex: 6,
                pointerEvents: "none",
              }}
            />
            {!active && (
              <div
                aria-hidden="true"
                data-testid="schedule-veil"
                style={{ position: "absolute", left: GUTTER_PX, right: 0, top: HEADER_PX, height: DAY_PX, background: "rgba(246,242,236,0.55)", zIndex: 7, pointerEvents: "none" }}
              />
            )}
          </div>
        </div>
        {showEmpty && (
          <div className="pointer-events-none absolute inset-0 flex flex-col items-center justify-center text-center" style={{ zIndex: 15 }}>
            <p className="text-lg font-bold">No scheduled focus yet</p>
            <p className="text-sm opacity-70">Drag on the grid to plan your week.</p>
          </div>
        )}
        {popover && (
          <ScheduleBlockPopover
            mode={popover.mode}
            form={popover.form}
            running={popover.mode === "edit" && running(popover.id)}
            lists={summaries}
            place={popover.place}
            onChange={(form) => setPopover((p) => (p ? { ...p, form } : p))}
            onSave={save}
            onCancel={() => setPopover(null)}
            onDelete={remove}
            onSkip={skip}
            onAddList={() => setEditorOpen(true)}
          />
        )}
      </div>

      {toast && (
        <div
          role="status"
          data-testid="schedule-toast"
          className="kl-fade fixed bottom-6 left-1/2 flex -translate-x-1/2 items-center gap-2 rounded-full bg-[#1a1714] px-4 py-2 text-sm text-white"
          style={{ zIndex: 70 }}
        >
          {toast.tone === "warn" ? (
            <Padlock size={12} />
          ) : (
            <svg width="12" height="12" viewBox="0 0 12 12" aria-hidden="true">
              <rect x="3.5" y="3.5" width="7" height="7" rx="1.5" fill="none" stroke="currentColor" strokeWidth="1.3" />
              <path d="M8 2H3a1.5 1.5 0 0 0-1.5 1.5V8" fill="none" stroke="currentColor" strokeWidth="1.3" />
            </svg>
          )}
          {toast.text}
        </div>
      )}
      {undo && (
        <div
          role="status"
          data-testid="schedule-undo"
          className="kl-fade fixed bottom-20 left-1/2 flex -translate-x-1/2 items-center gap-3 rounded-full bg-white px-4 py-2 text-sm shadow-lg"
          style={{ zIndex: 70 }}
        >
          <span>{undo.label}</span>
          <button type="button" className="sched-undo-btn font-semibold underline" onClick={undoLast}>
            Undo
          </button>
          <button type="button" aria-label="Dismiss" className="sched-dismiss-btn opacity-70" onClick={closeUndo}>
            ×
          </button>
        </div>
      )}
      {/* The new list is stored and chosen for the block being edited. */}
      <BlocklistEditor
        open={editorOpen}
        onClose={() => setEditorOpen(false)}
        onCreate={(record) => {
          const stored = useBlocklists.getState().add(record);
          setPopover((p) => (p ? { ...p, form: { ...p.form, bl: stored.id } } : p));
        }}
      />
    </section>
  );
}
