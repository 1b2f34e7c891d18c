// Small pictures of the focus-sound screens: category glyphs, the wave strip and equaliser bars.
const ACCENT = "#A42B1B";

const GLYPHS: Readonly<Record<string, string>> = {
  coffee: "M5 9h11v5a5 5 0 0 1-5 5h-1a5 5 0 0 1-5-5V9zM16 10h1.5a2.5 2.5 0 0 1 0 5H16M8 3v3M11 3v3M14 3v3",
  office: "M5 21V5l8-2v18M13 9h6v12M8 8h2M8 12h2M8 16h2M16 13h1M16 17h1M3 21h18",
  nature: "M5 19c0-8 6-14 15-14 0 9-6 15-14 15M5 19l8-8",
  music: "M9 18V6l11-2v12M9 18a3 3 0 1 1-6 0 3 3 0 0 1 6 0zM20 16a3 3 0 1 1-6 0 3 3 0 0 1 6 0z",
  brain: "M9 4a3 3 0 0 0-3 3 3 3 0 0 0-2 5 3 3 0 0 0 2 5 3 3 0 0 0 6 1V5a2 2 0 0 0-3-1zM15 4a3 3 0 0 1 3 3 3 3 0 0 1 2 5 3 3 0 0 1-2 5 3 3 0 0 1-6 1",
  pomodoro: "M12 8v5l3 2M9 2h6M12 5a8 8 0 1 0 0 16 8 8 0 0 0 0-16z",
};
const PULSE = "M3 12h4l2-6 4 12 2-6h6";

export function SoundCategoryIcon({ icon, size = 22, color = "currentColor" }: { icon: string; size?: number; color?: string }) {
  return (
    <svg aria-hidden="true" width={size} height={size} viewBox="0 0 24 24" fill="none" stroke={color} strokeWidth="1.7" strokeLinecap="round" strokeLinejoin="round">
      <path d={GLYPHS[icon] ?? PULSE} />
    </svg>
  );
}

export const WAVE_BARS = 48;

export function waveBarHeight(t: number): number {
  return 7 + Math.round(9 * (1 + Math.sin(0.6 * t)) + 4 * (1 + Math.sin(1.7 * t)));
}

export function WaveStrip({ playing }: { playing: boolean }) {
  return (
    <div className={`fs-wave flex h-10 items-center gap-[2px] ${playing ? "fs-on" : ""}`} aria-hidden="true" data-testid="wave-strip">
      {Array.from({ length: WAVE_BARS }, (_, t) => (
        <span
          key={t}
          className="inline-block w-[3px] rounded-full"
          style={{
            height: waveBarHeight(t),
            background: playing ? ACCENT : "#b9b1a5",
            opacity: playing ? 1 : 0.5,
            animationDelay: `${(t % 6) * 0.12}s`,
          }}
        />
      ))}
    </div>
  );
}

export function EqualizerBars({ color, size = 14 }: { color: string; size?: number }) {
  return (
    <span className="fs-eqb inline-flex items-end gap-[2px]" style={{ height: size }} aria-hidden="true" data-testid="equalizer">
      {[0, 1, 2, 3].map((i) => (
        <span key={i} className="inline-block w-[3px] rounded-sm" style={{ height: size, background: color, animationDelay: `${i * 0.18}s` }} />
      ))}
    </span>
  );
}
