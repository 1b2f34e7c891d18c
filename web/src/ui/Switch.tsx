// The page's on/off switch: a button with role "switch" that a click, Enter or Space flips once.
// Its look follows where it sits: "compact" in a screen's header, "form" in a dialog's form,
// "settings" in a settings row (green when on), "room" in the study room's form (red when on).
import type { KeyboardEvent } from "react";

export type SwitchLook = "compact" | "form" | "settings" | "room";

interface Look {
  width: number;
  height: number;
  knob: number;
  // Space between the knob and the track's edge.
  inset: number;
  on: string;
  off: string;
  // Whether a switch that cannot be flipped is drawn faded.
  fadesWhenDisabled: boolean;
  knobShadow?: string;
  marginTop?: number;
  cursor?: "pointer";
}

const LOOKS: Record<SwitchLook, Look> = {
  compact: { width: 38, height: 22, knob: 16, inset: 3, on: "#1a1714", off: "#d9d2c7", fadesWhenDisabled: true },
  form: { width: 44, height: 24, knob: 20, inset: 2, on: "#1a1714", off: "rgba(0,0,0,0.15)", fadesWhenDisabled: true },
  settings: {
    width: 44,
    height: 26,
    knob: 20,
    inset: 3,
    on: "#3f8f55",
    off: "rgba(0,0,0,0.18)",
    fadesWhenDisabled: true,
    knobShadow: "0 1px 3px 0 rgb(0 0 0 / 0.1), 0 1px 2px -1px rgb(0 0 0 / 0.1)",
  },
  room: { width: 40, height: 24, knob: 18, inset: 3, on: "#c0392b", off: "#d9cfc2", fadesWhenDisabled: false, marginTop: 2, cursor: "pointer" },
};

export interface SwitchProps {
  on: boolean;
  onChange: (next: boolean) => void;
  // The accessible name.
  label: string;
  look?: SwitchLook;
  title?: string;
  // A change under way: shown faded and not flippable.
  busy?: boolean;
  disabled?: boolean;
  // Flippable, but drawn faded (the flip will be refused and say why).
  dimmed?: boolean;
  className?: string;
}

export function Switch({ on, onChange, label, look = "form", title, busy = false, disabled = false, dimmed = false, className }: SwitchProps) {
  const l = LOOKS[look];
  const off = disabled || busy;
  const flip = () => onChange(!on);
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      flip();
    }
  };
  const opacity = busy ? 0.55 : (disabled && l.fadesWhenDisabled) || dimmed ? 0.45 : 1;
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      aria-label={label}
      aria-busy={busy || undefined}
      title={title}
      disabled={off}
      onClick={flip}
      onKeyDown={onKey}
      className={className}
      style={{
        position: "relative",
        flexShrink: 0,
        width: l.width,
        height: l.height,
        marginTop: l.marginTop,
        borderRadius: l.height / 2,
        background: on ? l.on : l.off,
        opacity,
        cursor: l.cursor,
        transition: "background 150ms",
      }}
    >
      <span
        aria-hidden="true"
        style={{
          position: "absolute",
          top: l.inset,
          left: on ? l.width - l.knob - l.inset : l.inset,
          width: l.knob,
          height: l.knob,
          borderRadius: l.knob / 2,
          background: "#fff",
          boxShadow: l.knobShadow,
          transition: "left 150ms",
        }}
      />
    </button>
  );
}
