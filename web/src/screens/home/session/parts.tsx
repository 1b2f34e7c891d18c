// Pieces the session screens share: the ring timer, the padlock and the dialog box.
import type { ReactNode } from "react";
import { Modal } from "../../../ui/modal";

export const RED = "#A42B1B";
const TRACK = "#ece7df";
const RADIUS = 146;
const STROKE = 14;

export function RingTimer({ progress, children }: { progress: number; children: ReactNode }) {
  const side = (RADIUS + STROKE) * 2;
  const length = 2 * Math.PI * RADIUS;
  const p = Number.isFinite(progress) ? Math.min(1, Math.max(0, progress)) : 0;
  return (
    <div className="kl-ring relative flex items-center justify-center" style={{ width: side, height: side }}>
      <svg aria-hidden="true" width="100%" height="100%" viewBox={`0 0 ${side} ${side}`} className="absolute inset-0">
        <circle cx={side / 2} cy={side / 2} r={RADIUS} fill="none" stroke={TRACK} strokeWidth={STROKE} />
        <circle
          data-testid="ring-arc"
          cx={side / 2}
          cy={side / 2}
          r={RADIUS}
          fill="none"
          stroke={RED}
          strokeWidth={STROKE}
          strokeLinecap="round"
          strokeDasharray={length}
          strokeDashoffset={length * (1 - p)}
          transform={`rotate(-90 ${side / 2} ${side / 2})`}
        />
      </svg>
      <div className="relative flex flex-col items-center">{children}</div>
    </div>
  );
}

export function Padlock({ size = 16, color = RED }: { size?: number; color?: string }) {
  return (
    <svg aria-hidden="true" width={size} height={size} viewBox="0 0 24 24" fill="none" stroke={color} strokeWidth="2.2">
      <rect x="5" y="11" width="14" height="10" rx="2" fill={color} />
      <path d="M8 11V8a4 4 0 0 1 8 0v3" />
    </svg>
  );
}

// The session screens' dialog box. Escape closes it when `onEscape` is given; otherwise the dialog
// keeps the key.
export function SessionDialog({ label, children, onBackdrop, onEscape }: { label: string; children: ReactNode; onBackdrop?: () => void; onEscape?: () => void }) {
  return (
    <Modal onEscape={onEscape} onBackdrop={onBackdrop} className="z-[70] bg-black/30">
      <div
        role="dialog"
        aria-modal="true"
        aria-label={label}
        className="flex max-h-[90vh] w-[440px] max-w-[95vw] flex-col gap-4 overflow-x-hidden overflow-y-auto rounded-3xl bg-[#f7f2ea] p-6 shadow-2xl"
      >
        {children}
      </div>
    </Modal>
  );
}

export const primaryButton =
  "inline-flex items-center justify-center gap-2 rounded-full bg-neutral-900 px-5 py-2.5 text-sm font-semibold text-white disabled:opacity-40";
export const secondaryButton =
  "inline-flex items-center justify-center gap-2 rounded-full bg-white px-5 py-2.5 text-sm font-semibold text-neutral-900 shadow-sm disabled:opacity-40";
