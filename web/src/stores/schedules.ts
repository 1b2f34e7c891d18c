// The weekly schedule: its blocks and the switch for the whole schedule. Stored as plain
// {events, active} (no envelope), written after every change.
import { create } from "zustand";
import { registerAccountReset } from "../account/wipe";
import type { ScheduleEvent, SchedulesState } from "../model/records";
import { newUuid } from "../model/uuid";
import { STORAGE_KEYS } from "../storage/keys";
import { writeJson } from "../storage/safeStorage";
import { useBlocklists } from "./blocklists";
import { loadSchedules } from "./migrations";

export interface SchedulesStore extends SchedulesState {
  setEvents(events: ScheduleEvent[]): void;
  add(event: Omit<ScheduleEvent, "id"> & { id?: string }): ScheduleEvent;
  update(id: string, patch: Partial<ScheduleEvent>): void;
  remove(id: string): void;
  setActive(value: boolean | ((old: boolean) => boolean)): void;
  forceSkipOccurrence(id: string, occKey: string, until: number): void;
  endOccurrence(id: string, occKey: string, until: number): boolean;
  resetSchedules(): void;
  schedulesSnapshot(): SchedulesState;
}

export const useSchedules = create<SchedulesStore>()((set, get) => {
  // Every change goes through here: the new state, then its copy in storage (a failed write keeps
  // the schedule working in memory).
  const commit = (next: Partial<SchedulesState>) => {
    set(next);
    const { events, active } = get();
    writeJson(STORAGE_KEYS.schedules, { events, active });
  };
  const skip = (id: string, occKey: string, until: number) => {
    const now = Date.now();
    commit({
      events: get().events.map((e) =>
        e.id === id
          ? { ...e, overrides: [...(e.overrides ?? []).filter((o) => o.until > now), { skipOccKey: occKey, until }] }
          : e,
      ),
    });
  };
  return {
    ...loadSchedules(useBlocklists.getState().lists),
    setEvents(events) {
      commit({ events });
    },
    add(event) {
      const stored: ScheduleEvent = { ...event, id: `e${newUuid()}` };
      commit({ events: [...get().events, stored] });
      return stored;
    },
    update(id, patch) {
      const events = get().events;
      if (!events.some((e) => e.id === id)) return;
      commit({ events: events.map((e) => (e.id === id ? { ...e, ...patch } : e)) });
    },
    remove(id) {
      commit({ events: get().events.filter((e) => e.id !== id) });
    },
    setActive(value) {
      commit({ active: typeof value === "function" ? value(get().active) : value });
    },
    forceSkipOccurrence(id, occKey, until) {
      if (get().events.some((e) => e.id === id)) skip(id, occKey, until);
    },
    endOccurrence(id, occKey, until) {
      const event = get().events.find((e) => e.id === id);
      if (!event || event.hard) return false;
      skip(id, occKey, until);
      return true;
    },
    resetSchedules() {
      commit({ events: [], active: true });
    },
    schedulesSnapshot() {
      const { events, active } = get();
      return { events, active };
    },
  };
});

registerAccountReset("schedules", () => useSchedules.getState().resetSchedules());
