// The focus-sound picker dialog: the now-playing card and the library, without a volume control.
import { Modal } from "../modal";
import { LibraryHeading, NowPlayingCard, SoundCategoryList } from "./SoundLibrary";

export function SoundPicker({ open, onClose }: { open: boolean; onClose: () => void }) {
  if (!open) return null;
  // Inside the workspace's root, so the dark theme's inversion reaches it.
  return (
    <Modal onEscape={onClose} onBackdrop={onClose} portal="app-root" className="z-50 bg-black/35" testId="sound-picker-backdrop">
      <div
        role="dialog"
        aria-modal="true"
        aria-label="Focus sounds"
        tabIndex={-1}
        className="flex w-[680px] max-w-[95vw] flex-col gap-4 overflow-hidden rounded-3xl p-6 shadow-2xl outline-none"
        style={{ maxHeight: "88vh", background: "#f7f2ea" }}
      >
        <header className="flex items-center justify-between">
          <h2 className="text-xl font-bold">Focus sounds</h2>
          <button type="button" aria-label="Close" className="rounded-full px-2 text-lg" onClick={onClose}>
            ×
          </button>
        </header>
        {/* The heading and its close button stay in view; the library scrolls under them. */}
        <div className="-mx-2 flex min-h-0 flex-1 flex-col gap-4 overflow-y-auto px-2">
          <NowPlayingCard emptyTitle="Nothing playing" emptyLine="Pick an ambience below" />
          <LibraryHeading />
          <SoundCategoryList openCurrent={false} />
        </div>
      </div>
    </Modal>
  );
}
