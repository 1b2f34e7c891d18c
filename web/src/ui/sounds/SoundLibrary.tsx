// The parts the Sounds screen and the picker share: the now-playing card and the category list.
import { useState } from "react";
import { formatElapsed, SOUND_CATALOG, soundById } from "../../model/sounds";
import type { SoundPhase } from "./player";
import { useSoundCtx } from "./SoundProvider";
import { EqualizerBars, SoundCategoryIcon, WaveStrip } from "./visuals";

const STATUS: Record<SoundPhase, string> = {
  error: "Unavailable",
  loading: "Loading…",
  playing: "Playing",
  idle: "Paused",
  empty: "",
};

export function soundStatusText(phase: SoundPhase): string {
  return STATUS[phase];
}

export function NowPlayingCard({ emptyTitle, emptyLine }: { emptyTitle: string; emptyLine: string }) {
  const { sound, phase, elapsed, toggle } = useSoundCtx();
  const current = soundById(sound);
  const playing = phase === "playing";
  return (
    <div className="flex items-center gap-4 rounded-3xl bg-white p-5" data-testid="now-playing">
      {current ? (
        <span
          className="inline-flex h-14 w-14 shrink-0 items-center justify-center rounded-2xl"
          style={{ background: current.category.bg, color: current.category.fg }}
        >
          <SoundCategoryIcon icon={current.category.icon} size={28} />
        </span>
      ) : (
        <span className="inline-flex h-14 w-14 shrink-0 items-center justify-center rounded-2xl border-2 border-dashed border-neutral-300 text-neutral-400">
          <SoundCategoryIcon icon="music" size={26} />
        </span>
      )}
      <div className="min-w-0 flex-1">
        <p className="truncate text-lg font-bold" data-testid="now-playing-title">
          {current ? current.sound.name : emptyTitle}
        </p>
        <p className="text-sm opacity-70" data-testid="now-playing-status">
          {current ? `${current.category.name} · ${STATUS[phase]}` : emptyLine}
        </p>
        {current && elapsed > 0 && (
          <p className="text-xs tabular-nums opacity-70" data-testid="now-playing-elapsed">
            {formatElapsed(elapsed)}
          </p>
        )}
        <WaveStrip playing={playing} />
      </div>
      <button
        type="button"
        aria-label={playing ? "Pause" : "Play"}
        disabled={!current || phase === "loading"}
        className="inline-flex h-12 w-12 shrink-0 items-center justify-center rounded-full bg-neutral-900 text-white disabled:opacity-40"
        onClick={toggle}
      >
        <span aria-hidden="true">{playing ? "❚❚" : "▶"}</span>
      </button>
    </div>
  );
}

export function SoundCategoryList({ openCurrent }: { openCurrent: boolean }) {
  const { sound, phase, elapsed, pick } = useSoundCtx();
  const currentCategory = soundById(sound)?.category.id ?? null;
  const [openId, setOpenId] = useState<string | null>(openCurrent ? currentCategory : null);
  return (
    <ul className="space-y-2">
      {SOUND_CATALOG.map((c) => {
        const open = openId === c.id;
        const playsHere = currentCategory === c.id && phase === "playing";
        return (
          <li key={c.id} className="rounded-2xl bg-white">
            <button
              type="button"
              aria-expanded={open}
              className="flex w-full items-center gap-3 p-3 text-left"
              onClick={() => setOpenId(open ? null : c.id)}
            >
              <span className="inline-flex h-10 w-10 items-center justify-center rounded-xl" style={{ background: c.bg, color: c.fg }}>
                <SoundCategoryIcon icon={c.icon} />
              </span>
              <span className="flex-1">
                <span className="block font-semibold">{c.name}</span>
                <span className="block text-xs opacity-70">
                  {c.subtitle} · {c.sounds.length} sounds
                </span>
              </span>
              {playsHere ? (
                <EqualizerBars color={c.fg} />
              ) : (
                <span aria-hidden="true" className={`transition-transform ${open ? "rotate-90" : ""}`}>
                  ›
                </span>
              )}
            </button>
            {open && (
              <ul className="px-3 pb-3" aria-label={c.name}>
                {c.sounds.map((s) => {
                  const isCurrent = s.id === sound;
                  return (
                    <li key={s.id}>
                      <button
                        type="button"
                        disabled={s.pending}
                        className="flex w-full items-center gap-3 rounded-xl px-2 py-1.5 text-left hover:bg-neutral-50 disabled:opacity-50"
                        onClick={() => pick(s.id)}
                      >
                        {isCurrent && phase === "playing" ? <EqualizerBars color={c.fg} size={10} /> : <span aria-hidden="true">▶</span>}
                        <span className={`flex-1 ${isCurrent ? "font-bold" : ""}`}>{s.name}</span>
                        {s.pending && <span className="text-xs opacity-70">Soon</span>}
                        {isCurrent && phase === "idle" && elapsed > 0 && (
                          <span className="text-xs tabular-nums opacity-70">{formatElapsed(elapsed)}</span>
                        )}
                      </button>
                    </li>
                  );
                })}
              </ul>
            )}
          </li>
        );
      })}
    </ul>
  );
}

export function LibraryHeading() {
  const { sound, stop } = useSoundCtx();
  return (
    <div className="flex items-center justify-between">
      <h2 className="text-lg font-bold">Library</h2>
      <button type="button" disabled={!sound} className="text-sm underline disabled:opacity-40" onClick={stop}>
        Turn off
      </button>
    </div>
  );
}
