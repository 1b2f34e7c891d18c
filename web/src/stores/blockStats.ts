// The helper's block statistics as last read; kept for the page's life, never persisted.
import { create } from "zustand";
import { readBlockStats } from "../bridge/commands";
import type { BlockStats } from "../bridge/types";

export interface BlockStatsState {
  stats: BlockStats | null;
  refresh(): Promise<void>;
}

export const useBlockStats = create<BlockStatsState>()((set) => ({
  stats: null,
  async refresh() {
    set({ stats: await readBlockStats() });
  },
}));
