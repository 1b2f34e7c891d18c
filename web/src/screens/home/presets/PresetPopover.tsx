// One preset opened from Home: turn it into weekly schedule blocks, start it now, or delete it.
// Starting is the caller's (it checks today's schedule and opens the start dialog).
import { useState } from "react";
import { reconcileBlocking } from "../../../blocking/projection";
import { WEEKDAY_SHORT } from "../../../model/constants";
import { presetTimeText } from "../../../model/presets";
import type { Preset } from "../../../model/records";
import { hasTargets } from "../../../model/targets";
import { useBlocklists } from "../../../stores/blocklists";
import { usePresets } from "../../../stores/presets";
import { useSchedules } from "../../../stores/schedules";
import { Modal } from "../../../ui/modal";
import { MONDAY_FIRST, addButtonState, addedToText, scheduleBlocksFor } from "./presetModel";

export interface PresetPopoverProps {
  // Shown while a preset is given.
  preset: Preset | null;
  onClose: () => void;
  onStartNow: (preset: Preset) => void;
  // The status toast of the screen that opened it.
  onStatus?: (text: string) => void;
}

const INK = "#1a1714";

export function PresetPopover(props: PresetPopoverProps) {
  if (!props.preset) return null;
  // A fresh body per preset: nothing picked carries over to another.
  return (
    <Modal onEscape={props.onClose} onBackdrop={props.onClose} portal="app-root" className="bg-black/35 p-4 backdrop-blur-sm" style={{ zIndex: 70 }} testId="preset-overlay">
      <PopoverBody key={props.preset.id} {...props} preset={props.preset} />
    </Modal>
  );
}

function PopoverBody({ preset, onClose, onStartNow, onStatus }: PresetPopoverProps & { preset: Preset }) {
  const lists = useBlocklists((s) => s.lists);
  const [listId, setListId] = useState<string | null>(null);
  const [days, setDays] = useState<ReadonlySet<number>>(new Set());
  const [confirmDelete, setConfirmDelete] = useState(false);
  const picked = lists.find((l) => l.id === listId) ?? null;
  const add = addButtonState(picked, days);
  const canStart = lists.some(hasTargets);

  const toggleDay = (d: number) => {
    const next = new Set(days);
    if (next.has(d)) next.delete(d);
    else next.add(d);
    setDays(next);
  };

  const addToSchedule = () => {
    if (!add.enabled || !picked) return;
    const schedules = useSchedules.getState();
    for (const block of scheduleBlocksFor(preset, picked.id, days)) schedules.add(block);
    reconcileBlocking();
    onClose();
    onStatus?.(addedToText(days));
  };

  if (confirmDelete) {
    return (
      <div role="alertdialog" aria-modal="true" aria-label="Delete session" className="kl-pop flex w-[420px] max-w-full flex-col gap-4 rounded-3xl bg-white p-6 shadow-2xl">
        <p className="text-sm">
          Remove “{preset.title}” from your Famous sessions? Anything already added to your schedule stays.
        </p>
        <div className="flex justify-end gap-2">
          <button type="button" autoFocus className="abl-back rounded-full px-4 py-2 text-sm font-semibold" onClick={() => setConfirmDelete(false)}>
            Cancel
          </button>
          <button
            type="button"
            className="rounded-full px-4 py-2 text-sm font-semibold text-white"
            style={{ background: "#c8483c" }}
            onClick={() => {
              usePresets.getState().remove(preset.id);
              onClose();
            }}
          >
            Delete
          </button>
        </div>
      </div>
    );
  }

  return (
    <div role="dialog" aria-modal="true" aria-label={preset.title} className="kl-pop flex w-[440px] max-w-full flex-col gap-4 rounded-3xl bg-[var(--color-paper)] p-6 shadow-2xl">
      <header className="flex flex-col gap-1">
        <span className="self-start rounded-full px-2 py-0.5 text-[11px] font-semibold uppercase" style={{ background: preset.tagBg, color: preset.tagFg }}>
          {preset.category}
        </span>
        <h2 className="text-xl font-bold">{preset.title}</h2>
        <span className="text-sm opacity-70">{presetTimeText(preset)}</span>
        <p className="mt-1 text-sm opacity-70">Pick what it blocks and the days it repeats, then add it to your week.</p>
      </header>

      <section className="flex flex-col gap-2">
        <h3 className="text-sm font-semibold" id={`preset-lists-${preset.id}`}>
          Blocklist
        </h3>
        {lists.length === 0 ? (
          <p className="text-sm opacity-70">No blocklists yet — create one from Home first.</p>
        ) : (
          <div className="flex flex-wrap gap-2" role="group" aria-labelledby={`preset-lists-${preset.id}`}>
            {lists.map((l) => (
              <button
                key={l.id}
                type="button"
                aria-pressed={l.id === listId}
                className="abl-cat rounded-full border px-3 py-1 text-xs font-semibold"
                style={l.id === listId ? { background: INK, borderColor: INK, color: "#fff" } : { borderColor: "rgba(0,0,0,0.12)" }}
                onClick={() => setListId(l.id)}
              >
                {l.name || "Untitled"}
                {!hasTargets(l) && " · empty"}
              </button>
            ))}
          </div>
        )}
      </section>

      <section className="flex flex-col gap-2">
        <h3 className="text-sm font-semibold" id={`preset-days-${preset.id}`}>
          Repeat on
        </h3>
        <div className="flex gap-1.5" role="group" aria-labelledby={`preset-days-${preset.id}`}>
          {MONDAY_FIRST.map((d) => (
            <button
              key={d}
              type="button"
              aria-pressed={days.has(d)}
              className="abl-cat flex-1 rounded-xl border py-1.5 text-xs font-semibold"
              style={days.has(d) ? { background: INK, borderColor: INK, color: "#fff" } : { borderColor: "rgba(0,0,0,0.12)" }}
              onClick={() => toggleDay(d)}
            >
              {WEEKDAY_SHORT[d]}
            </button>
          ))}
        </div>
      </section>

      <div className="flex flex-col gap-2">
        <button
          type="button"
          className="abl-next rounded-full py-2.5 text-sm font-semibold text-white disabled:opacity-40"
          style={{ background: INK }}
          disabled={!add.enabled}
          onClick={addToSchedule}
        >
          {add.label}
        </button>
        <button
          type="button"
          className="abl-back rounded-full border border-black/10 py-2.5 text-sm font-semibold disabled:opacity-40"
          disabled={!canStart}
          onClick={() => {
            onClose();
            onStartNow(preset);
          }}
        >
          Start now instead
        </button>
        <button type="button" className="abl-remove self-center rounded-full px-3 py-1 text-xs font-semibold" onClick={() => setConfirmDelete(true)}>
          Delete session
        </button>
      </div>
    </div>
  );
}
