import { useRef, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { useModal } from "../../../ui/modal";

// The backdrop shared by the preset dialogs: a click on it or Escape closes. The dialog is the
// child with a dialog role; it holds the keyboard while it is shown.
export function Overlay({ onClose, children, zIndex = 70 }: { onClose: () => void; children: ReactNode; zIndex?: number }) {
  // Only a press that starts and ends on the backdrop closes: a drag out of a field does not.
  const pressedBackdrop = useRef(false);
  const backdrop = useRef<HTMLDivElement>(null);
  // Looked up at each use: a popover can turn into its confirmation in place.
  const dialog = useRef({
    get current() {
      return backdrop.current?.querySelector<HTMLElement>('[role="dialog"], [role="alertdialog"]') ?? null;
    },
  }).current;
  useModal(dialog, true, onClose);
  const host = document.querySelector(".app-root") ?? document.body;
  return createPortal(
    <div
      ref={backdrop}
      className="fixed inset-0 flex items-center justify-center bg-black/35 p-4 backdrop-blur-sm"
      style={{ zIndex }}
      data-testid="preset-overlay"
      onMouseDown={(e) => {
        pressedBackdrop.current = e.target === e.currentTarget;
      }}
      onClick={(e) => {
        if (e.target === e.currentTarget && pressedBackdrop.current) onClose();
        pressedBackdrop.current = false;
      }}
    >
      {children}
    </div>,
    host,
  );
}
