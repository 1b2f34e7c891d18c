// The Focus sounds screen: what plays, its volume, and the library.
import { useRef, type KeyboardEvent, type PointerEvent } from "react";
import { useNavigate } from "react-router";
import { availableSoundCount } from "../../model/sounds";
import { LibraryHeading, NowPlayingCard, SoundCategoryList } from "../../ui/sounds/SoundLibrary";
import { useSoundCtx } from "../../ui/sounds/SoundProvider";

const VOLUME_STEP = 0.05;

function VolumeSlider() {
  const { vol, setVol } = useSoundCtx();
  const track = useRef<HTMLDivElement>(null);
  const percent = Math.round(vol * 100);
  const fromPointer = (e: PointerEvent<HTMLDivElement>) => {
    const box = track.current?.getBoundingClientRect();
    if (!box || box.width <= 0) return;
    setVol((e.clientX - box.left) / box.width);
  };
  const onKey = (e: KeyboardEvent<HTMLDivElement>) => {
    const step = e.key === "ArrowRight" || e.key === "ArrowUp" ? VOLUME_STEP : e.key === "ArrowLeft" || e.key === "ArrowDown" ? -VOLUME_STEP : 0;
    if (step === 0) return;
    e.preventDefault();
    // Whole percents, so that repeated steps do not drift.
    setVol(Math.round((vol + step) * 100) / 100);
  };
  return (
    <div className="flex items-center gap-4 rounded-3xl bg-white p-5">
      <div
        ref={track}
        role="slider"
        tabIndex={0}
        aria-label="Volume"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={percent}
        className="relative h-2 flex-1 cursor-pointer rounded-full bg-neutral-200"
        onPointerDown={(e) => {
          e.currentTarget.setPointerCapture?.(e.pointerId);
          fromPointer(e);
        }}
        onPointerMove={(e) => {
          if (e.buttons & 1) fromPointer(e);
        }}
        onKeyDown={onKey}
      >
        <div className="absolute inset-y-0 left-0 rounded-full bg-neutral-900" style={{ width: `${percent}%` }} />
      </div>
      <span className="w-12 text-right text-sm tabular-nums" data-testid="volume-value">
        {percent}%
      </span>
    </div>
  );
}

export function SoundsPage() {
  const navigate = useNavigate();
  return (
    <div className="mx-auto w-full max-w-[760px] space-y-5 px-8 py-8">
      <header className="flex items-start gap-3">
        <button type="button" aria-label="Back" className="mt-1 rounded-full px-2 text-xl" onClick={() => navigate("/")}>
          ‹
        </button>
        <div>
          <h1 className="text-3xl font-bold">Focus sounds</h1>
          <p className="opacity-70">{availableSoundCount} ambiences, streamed. Pick one and let it run under your session.</p>
        </div>
      </header>
      <NowPlayingCard emptyTitle="Nothing playing yet" emptyLine="Pick an ambience to start" />
      <VolumeSlider />
      <LibraryHeading />
      <SoundCategoryList openCurrent />
    </div>
  );
}
