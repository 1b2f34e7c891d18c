// The popover beside a schedule block: the form of a new or existing block, or, while the block
// enforces, what can still be done about today's occurrence.
import { useEffect, useRef, type ReactNode } from "react";
import type { BlocklistSummary } from "../../blocking/owners";
import { WEEKDAY_LONG } from "../../model/constants";
import { ChipStack } from "../../targets";
import { Switch } from "../../ui/Switch";
import type { BlockForm } from "./edits";
import { formatTime, POPOVER_WIDTH_PX, withEnd, withStart, type PopoverPlace } from "./geometry";

export const ONGOING_COLOR = "#A42B1B";

const START_TIMES = Array.from({ length: 96 }, (_, i) => i * 15);
const END_TIMES = Array.from({ length: 96 }, (_, i) => (i + 1) * 15);

// Blocks made from presets end at 23:59, off the quarter-hour steps: the block's own time joins the
// choices, or the select would show its first choice in its place.
export function timeChoices(steps: readonly number[], current: number): number[] {
  return steps.includes(current) ? [...steps] : [...steps, current].sort((a, b) => a - b);
}

export interface ScheduleBlockPopoverProps {
  mode: "create" | "edit";
  form: BlockForm;
  // The edited block enforces right now.
  running: boolean;
  lists: readonly BlocklistSummary[];
  place: PopoverPlace;
  onChange(form: BlockForm): void;
  onSave(): void;
  onCancel(): void;
  onDelete(): void;
  onSkip(): void;
  onAddList(): void;
}

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="mt-4">
      <h3 className="mb-2 text-[11px] font-semibold tracking-wider uppercase opacity-70">{title}</h3>
      {children}
    </section>
  );
}

export function ScheduleBlockPopover(props: ScheduleBlockPopoverProps) {
  const { mode, form, running, lists, place } = props;
  const heading = running ? "Running now" : mode === "create" ? "New scheduled focus" : "Edit scheduled focus";
  const set = (patch: Partial<BlockForm>) => props.onChange({ ...form, ...patch });
  // The popover takes the focus when it opens, on a control of its own, so the next Tab walks its
  // controls rather than the calendar behind it: a new entry's title field, so that typing goes into
  // it; for an entry that exists its first control (outside a text field, where ⌘C still copies the
  // entry). The page gives the focus back to its opener when it closes.
  const box = useRef<HTMLDivElement>(null);
  const creating = mode === "create" && !running;
  useEffect(() => {
    const el = box.current;
    if (!el || el.contains(document.activeElement)) return;
    const first = (creating ? el.querySelector<HTMLElement>('input[type="text"]') : null) ?? el.querySelector<HTMLElement>("button, input, select");
    (first ?? el).focus({ preventScroll: true });
    // Once, when it opens.
  }, []);
  return (
    <div
      ref={box}
      role="dialog"
      aria-label={heading}
      tabIndex={-1}
      className="kl-fade kl-in"
      onPointerDown={(e) => e.stopPropagation()}
      style={{
        position: "absolute",
        left: place.x,
        top: place.y,
        width: POPOVER_WIDTH_PX,
        maxHeight: place.maxHeight,
        // The heading and the buttons stay in view; only the form between them scrolls when the
        // window is too short for all of it.
        display: "flex",
        flexDirection: "column",
        overflow: "hidden",
        zIndex: 30,
        outline: "none",
        background: "#fff",
        borderRadius: 16,
        boxShadow: "0 18px 48px rgba(26,23,20,0.22)",
      }}
    >
      {running ? (
        <div className="min-h-0 flex-1 overflow-y-auto" style={{ padding: 16 }}>
          <p className="flex items-center gap-2 text-[13px] font-semibold" style={{ color: ONGOING_COLOR }}>
            <span className="kl-pdot" aria-hidden="true" style={{ width: 8, height: 8, borderRadius: 4, background: ONGOING_COLOR }} />
            Running now
          </p>
          <h2 className="mt-2 text-lg font-bold">{form.title || "Scheduled focus"}</h2>
          {form.hard ? (
            <p className="mt-2 text-sm opacity-75">This is a hard lock and it's enforcing right now. It can't be edited, deleted or skipped — it holds until it ends.</p>
          ) : (
            <>
              <p className="mt-2 text-sm opacity-75">
                This session is enforcing right now, so it can't be edited or deleted. You can skip just today's occurrence — it runs as usual next time.
              </p>
              <button type="button" className="kl-btn mt-3 w-full rounded-full bg-[#1a1714] px-4 py-2 text-sm font-semibold text-white" onClick={props.onSkip}>
                Skip this occurrence
              </button>
            </>
          )}
          <button type="button" className="kl-btn mt-2 w-full rounded-full border border-black/10 px-4 py-2 text-sm font-semibold" onClick={props.onCancel}>
            Close
          </button>
        </div>
      ) : (
        <>
          <div className="flex shrink-0 items-center justify-between gap-3" style={{ padding: "16px 16px 0" }}>
            <h2 className="text-lg font-bold">{heading}</h2>
            <span className="flex items-center gap-2 text-[13px] font-semibold">
              {form.enabled ? "On" : "Paused"}
              <Switch look="compact" on={form.enabled} label="Schedule entry on or off" onChange={(enabled) => set({ enabled })} />
            </span>
          </div>
          <div data-testid="schedule-form-body" className="min-h-0 flex-1 overflow-y-auto" style={{ padding: "0 16px 2px" }}>
            <input
              type="text"
              value={form.title}
              placeholder="Session title"
              aria-label="Session title"
              onChange={(e) => set({ title: e.target.value })}
              className="mt-3 w-full rounded-xl border border-black/10 px-3 py-2 text-sm"
            />
            <Section title="Blocklist">
              {lists.length === 0 ? (
                <p className="text-sm opacity-70">You have no blocklists yet. Create one below — a schedule blocks whatever the blocklist you pick contains.</p>
              ) : (
                <div className="flex flex-col gap-1.5">
                  {lists.map((l) => (
                    <button
                      key={l.id}
                      type="button"
                      aria-pressed={form.bl === l.id}
                      className="sched-bl-row flex items-center gap-2.5 rounded-xl border px-2.5 py-2 text-left"
                      style={{ borderColor: form.bl === l.id ? "#1a1714" : "rgba(0,0,0,0.08)" }}
                      onClick={() => set({ bl: l.id })}
                    >
                      <span aria-hidden="true" style={{ width: 14, height: 14, borderRadius: 4, background: l.color, flexShrink: 0 }} />
                      <span className="min-w-0 flex-1">
                        <span className="block truncate text-sm font-semibold">{l.name}</span>
                        <span className="block text-[12px] opacity-70">{l.meta}</span>
                      </span>
                      <ChipStack chips={l.chips} size={20} max={3} />
                      {form.bl === l.id && (
                        <svg width="14" height="14" viewBox="0 0 14 14" aria-hidden="true">
                          <path d="M2.5 7.5l3 3 6-7" fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round" />
                        </svg>
                      )}
                    </button>
                  ))}
                </div>
              )}
              <button
                type="button"
                className="kl-bl-add mt-1.5 w-full rounded-xl border border-dashed border-black/25 px-3 py-2 text-left text-sm font-semibold"
                onClick={props.onAddList}
              >
                + Add blocklist
              </button>
            </Section>
            <Section title="Strictness">
              <div className="flex gap-2" role="group" aria-label="Strictness">
                {([false, true] as const).map((hard) => (
                  <button
                    key={String(hard)}
                    type="button"
                    aria-pressed={form.hard === hard}
                    onClick={() => set({ hard })}
                    className="flex-1 rounded-full border px-3 py-1.5 text-sm font-semibold"
                    style={form.hard === hard ? { background: "#1a1714", color: "#fff", borderColor: "#1a1714" } : { borderColor: "rgba(0,0,0,0.12)" }}
                  >
                    {hard ? "Hard" : "Soft"}
                  </button>
                ))}
              </div>
              <p className="mt-1.5 text-[12px] opacity-65">{form.hard ? "The nuclear lock. No way out until the block ends." : "You can end the session anytime."}</p>
            </Section>
            <Section title="When">
              <div className="flex flex-col gap-2">
                <select aria-label="Day of week" value={form.day} onChange={(e) => set({ day: Number(e.target.value) })} className="rounded-xl border border-black/10 px-2 py-1.5 text-sm">
                  {WEEKDAY_LONG.map((name, day) => (
                    <option key={day} value={day}>
                      {name}
                    </option>
                  ))}
                </select>
                <div className="flex gap-2">
                  <select
                    aria-label="Start time"
                    value={form.start}
                    onChange={(e) => set(withStart(Number(e.target.value), form.end))}
                    className="flex-1 rounded-xl border border-black/10 px-2 py-1.5 text-sm"
                  >
                    {timeChoices(START_TIMES, form.start).map((m) => (
                      <option key={m} value={m}>
                        {formatTime(m)}
                      </option>
                    ))}
                  </select>
                  <select
                    aria-label="End time"
                    value={form.end}
                    onChange={(e) => set(withEnd(form.start, Number(e.target.value)))}
                    className="flex-1 rounded-xl border border-black/10 px-2 py-1.5 text-sm"
                  >
                    {timeChoices(END_TIMES, form.end).map((m) => (
                      <option key={m} value={m}>
                        {formatTime(m)}
                      </option>
                    ))}
                  </select>
                </div>
                <p className="flex justify-between text-[12px] opacity-65">
                  <span>Repeats every week</span>
                  <span>Typical week</span>
                </p>
              </div>
            </Section>
          </div>
          <div className="flex shrink-0 items-center gap-2" style={{ padding: "12px 16px 16px", borderTop: "1px solid rgba(26,23,20,0.06)" }}>
            {mode === "edit" && (
              <button type="button" className="sched-del-btn rounded-full px-3 py-2 text-sm font-semibold text-[#a72c1c]" onClick={props.onDelete}>
                Delete
              </button>
            )}
            <span className="flex-1" />
            <button type="button" className="sched-cancel-btn rounded-full border border-black/10 px-4 py-2 text-sm font-semibold" onClick={props.onCancel}>
              Cancel
            </button>
            <button type="button" className="sched-save-btn rounded-full bg-[#1a1714] px-4 py-2 text-sm font-semibold text-white" onClick={props.onSave}>
              Save
            </button>
          </div>
        </>
      )}
    </div>
  );
}
