// The two-step dialog that makes a new preset ("session"): a name and a category, then its time
// window. The created preset goes to the store; the caller decides what opens next.
import { useEffect, useRef, useState } from "react";
import { presetTimeText } from "../../../model/presets";
import type { Preset } from "../../../model/records";
import { usePresets } from "../../../stores/presets";
import { Modal } from "../../../ui/modal";
import { Switch } from "../../../ui/Switch";
import { NEW_PRESET_DEFAULTS, PRESET_CATEGORIES, checkWindow, newPresetRecord } from "./presetModel";
import { TimeField } from "./TimeField";

export interface NewPresetDialogProps {
  open: boolean;
  onClose: () => void;
  onCreated?: (preset: Preset) => void;
}

const INK = "#1a1714";
const ERROR = "#c8483c";

export function NewPresetDialog(props: NewPresetDialogProps) {
  const [opening, setOpening] = useState({ n: 0, open: props.open });
  if (opening.open !== props.open) setOpening({ n: props.open ? opening.n + 1 : opening.n, open: props.open });
  if (!props.open) return null;
  return (
    // Escape and a click outside close it.
    <Modal onEscape={props.onClose} onBackdrop={props.onClose} portal="app-root" className="bg-black/35 p-4 backdrop-blur-sm" style={{ zIndex: 70 }} testId="preset-overlay">
      <NewPresetBody key={opening.n} {...props} />
    </Modal>
  );
}

function NewPresetBody({ onClose, onCreated }: NewPresetDialogProps) {
  const [step, setStep] = useState(0);
  const [name, setName] = useState("");
  const [category, setCategory] = useState<string>(NEW_PRESET_DEFAULTS.category);
  const [start, setStart] = useState<string>(NEW_PRESET_DEFAULTS.start);
  const [end, setEnd] = useState<string>(NEW_PRESET_DEFAULTS.end);
  const [allDay, setAllDay] = useState<boolean>(NEW_PRESET_DEFAULTS.allDay);
  const nameRef = useRef<HTMLInputElement>(null);
  const created = useRef(false);

  useEffect(() => {
    if (step === 0) nameRef.current?.focus();
  }, [step]);

  const windowCheck = checkWindow(start, end, allDay);
  const canContinue = name.trim() !== "";
  const cat = PRESET_CATEGORIES.find((c) => c.key === category) ?? PRESET_CATEGORIES[PRESET_CATEGORIES.length - 1];

  const create = () => {
    if (!windowCheck.ok || created.current) return;
    created.current = true;
    const preset = usePresets.getState().add(newPresetRecord({ name, category, start, end, allDay }));
    onClose();
    onCreated?.(preset);
  };

  return (
    <div
      role="dialog"
      aria-modal="true"
      aria-label="New session"
      className="kl-pop flex w-[520px] max-w-full flex-col gap-5 rounded-3xl bg-[var(--color-paper)] p-7 shadow-2xl"
    >
      {step === 0 ? (
        <section className="abl-step flex flex-col gap-4">
          <div>
            <h2 className="text-2xl font-bold">Name your session</h2>
            <p className="mt-1 text-sm opacity-70">A focus session is a ready-to-run preset. Give it a name and a category.</p>
          </div>
          <label className="flex flex-col gap-1.5 text-sm font-semibold">
            Session name
            <input
              ref={nameRef}
              className="abl-input rounded-2xl border border-black/10 bg-white px-4 py-2.5 text-base font-normal"
              placeholder="e.g. Social Blackout, Exam Crunch…"
              value={name}
              onChange={(e) => setName(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === "Enter" && !e.nativeEvent.isComposing && canContinue) setStep(1);
              }}
            />
          </label>
          <div className="flex flex-col gap-1.5">
            <span className="text-sm font-semibold" id="new-preset-category">
              Category
            </span>
            <div className="flex flex-wrap gap-2" role="group" aria-labelledby="new-preset-category">
              {PRESET_CATEGORIES.map((c) => (
                <button
                  key={c.key}
                  type="button"
                  aria-pressed={c.key === category}
                  className="abl-cat rounded-full border px-3 py-1 text-xs font-semibold"
                  style={
                    c.key === category
                      ? { background: c.bg, color: c.fg, borderColor: c.fg }
                      : { borderColor: "rgba(0,0,0,0.12)" }
                  }
                  onClick={() => setCategory(c.key)}
                >
                  {c.label}
                </button>
              ))}
            </div>
          </div>
          <div className="flex flex-col gap-1.5">
            <span className="text-sm font-semibold">Live preview</span>
            <div className="flex flex-col gap-1 rounded-2xl bg-white p-4" data-testid="preset-preview">
              <span
                className="self-start rounded-full px-2 py-0.5 text-[11px] font-semibold uppercase"
                style={{ background: cat.bg, color: cat.fg }}
              >
                {cat.label}
              </span>
              <span className="text-lg font-bold">{name.trim() || "Session name"}</span>
              <span className="text-sm opacity-70">{presetTimeText({ start, end, allDay })}</span>
            </div>
          </div>
        </section>
      ) : (
        <section className="abl-step flex flex-col gap-4">
          <div>
            <h2 className="text-2xl font-bold">Set a time window</h2>
            <p className="mt-1 text-sm opacity-70">When does this session usually run? You'll pick what to block when you start it.</p>
          </div>
          <span className="text-sm font-semibold">Schedule</span>
          <div className="flex items-end gap-3">
            <label className="flex min-w-0 flex-1 flex-col gap-1 text-xs font-semibold opacity-80">
              Start
              <TimeField
                className="abl-input w-full min-w-0 rounded-2xl border border-black/10 bg-white px-3 py-2 text-base font-normal disabled:opacity-40"
                value={start}
                disabled={allDay}
                onChange={setStart}
              />
            </label>
            <label className="flex min-w-0 flex-1 flex-col gap-1 text-xs font-semibold opacity-80">
              End
              <TimeField
                className="abl-input w-full min-w-0 rounded-2xl border bg-white px-3 py-2 text-base font-normal disabled:opacity-40"
                style={{ borderColor: windowCheck.ok ? "rgba(0,0,0,0.1)" : ERROR }}
                value={end}
                disabled={allDay}
                onChange={setEnd}
              />
            </label>
          </div>
          <div className="flex items-center gap-3 text-sm font-semibold">
            <Switch on={allDay} onChange={setAllDay} label="All day" />
            <span aria-hidden="true">All day</span>
          </div>
          <p className="text-sm" style={windowCheck.ok ? { opacity: 0.7 } : { color: ERROR }} role={windowCheck.ok ? undefined : "alert"}>
            {windowCheck.text}
          </p>
        </section>
      )}
      <footer className="flex items-center gap-4">
        <button
          type="button"
          className="abl-back rounded-full px-5 py-2 text-sm font-semibold disabled:opacity-40"
          disabled={step === 0}
          onClick={() => setStep(0)}
        >
          Back
        </button>
        <span className="flex-1 text-center text-sm opacity-70">Step {step + 1} of 2</span>
        {step === 0 ? (
          <button
            type="button"
            className="abl-next rounded-full px-6 py-2 text-sm font-semibold text-white disabled:opacity-40"
            style={{ background: INK }}
            disabled={!canContinue}
            onClick={() => setStep(1)}
          >
            Continue
          </button>
        ) : (
          <button
            type="button"
            className="abl-next rounded-full px-6 py-2 text-sm font-semibold text-white disabled:opacity-40"
            style={{ background: INK }}
            disabled={!windowCheck.ok}
            onClick={create}
          >
            Create session
          </button>
        )}
      </footer>
    </div>
  );
}
