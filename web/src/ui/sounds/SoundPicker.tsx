// The focus-sound picker dialog: the now-playing card and the library, without a volume control.
import { useEffect, useRef } from "react";
import { createPortal } from "react-dom";
import { LibraryHeading, NowPlayingCard, SoundCategoryList } from "./SoundLibrary";

const FOCUSABLE = 'button:not([disabled]), [href], input:not([disabled]), select, textarea, [tabindex]:not([tabindex="-1"])';

export function SoundPicker({ open, onClose }: { open: boolean; onClose: () => void }) {
  const dialog = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!open) return;
    dialog.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        e.stopImmediatePropagation();
        onClose();
        return;
      }
      if (e.key !== "Tab" || !dialog.current) return;
      const all = [...dialog.current.querySelectorAll<HTMLElement>(FOCUSABLE)];
      const shown = all.filter((el) => el.getClientRects().length > 0);
      // Without layout (no rectangles at all) every element counts as shown.
      const items = shown.length > 0 ? shown : all;
      if (items.length === 0) return;
      const first = items[0];
      const last = items[items.length - 1];
      const active = document.activeElement;
      const inside = active instanceof Node && dialog.current.contains(active);
      if (e.shiftKey && (!inside || active === first || active === dialog.current)) {
        e.preventDefault();
        last.focus();
      } else if (!e.shiftKey && (!inside || active === last)) {
        e.preventDefault();
        first.focus();
      }
    };
    // Capture: the picker sees Escape and Tab before any other handler of the page.
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [open, onClose]);

  if (!open) return null;
  return createPortal(
    <div
      className="fixed inset-0 z-50 flex items-center justify-center bg-black/35"
      data-testid="sound-picker-backdrop"
      onClick={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div
        ref={dialog}
        role="dialog"
        aria-modal="true"
        aria-label="Focus sounds"
        tabIndex={-1}
        className="flex w-[680px] max-w-[95vw] flex-col gap-4 overflow-y-auto rounded-3xl p-6 shadow-2xl outline-none"
        style={{ maxHeight: "88vh", background: "#f7f2ea" }}
      >
        <header className="flex items-center justify-between">
          <h2 className="text-xl font-bold">Focus sounds</h2>
          <button type="button" aria-label="Close" className="rounded-full px-2 text-lg" onClick={onClose}>
            ×
          </button>
        </header>
        <NowPlayingCard emptyTitle="Nothing playing" emptyLine="Pick an ambience below" />
        <LibraryHeading />
        <SoundCategoryList openCurrent={false} />
      </div>
    </div>,
    // Inside the workspace's root, so the dark theme's inversion reaches it.
    document.querySelector(".app-root") ?? document.body,
  );
}
