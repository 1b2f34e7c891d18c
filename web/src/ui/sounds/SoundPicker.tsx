// The focus-sound picker dialog: the now-playing card and the library, without a volume control.
import { useRef } from "react";
import { createPortal } from "react-dom";
import { useModal } from "../modal";
import { LibraryHeading, NowPlayingCard, SoundCategoryList } from "./SoundLibrary";

export function SoundPicker({ open, onClose }: { open: boolean; onClose: () => void }) {
  const dialog = useRef<HTMLDivElement>(null);
  useModal(dialog, open, onClose);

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
