// The user's block lists. Lists of older versions may lack `bundleIds`, `domains` or `appKeys`;
// the readers in model/targets treat a missing one as empty.
import { registerAccountReset } from "../account/wipe";
import type { Blocklist } from "../model/records";
import { newUuid } from "../model/uuid";
import { STORAGE_KEYS } from "../storage/keys";
import { cleanUpLists } from "./migrations";
import { createPersistedStore } from "./persisted";
import { readBlocklist } from "../model/recordGuards";

export type BlocklistInput = Omit<Blocklist, "id"> & { id?: string };

export interface BlocklistsState {
  lists: Blocklist[];
  add(list: BlocklistInput): Blocklist;
  update(id: string, list: BlocklistInput): void;
  remove(id: string): void;
}

export const useBlocklists = createPersistedStore<Pick<BlocklistsState, "lists">, BlocklistsState>(
  STORAGE_KEYS.blocklists,
  { lists: { entries: readBlocklist } },
  (set, get) => ({
    lists: [],
    add(list) {
      const stored: Blocklist = { ...list, id: newUuid() };
      set({ lists: [...get().lists, stored] });
      return stored;
    },
    update(id, list) {
      const lists = get().lists;
      if (!lists.some((l) => l.id === id)) return;
      set({ lists: lists.map((l) => (l.id === id ? { ...list, id } : l)) });
    },
    remove(id) {
      set({ lists: get().lists.filter((l) => l.id !== id) });
    },
  }),
);

{
  const before = useBlocklists.getState().lists;
  const after = cleanUpLists(before);
  if (after !== before) useBlocklists.setState({ lists: after });
}

registerAccountReset("blocklists", () => useBlocklists.setState({ lists: [] }));
