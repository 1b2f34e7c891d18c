// The user's presets; a new installation starts with the four defaults.
import { registerAccountReset } from "../account/wipe";
import { DEFAULT_PRESETS } from "../model/constants";
import type { Preset } from "../model/records";
import { newUuid } from "../model/uuid";
import { STORAGE_KEYS } from "../storage/keys";
import { createPersistedStore } from "./persisted";
import { readPreset } from "../model/recordGuards";

export interface PresetsState {
  presets: Preset[];
  add(preset: Omit<Preset, "id"> & { id?: string }): Preset;
  remove(id: string): void;
}

// Drawn once per page load; an account switch brings back these very presets, ids included.
const initialPresets: readonly Preset[] = DEFAULT_PRESETS.map((p) => ({ ...p, id: newUuid() }));

export const usePresets = createPersistedStore<Pick<PresetsState, "presets">, PresetsState>(
  STORAGE_KEYS.presets,
  { presets: { entries: readPreset } },
  (set, get) => ({
    presets: [...initialPresets],
    add(preset) {
      const times = preset.allDay ? { start: "00:00", end: "23:59" } : {};
      const stored: Preset = { ...preset, ...times, id: newUuid() };
      set({ presets: [...get().presets, stored] });
      return stored;
    },
    remove(id) {
      set({ presets: get().presets.filter((p) => p.id !== id) });
    },
  }),
);

registerAccountReset("presets", () => usePresets.setState({ presets: [...initialPresets] }));
