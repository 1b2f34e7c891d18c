// "Lock in": the devices to invite, the duration, breaks, the block list and the hard lock of a
// focus, handed to Home as a session configuration. Stays mounted while Home is, so the hard-lock
// choice survives between openings; everything else starts over at each opening.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { currentDeviceId } from "../../account/device";
import { listDevices, type DeviceRecord } from "../../account/devices";
import type { Blocklist } from "../../model/records";
import type { SessionConfig } from "../../stores/focusSession";
import { ChipStack } from "../../targets";
import {
  breakAdvice,
  breakDigits,
  breakInterval,
  breakLength,
  buildSessionConfig,
  deviceIcon,
  durationDigits,
  durationFields,
  durationMinutes,
  initialDeviceSelection,
  isThisDevice,
  padDuration,
  limitRefusal,
  startRule,
  type DeviceIcon,
} from "./startFocus";
import { Modal } from "../../ui/modal";
import { Switch } from "../../ui/Switch";

export interface StartFocusDialogProps {
  open: boolean;
  onClose: () => void;
  lists: readonly Blocklist[];
  selected: number;
  onSelect: (index: number) => void;
  sound: string;
  onStart: (config: SessionConfig) => void;
  initialMin?: number | null;
  presetMode?: boolean;
  onOpenEditor: () => void;
  editorOpen: boolean;
  // "Add a device": Home closes the dialog and opens the devices screen.
  onAddDevice: () => void;
  // Where the focus goes back when the dialog closes and its opener is gone (a preset's popover)
  // or held no focus.
  returnFocus?: () => HTMLElement | null;
}

const ICONS: Record<DeviceIcon, string> = { mac: "💻", phone: "📱", tablet: "📲" };

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="flex flex-col gap-2">
      <h3 className="text-[11px] font-semibold tracking-wider uppercase opacity-70">{title}</h3>
      {children}
    </section>
  );
}

export function StartFocusDialog(props: StartFocusDialogProps) {
  const { open, onClose, lists, selected, onSelect, sound, onStart, initialMin, presetMode = false, onOpenEditor, editorOpen, onAddDevice, returnFocus } = props;
  const [devices, setDevices] = useState<DeviceRecord[]>([]);
  const [chosen, setChosen] = useState<string[]>([]);
  const [hours, setHours] = useState("");
  const [minutes, setMinutes] = useState("");
  const [blen, setBlen] = useState("5");
  const [bevery, setBevery] = useState("60");
  const [breaksOn, setBreaksOn] = useState(false);
  const [picked, setPicked] = useState(!presetMode);
  const [hardLock, setHardLock] = useState(true);
  // Set by a Start the limits refused; the reason then follows the fields until they fit.
  const [refused, setRefused] = useState(false);
  const minutesField = useRef<HTMLInputElement>(null);
  const listCount = useRef(lists.length);

  // Each opening starts over (the hard lock excepted) and reads the devices afresh.
  useEffect(() => {
    if (!open) return;
    const fields = durationFields(initialMin);
    setHours(fields.hours);
    setMinutes(fields.minutes);
    setBlen("5");
    setBevery("60");
    setBreaksOn(false);
    setPicked(!presetMode);
    setRefused(false);
    setDevices([]);
    setChosen([]);
    listCount.current = lists.length;
    let live = true;
    listDevices()
      .then((found) => {
        if (!live) return;
        setDevices(found);
        setChosen(initialDeviceSelection(found, currentDeviceId()));
      })
      .catch(() => undefined);
    return () => {
      live = false;
    };
    // Only an opening resets the fields; later changes of the props must not.
  }, [open]);

  // A list made in the editor above the dialog counts as picked.
  useEffect(() => {
    if (open && lists.length > listCount.current) setPicked(true);
    listCount.current = lists.length;
  }, [open, lists.length]);

  // The block-list editor opened above the dialog takes Escape first and leaves the dialog open.
  const escape = () => {
    if (!editorOpen) onClose();
  };

  if (!open) return null;

  const totalMin = durationMinutes(hours, minutes);
  const b = breakLength(blen);
  const i = breakInterval(bevery);
  const rule = startRule(lists, selected, picked);
  const thisId = currentDeviceId();

  const toggleDevice = (d: DeviceRecord) => {
    if (isThisDevice(d, thisId) || !d.deviceId) return;
    const id = d.deviceId;
    setChosen((old) => (old.includes(id) ? old.filter((x) => x !== id) : [...old, id]));
  };

  const refusal = refused ? limitRefusal(totalMin, hardLock) : null;

  const start = () => {
    if (!rule.canStart) return;
    if (limitRefusal(totalMin, hardLock)) {
      setRefused(true);
      return;
    }
    onStart(buildSessionConfig({ list: lists[selected], totalMin, breaksOn, blen: b, bevery: i, hardLock, sound, targetDeviceIds: chosen }));
  };

  return (
    <Modal onEscape={escape} onBackdrop={onClose} returnFocus={returnFocus} className="z-50 bg-black/35" testId="start-focus-backdrop">
      <div role="dialog" aria-modal="true" aria-label="Lock in" className="flex max-h-[90vh] w-[560px] max-w-[95vw] flex-col gap-4 overflow-hidden rounded-3xl bg-[#f7f2ea] p-6 shadow-2xl">
        <header className="flex items-start justify-between gap-3">
          <div>
            <h2 className="text-2xl font-bold">Lock in</h2>
            <p className="text-sm opacity-70">Choose what to block and for how long.</p>
          </div>
          <button type="button" aria-label="Close" className="rounded-full px-2 text-lg" onClick={onClose}>
            ×
          </button>
        </header>

        {/* On a short window only the choices scroll: the heading and Start Focus stay in view. */}
        <div data-testid="start-focus-body" className="-mx-2 flex min-h-0 flex-1 flex-col gap-5 overflow-y-auto px-2 py-1">
          <Section title="Devices">
            {devices.length === 0 ? (
              <p className="text-sm opacity-70">Just this Mac for now. Sign in to Kelvane on your iPhone and it’ll appear here to invite.</p>
            ) : (
              <ul className="flex flex-col gap-1">
                {devices.map((d, n) => {
                  const mine = isThisDevice(d, thisId);
                  const on = !mine && !!d.deviceId && chosen.includes(d.deviceId);
                  return (
                    <li key={d.id ?? d.deviceId ?? n}>
                      <button
                        type="button"
                        aria-pressed={mine ? undefined : on}
                        disabled={mine}
                        onClick={() => toggleDevice(d)}
                        className="flex w-full items-center gap-3 rounded-2xl bg-white px-3 py-2 text-left disabled:cursor-default"
                      >
                        <span aria-hidden="true">{ICONS[deviceIcon(d)]}</span>
                        <span className="flex-1 text-sm font-medium">{d.name || "Device"}</span>
                        {mine ? <span className="text-xs opacity-70">This Mac</span> : on ? <span aria-label="Selected">✓</span> : null}
                      </button>
                    </li>
                  );
                })}
              </ul>
            )}
            <button type="button" className="self-start text-sm font-semibold underline" onClick={onAddDevice}>
              Add a device
            </button>
          </Section>

          <Section title="Duration">
            <div className="flex items-center gap-2">
              <input
                aria-label="Hours"
                inputMode="numeric"
                placeholder="00"
                value={hours}
                className="w-14 rounded-xl bg-white px-2 py-2 text-center text-xl font-bold"
                onChange={(e) => {
                  const v = durationDigits(e.target.value);
                  setHours(v);
                  if (v.length === 2) minutesField.current?.focus();
                }}
                onBlur={() => setHours((v) => padDuration(v))}
                onKeyDown={(e) => e.key === "Enter" && setHours((v) => padDuration(v))}
              />
              <span>h</span>
              <input
                ref={minutesField}
                aria-label="Minutes"
                inputMode="numeric"
                placeholder="00"
                value={minutes}
                className="w-14 rounded-xl bg-white px-2 py-2 text-center text-xl font-bold"
                onChange={(e) => setMinutes(durationDigits(e.target.value))}
                onBlur={() => setMinutes((v) => padDuration(v))}
                onKeyDown={(e) => e.key === "Enter" && setMinutes((v) => padDuration(v))}
              />
              <span>m</span>
            </div>
            <div className="flex items-center justify-between">
              <span className="text-sm font-medium">Allow breaks</span>
              <Switch on={breaksOn} onChange={setBreaksOn} label="Allow breaks" />
            </div>
            {breaksOn && (
              <>
                <div className="flex items-center gap-2 text-sm">
                  <input
                    aria-label="Break length"
                    inputMode="numeric"
                    value={blen}
                    className="w-14 rounded-xl bg-white px-2 py-1 text-center"
                    onChange={(e) => setBlen(breakDigits(e.target.value))}
                    onBlur={() => setBlen((v) => String(breakLength(v)))}
                    onKeyDown={(e) => e.key === "Enter" && setBlen((v) => String(breakLength(v)))}
                  />
                  <span>min every</span>
                  <input
                    aria-label="Break interval"
                    inputMode="numeric"
                    value={bevery}
                    className="w-16 rounded-xl bg-white px-2 py-1 text-center"
                    onChange={(e) => setBevery(breakDigits(e.target.value))}
                    onBlur={() => setBevery((v) => String(breakInterval(v)))}
                    onKeyDown={(e) => e.key === "Enter" && setBevery((v) => String(breakInterval(v)))}
                  />
                  <span>min</span>
                </div>
                <p className="text-sm opacity-70" data-testid="break-advice">
                  {breakAdvice(totalMin, i, b)}
                </p>
              </>
            )}
          </Section>

          <Section title="Blocklist">
            <div role="radiogroup" aria-label="Blocklist" className="flex flex-col gap-1">
              {lists.map((list, n) => {
                const on = picked && n === selected;
                return (
                  <button
                    key={list.id}
                    type="button"
                    role="radio"
                    aria-checked={on}
                    onClick={() => {
                      onSelect(n);
                      setPicked(true);
                    }}
                    className={`flex items-center gap-3 rounded-2xl px-3 py-2 text-left ${on ? "bg-white ring-2 ring-neutral-900" : "bg-white/70"}`}
                  >
                    <span className="flex-1">
                      <span className="block text-sm font-semibold">{list.name || "Untitled"}</span>
                      <span className="block text-xs opacity-70">{list.count}</span>
                    </span>
                    <ChipStack chips={(list.apps ?? []).slice(0, 5)} size={22} />
                    {on && <span aria-hidden="true">✓</span>}
                  </button>
                );
              })}
            </div>
            <button type="button" className="self-start text-sm font-semibold underline" onClick={onOpenEditor}>
              Add blocklist
            </button>
          </Section>

          <section className="flex items-center gap-3 rounded-2xl bg-white p-4">
            <span aria-hidden="true">🔒</span>
            <div className="flex-1">
              <p className="text-sm font-semibold">
                Hard lock-in <span className="ml-1 rounded-full bg-[#fbe4e0] px-2 py-0.5 text-[11px] text-[#a42b1b]">Recommended</span>
              </p>
              <p className="text-xs opacity-70">{hardLock ? "Locked in. There's no way out until your timer ends." : "Once started, blocks stay active for the full timer."}</p>
            </div>
            <Switch on={hardLock} onChange={setHardLock} label="Hard lock-in" />
          </section>
        </div>

        <div className="flex shrink-0 flex-col gap-2">
          {rule.note && <p className="text-sm font-medium text-[#a42b1b]">{rule.note}</p>}
          {refusal && (
            <p role="alert" className="text-sm font-medium text-[#a42b1b]">
              {refusal}
            </p>
          )}
          <button
            type="button"
            disabled={!rule.canStart}
            onClick={start}
            className="rounded-full bg-neutral-900 px-5 py-3 font-semibold text-white disabled:opacity-40"
          >
            {rule.button}
          </button>
        </div>
      </div>
    </Modal>
  );
}
