// The focus-sound catalogue: six categories of looping tracks kept on the sound host under
// "/Sounds/{folder}/{key}.mp3". Pending tracks are listed as "Soon" and cannot be played.
import { soundBase } from "../bridge/settings";
import { pad } from "./dates";
import catalogData from "./soundCatalog.json";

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

// The catalogue's data is a JSON file so that the build's sound generator reads the same list.
interface CatalogRow extends Omit<SoundCategory, "sounds" | "icon"> {
  icon: string;
  tracks: Array<{ key: string; name: string; pending?: boolean }>;
}

const CATEGORIES = catalogData as CatalogRow[];

export function soundUrl(folder: string, key: string): string {
  return `${soundBase()}/${encodeURIComponent(folder)}/${key}.mp3`;
}

// Built once at load: the sound host is handed by the program before the page's scripts run.
export const SOUND_CATALOG: readonly SoundCategory[] = Object.freeze(
  CATEGORIES.map(({ tracks, ...c }) => ({
    ...c,
    icon: c.icon as SoundIconId,
    sounds: tracks.map(({ key, name, pending }) => ({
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
  return `${Math.floor(t / 60)}:${pad(t % 60)}`;
}
