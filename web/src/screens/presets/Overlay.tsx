import { useEffect, useRef, type ReactNode } from "react";
import { createPortal } from "react-dom";

// The backdrop shared by the preset dialogs: a click on it or Escape closes.
export function Overlay({ onClose, children, zIndex = 70 }: { onClose: () => void; children: ReactNode; zIndex?: number }) {
  // Only a press that starts and ends on the backdrop closes: a drag out of a field does not.
  const pressedBackdrop = useRef(false);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") onClose();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onClose]);
  const host = document.querySelector(".app-root") ?? document.body;
  return createPortal(
    <div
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
