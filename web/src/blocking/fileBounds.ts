// The size bound of each file the desktop program writes for the blocking helper. Native code
// refuses to write a file over its bound (the helper would not read it) and keeps the one it wrote
// before; the page refuses the same lists before sending them, where it knows the file's content:
// the block configuration of a session and the schedule windows of the coming week.
//
// The figures are those of platform/exchange_files.h; a unit test reads that header and checks
// that they agree.
import { isOwnAppId } from "../bridge/ownApps";
import type { BlockConfig, ScheduleWindow } from "../bridge/types";

export const FILE_BOUNDS: Readonly<Record<string, number>> = Object.freeze({
  "BlockConfig.json": 1 << 20,
  "HardLocks.json": 1 << 20,
  "Schedules.json": 1 << 20,
  "StudyRoom.json": 512 << 10,
  "AutomationProbe.json": 1 << 20,
});

// The same words as native code's refusal: the count, and about how many entries of the same
// average length fit.
export function tooLargeMessage(subject: string, unit: string, entries: number, bytes: number, maxBytes: number): string {
  if (entries === 0 || bytes === 0) {
    return `${subject} too large: ${Math.ceil(bytes / 1024)} KiB, at most ${Math.floor(maxBytes / 1024)} KiB. Make it smaller and try again.`;
  }
  const fits = Math.floor((entries * maxBytes) / bytes);
  return `${subject} too large: ${entries} ${unit}, at most about ${fits}. Remove some and try again.`;
}

const encoder = new TextEncoder();

// The size of `value` written as native code writes its files (two-space indentation). Numbers
// are written shorter here (no ".0") and keys the page leaves out are not counted, so this never
// exceeds the size of the file written: a list refused here would be refused there too.
export function fileTextBytes(value: unknown): number {
  return encoder.encode(JSON.stringify(value, null, 2)).length;
}

const withoutOwnApps = (apps: readonly string[]) => apps.filter((id) => !isOwnAppId(id));

// The refusal of a block configuration too large for BlockConfig.json, or null.
export function blockConfigRefusal(config: BlockConfig): string | null {
  const written: BlockConfig = {
    ...config,
    apps: withoutOwnApps(config.apps),
    owners: config.owners.map((o) => ({ ...o, apps: withoutOwnApps(o.apps) })),
  };
  const bytes = fileTextBytes(written);
  const max = FILE_BOUNDS["BlockConfig.json"];
  if (bytes <= max) return null;
  return tooLargeMessage("This block list is", "sites and apps", written.apps.length + written.domains.length, bytes, max);
}

// What native code keeps of the windows (the same rules): ended, too long, too far ahead and
// empty windows left out, the earliest 500.
const LONGEST_WINDOW_MS = 90_000_000;
const HORIZON_MS = 691_200_000;
const MAX_WINDOWS = 500;

// The refusal of schedule windows too large for Schedules.json, or null.
export function scheduleWindowsRefusal(windows: readonly ScheduleWindow[], now: number = Date.now()): string | null {
  const kept = windows
    .map((w) => ({ ...w, apps: withoutOwnApps(w.apps) }))
    .filter((w) => {
      const length = w.endsAtMs - w.startsAtMs;
      return length > 0 && length <= LONGEST_WINDOW_MS && w.endsAtMs > now && w.startsAtMs <= now + HORIZON_MS &&
        w.occId !== "" && (w.apps.length > 0 || w.domains.length > 0);
    })
    .sort((a, b) => a.startsAtMs - b.startsAtMs)
    .slice(0, MAX_WINDOWS);
  const bytes = fileTextBytes({ version: 1, updatedAtMs: Math.floor(now), windows: kept });
  const max = FILE_BOUNDS["Schedules.json"];
  if (bytes <= max) return null;
  const entries = kept.reduce((n, w) => n + w.apps.length + w.domains.length, 0);
  return tooLargeMessage("The scheduled blocks of the coming week are", "sites and apps in all", entries, bytes, max);
}

const REFUSAL = / too large: .*(Remove some|Make it smaller) and try again\.$/;

// Native code's refusal of a file over its bound (commands reject with their error text) as an
// Error, whose message the screens show as it is; any other failure is handed on unchanged.
export function wordedRefusal(error: unknown): unknown {
  return typeof error === "string" && REFUSAL.test(error) ? new Error(error) : error;
}
