// What Home does once a start is chosen: invitations for the user's other devices, and a preset
// started now as a run (with today's overlapping schedule occurrences skipped when the user chose to
// override them). The stores are read at the moment of the call.
import { occurrencesInRange, reconcileBlocking, type ListedOccurrence } from "../../blocking/projection";
import { presetMinuteRange } from "../../model/presets";
import type { Preset, ScheduleEvent } from "../../model/records";
import { targetsOf } from "../../model/targets";
import { inviteDevices, type InviteSendReply } from "../../stores/focusInvites";
import { useFocusRuns } from "../../stores/focusRuns";
import { HARD_LOCK_MAX_MS, SESSION_MAX_MS, useFocusSession, type SessionConfig } from "../../stores/focusSession";
import { useSchedules } from "../../stores/schedules";

// ---- invitations ----

const UNREACHED = new Set(["push_failed", "push_unavailable", "unavailable"]);

export const INVITE_SEND_FAILED = "Your focus is running, but the invitations could not be sent. Check your connection and try again.";

export function unreachedText(n: number): string {
  return `Notifications could not reach ${n} selected ${n === 1 ? "device" : "devices"}. Open Kelvane on those devices and check notification permissions.`;
}

// The warning a reply calls for, or none.
export function deliveryWarning(reply: InviteSendReply | null | undefined): string | null {
  const delivery = Array.isArray(reply?.delivery) ? reply.delivery : [];
  const n = delivery.filter((d) => d && UNREACHED.has(d.status)).length;
  return n > 0 ? unreachedText(n) : null;
}

// A session or a run that invitations were sent for.
export interface Invited {
  id: string;
  endsAt: number;
  config: SessionConfig;
}

export function stillRunning(id: string): boolean {
  return useFocusSession.getState().active?.id === id || useFocusRuns.getState().runs.some((r) => r.id === id);
}

// Sends the invitations of a start and answers the warning to show (none when all went well or
// nobody was invited).
export async function sendInvitations(target: Invited): Promise<string | null> {
  const ids = target.config.targetDeviceIds ?? [];
  if (ids.length === 0) return null;
  try {
    const reply = await inviteDevices(
      {
        sessionId: target.id,
        sessionName: target.config.name,
        durationSeconds: Math.round(target.config.totalMin * 60),
        endsAt: new Date(target.endsAt).toISOString(),
        hardLock: target.config.hardLock,
        targetDeviceIds: [...ids],
      },
      () => stillRunning(target.id),
    );
    return deliveryWarning(reply);
  } catch {
    return stillRunning(target.id) ? INVITE_SEND_FAILED : null;
  }
}

// ---- presets started now ----

// Today's occurrences overlapping the preset's window; none while the schedule is switched off.
export function presetOverlaps(preset: Preset, now: number): ListedOccurrence[] {
  const { events, active } = useSchedules.getState();
  if (!active) return [];
  const range = presetMinuteRange(preset);
  return occurrencesInRange(events, range.start, preset.allDay ? 1_440 : range.end, now);
}

// "“Gym” is" / "“Gym”, “Lunch” are", from the blocks of the occurrences.
export function overlapText(occurrences: readonly ListedOccurrence[], events: readonly ScheduleEvent[]): string {
  const titles = [...new Set(occurrences.map((o) => events.find((e) => e.id === o.id)?.title ?? ""))];
  const named = titles.map((t) => `“${t}”`).join(", ");
  return `${named} ${titles.length > 1 ? "are" : "is"} scheduled during this window. Override for today only — your schedule returns tomorrow.`;
}

// A run obeys the limits a manual session obeys: a hard lock holds at most 12 hours (native code
// keeps its seal no longer), any focus at most 24.
export function presetRunAllowed(config: Pick<SessionConfig, "totalMin" | "hardLock">): boolean {
  const ms = config.totalMin * 60_000;
  if (!Number.isFinite(ms) || ms <= 0) return false;
  return ms <= SESSION_MAX_MS && !(config.hardLock && ms > HARD_LOCK_MAX_MS);
}

// Starts `preset` now with the dialog's configuration. Returns the run, or none when refused (then
// nothing was written). Invitations are the caller's, once the run exists.
export function startPresetRun(preset: Preset, config: SessionConfig, override: boolean, now: number = Date.now()): Invited | null {
  if (!presetRunAllowed(config)) return null;
  if (override) {
    const schedules = useSchedules.getState();
    for (const occ of presetOverlaps(preset, now)) {
      const block = schedules.events.find((e) => e.id === occ.id);
      if (!block) continue;
      // A hard occurrence already running keeps its promise.
      if (block.hard && occ.occStart <= now && now < occ.occEnd) continue;
      const kept = (block.overrides ?? []).filter((o) => o.until > now);
      useSchedules.getState().update(block.id, { overrides: [...kept, { skipOccKey: occ.occKey, until: occ.occEnd }] });
    }
  }
  const targets = targetsOf(config);
  const endsAt = now + config.totalMin * 60_000;
  const id = useFocusRuns.getState().start({
    presetId: preset.id,
    name: preset.title,
    apps: targets.apps,
    domains: targets.domains,
    hard: config.hardLock,
    blId: config.blId,
    startedAt: now,
    endsAt,
  });
  reconcileBlocking(now);
  return { id, endsAt, config: { ...config, name: preset.title } };
}
