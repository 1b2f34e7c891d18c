// Home's card that opens the feedback board; it owns its own board.
import { useState } from "react";
import { FeedbackBoard } from "./FeedbackBoard";

export function FeedbackCard() {
  const [open, setOpen] = useState(false);
  return (
    <>
      <div
        role="button"
        tabIndex={0}
        className="cursor-pointer rounded-3xl bg-white p-5"
        onClick={() => setOpen(true)}
        onKeyDown={(e) => {
          if (e.key === "Enter" || e.key === " ") {
            e.preventDefault();
            setOpen(true);
          }
        }}
      >
        <p className="text-[11px] font-semibold tracking-wider uppercase opacity-70">Your ideas</p>
        <p className="mt-1 text-lg font-bold">Missing something?</p>
        <p className="text-sm opacity-70">Tell us what would help you lock in.</p>
        <span className="mt-3 inline-flex items-center gap-2 rounded-full bg-neutral-900 px-4 py-1.5 text-sm font-semibold text-white">
          <span aria-hidden="true">✦</span>Suggest a feature
        </span>
      </div>
      <FeedbackBoard open={open} onClose={() => setOpen(false)} />
    </>
  );
}
