// The frame of a confirmation that sits above everything, settings included: a backdrop, Escape and a
// press on the backdrop cancel unless the caller says the dialog is busy.
import { useId, type ReactNode } from "react";
import { PadlockGlyph } from "../entry/frame";
import { Modal } from "../modal";

export function AlertDialog({
  title,
  titleColor,
  onCancel,
  busy,
  label,
  children,
}: {
  title: ReactNode;
  titleColor?: string;
  onCancel: () => void;
  busy: boolean;
  label?: string;
  children: ReactNode;
}) {
  const titleId = useId();
  // Above the settings dialog it takes Escape first, so the settings stay open beneath it.
  return (
    <Modal onEscape={onCancel} onBackdrop={onCancel} backdropGesture="press" busy={busy} portal="body" className="z-[70] bg-black/35 p-6">
      <div
        role="alertdialog"
        aria-modal="true"
        aria-label={label}
        aria-labelledby={label ? undefined : titleId}
        className="kl-rise w-[420px] max-w-full rounded-2xl bg-white p-6 text-[#1a1714] shadow-2xl"
      >
        <h2 id={titleId} className="mb-2 text-[18px] font-bold" style={titleColor ? { color: titleColor } : undefined}>
          {title}
        </h2>
        {children}
      </div>
    </Modal>
  );
}

export function PadlockNote({ children }: { children: ReactNode }) {
  return (
    <p className="mt-2 flex items-center gap-1.5 text-[12.5px] font-medium text-black/60">
      <PadlockGlyph size={13} />
      <span>{children}</span>
    </p>
  );
}

export const DANGER_RED = "#b3261e";
