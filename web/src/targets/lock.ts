// Whether a block list may be changed now: never while a live owner of blocking uses it.
import { currentOwners, roomOwner, type BlockingOwner } from "../blocking/owners";
import { useFocusRuns } from "../stores/focusRuns";
import { useFocusSession } from "../stores/focusSession";
import { useSchedules } from "../stores/schedules";
import { useStudyRoom } from "../stores/studyRoom";

export interface BlocklistLock {
  locked: boolean;
  by: BlockingOwner | null;
  reason: string;
}

export function blocklistLock(id: string | null | undefined, now: number = Date.now()): BlocklistLock {
  if (!id) return { locked: false, by: null, reason: "" };
  const { events, active } = useSchedules.getState();
  const owners = currentOwners(useFocusSession.getState().active, events, active, useFocusRuns.getState().runs, now);
  const room = roomOwner(useStudyRoom.getState().view, now);
  if (room) owners.push(room);
  const by = owners.find((o) => o.blId === id) ?? null;
  if (!by) return { locked: false, by: null, reason: "" };
  return { locked: true, by, reason: `“${by.name}” is running — its blocklist is locked until it ends.` };
}
