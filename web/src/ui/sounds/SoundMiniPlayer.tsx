// The compact "Focus Sound" row of the active-session screen; it opens the picker.
import { useState } from "react";
import { formatElapsed, soundById } from "../../model/sounds";
import { SoundPicker } from "./SoundPicker";
import { useSoundCtx } from "./SoundProvider";

export function SoundMiniPlayer() {
  const { sound, phase, elapsed, toggle } = useSoundCtx();
  const [open, setOpen] = useState(false);
  const current = soundById(sound);
  const playing = phase === "playing";
  const status = !current ? "Choose a sound" : playing ? `${current.sound.name} · ${formatElapsed(elapsed)}` : current.sound.name;
  return (
    <>
      <div
        role="button"
        tabIndex={0}
        className="flex cursor-pointer items-center gap-3 rounded-2xl bg-white/80 px-4 py-3"
        data-testid="sound-mini-player"
        onClick={() => setOpen(true)}
        onKeyDown={(e) => {
          if (e.target !== e.currentTarget) return;
          if (e.key === "Enter" || e.key === " ") {
            e.preventDefault();
            setOpen(true);
          }
        }}
      >
        <svg aria-hidden="true" width="18" height="18" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="1.8">
          <path d="M4 9v6h4l5 4V5L8 9H4zM16 9a4 4 0 0 1 0 6M18.5 6.5a8 8 0 0 1 0 11" />
        </svg>
        <span className="flex flex-1 flex-col leading-tight">
          <span className="text-sm font-semibold">Focus Sound</span>
          <span className="text-xs opacity-70" data-testid="sound-mini-status">
            {status}
          </span>
        </span>
        {current && (
          <button
            type="button"
            aria-label={playing ? "Pause" : "Play"}
            disabled={phase === "loading"}
            className="inline-flex h-8 w-8 items-center justify-center rounded-full bg-neutral-900 text-xs text-white disabled:opacity-40"
            onClick={(e) => {
              e.stopPropagation();
              toggle();
            }}
          >
            <span aria-hidden="true">{playing ? "❚❚" : "▶"}</span>
          </button>
        )}
        <span aria-hidden="true">›</span>
      </div>
      <SoundPicker open={open} onClose={() => setOpen(false)} />
    </>
  );
}
