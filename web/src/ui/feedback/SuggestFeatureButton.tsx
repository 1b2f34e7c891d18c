// The "Suggest a feature" pill of the active-session screen; it owns its own feedback board.
import { useState } from "react";
import { FeedbackBoard } from "./FeedbackBoard";

export function SuggestFeatureButton() {
  const [open, setOpen] = useState(false);
  return (
    <>
      <div
        role="button"
        tabIndex={0}
        title="Suggest a feature"
        className="inline-flex cursor-pointer items-center gap-2 rounded-full bg-white/80 px-4 py-2"
        onClick={() => setOpen(true)}
        onKeyDown={(e) => {
          if (e.key === "Enter" || e.key === " ") {
            e.preventDefault();
            setOpen(true);
          }
        }}
      >
        <svg aria-hidden="true" width="16" height="16" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="1.8">
          <path d="M9 18h6M10 21h4M12 3a6 6 0 0 0-3.5 10.9c.6.5 1 1.2 1 2V16h5v-.1c0-.8.4-1.5 1-2A6 6 0 0 0 12 3z" />
        </svg>
        <span className="flex flex-col leading-tight">
          <span className="text-[11px] opacity-70">Missing something?</span>
          <span className="text-sm font-semibold">Suggest a feature</span>
        </span>
      </div>
      <FeedbackBoard open={open} onClose={() => setOpen(false)} />
    </>
  );
}
