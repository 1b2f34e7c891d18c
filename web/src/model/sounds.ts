// The focus-sound catalogue: six categories of looping tracks kept on the sound host under
// "/Sounds/{folder}/{key}.mp3". Pending tracks are listed as "Soon" and cannot be played.
import { soundBase } from "../bridge/settings";

export type SoundIconId = "coffee" | "office" | "nature" | "music" | "brain" | "pomodoro";

export interface SoundTrack {
  // "{category id}/{file key}", e.g. "coffee/athens".
  id: string;
  name: string;
  url: string;
  pending?: true;
}

export interface SoundCategory {
  id: string;
  folder: string;
  name: string;
  subtitle: string;
  bg: string;
  fg: string;
  icon: SoundIconId;
  sounds: SoundTrack[];
}

type TrackRow = [key: string, name: string, pending?: "pending"];

const CATEGORIES: ReadonlyArray<Omit<SoundCategory, "sounds"> & { tracks: TrackRow[] }> = [
  {
    id: "coffee",
    folder: "1 - Coffee Shops",
    name: "Coffee Shops",
    subtitle: "Coffee shops worldwide",
    bg: "#f4e7d6",
    fg: "#b08646",
    icon: "coffee",
    tracks: [
      ["athens", "Athens"],
      ["berlin", "Berlin"],
      ["brussels", "Brussels"],
      ["denver", "Denver"],
      ["london", "London"],
      ["los_angeles", "Los Angeles"],
      ["new_york", "New York"],
      ["reykjavik", "Reykjavík", "pending"],
      ["san_francisco", "San Francisco", "pending"],
      ["santiago", "Santiago", "pending"],
      ["stockholm", "Stockholm", "pending"],
    ],
  },
  {
    id: "offices",
    folder: "2 - Offices",
    name: "Offices",
    subtitle: "Office ambiences",
    bg: "#dbe8f5",
    fg: "#5a7db8",
    icon: "office",
    tracks: [
      ["hadden", "Hadden"],
      ["tyrell", "Tyrell", "pending"],
      ["virtucon", "Virtucon", "pending"],
    ],
  },
  {
    id: "nature",
    folder: "3 - Nature",
    name: "Nature",
    subtitle: "Forest, water, open air",
    bg: "#dcefdc",
    fg: "#54a078",
    icon: "nature",
    tracks: [
      ["beach_haven", "Beach Haven"],
      ["big_meadows", "Big Meadows"],
      ["dunstable_cottage", "Dunstable Cottage"],
      ["gem_lake", "Gem Lake"],
      ["gloucester_garden", "Gloucester Garden"],
      ["moraine_park", "Moraine Park"],
      ["sonoma", "Sonoma", "pending"],
      ["taos", "Taos", "pending"],
    ],
  },
  {
    id: "music",
    folder: "4 - Music",
    name: "Focus Music",
    subtitle: "Instrumental music",
    bg: "#ede3f0",
    fg: "#8a6b96",
    icon: "music",
    tracks: [
      ["arc", "Arc"],
      ["aurea", "Aurea"],
      ["claritas", "Claritas"],
      ["dulcis", "Dulcis"],
      ["io", "Io"],
      ["lux", "Lux"],
      ["mariposa", "Mariposa"],
      ["sky", "Sky", "pending"],
      ["sonora", "Sonora", "pending"],
    ],
  },
  {
    id: "brain",
    folder: "5 - Brainwave",
    name: "Neuroscience",
    subtitle: "Brainwave focus tracks",
    bg: "#d3e6e6",
    fg: "#4f8a86",
    icon: "brain",
    tracks: [
      ["apex", "Apex Amplitude"],
      ["moon_cycles", "Moon Cycles"],
      ["pando", "Pando"],
      ["predictions", "Predictions", "pending"],
      ["zero_gravity", "Zero Gravity", "pending"],
    ],
  },
  {
    id: "pomodoro",
    folder: "6 - Pomodoro",
    name: "Pomodoro",
    subtitle: "25 + 5 min cycles",
    bg: "#f4ded6",
    fg: "#c0654a",
    icon: "pomodoro",
    tracks: [
      ["aurea_pomodoro", "Aurea"],
      ["claritas_pomodoro", "Claritas"],
      ["dulcis_pomodoro", "Dulcis"],
      ["lux_pomodoro", "Lux"],
      ["mariposa_pomodoro", "Mariposa"],
      ["sonora_pomodoro", "Sonora"],
    ],
  },
];

export function soundUrl(folder: string, key: string): string {
  return `${soundBase()}/${encodeURIComponent(folder)}/${key}.mp3`;
}

// Built once at load: the sound host is handed by the program before the page's scripts run.
export const SOUND_CATALOG: readonly SoundCategory[] = Object.freeze(
  CATEGORIES.map(({ tracks, ...c }) => ({
    ...c,
    sounds: tracks.map(([key, name, pending]) => ({
      id: `${c.id}/${key}`,
      name,
      url: soundUrl(c.folder, key),
      ...(pending ? { pending: true as const } : {}),
    })),
  })),
);

export const availableSoundCount: number = SOUND_CATALOG.reduce(
  (n, c) => n + c.sounds.filter((s) => !s.pending).length,
  0,
);

export function soundById(id: string | null | undefined): { sound: SoundTrack; category: SoundCategory } | null {
  if (!id) return null;
  for (const category of SOUND_CATALOG) {
    const sound = category.sounds.find((s) => s.id === id);
    if (sound) return { sound, category };
  }
  return null;
}

// 4,503 s → "75:03"; minutes are not capped.
export function formatElapsed(s: number): string {
  const t = Number.isFinite(s) ? Math.max(0, Math.floor(s)) : 0;
  return `${Math.floor(t / 60)}:${String(t % 60).padStart(2, "0")}`;
}
