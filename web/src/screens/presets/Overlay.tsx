import { useEffect, type ReactNode } from "react";
import { createPortal } from "react-dom";

// The backdrop shared by the preset dialogs: a click on it or Escape closes.
export function Overlay({ onClose, children, zIndex = 70 }: { onClose: () => void; children: ReactNode; zIndex?: number }) {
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
      onClick={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      {children}
    </div>,
    host,
  );
}
