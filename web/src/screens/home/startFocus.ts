// The decisions of the start-focus dialog, as plain functions: what the duration and break fields
// keep and mean, the advice line under the breaks, which devices start selected, when Start is
// possible, and the session configuration handed to the focus-session store.
import type { DeviceRecord } from "../../account/devices";
import { pad } from "../../model/dates";
import type { Blocklist } from "../../model/records";
import { hasTargets } from "../../model/targets";
import { HARD_LOCK_MAX_MS, SESSION_MAX_MS, type SessionConfig } from "../../stores/focusSession";

export const DEFAULT_DURATION_MIN = 120;
export const DEFAULT_BREAK_MIN = 5;
export const DEFAULT_BREAK_EVERY_MIN = 60;
export const BREAK_MIN_RANGE = [1, 60] as const;
export const BREAK_EVERY_RANGE = [5, 1_440] as const;
export const DEFAULT_SESSION_NAME = "Deep Work";
// Shown for a list without chips (an older list holding only domains or bundle ids).
export const FALLBACK_BLOCKED_COUNT = 6;

// ---- duration ----

// What a duration field keeps of a typed text: digits only, at most two.
export function durationDigits(text: string): string {
  return text.replace(/\D/g, "").slice(0, 2);
}

// Leaving a field with one digit writes it on two.
export function padDuration(text: string): string {
  return text.length === 1 ? `0${text}` : text;
}

const wholeNumber = (text: string): number | null => {
  const digits = text.replace(/\D/g, "");
  return digits === "" ? null : Number(digits);
};

// Minutes of the two fields; nothing (or zero) means the default two hours.
export function durationMinutes(hours: string, minutes: string): number {
  const total = (wholeNumber(hours) ?? 0) * 60 + (wholeNumber(minutes) ?? 0);
  return total > 0 ? total : DEFAULT_DURATION_MIN;
}

// The fields an opening starts with: whole hours and the rest on two digits, or both empty.
export function durationFields(initialMin: number | null | undefined): { hours: string; minutes: string } {
  if (initialMin === null || initialMin === undefined || !Number.isFinite(initialMin) || initialMin <= 0) return { hours: "", minutes: "" };
  const total = Math.round(initialMin);
  return { hours: String(Math.floor(total / 60)), minutes: pad(total % 60) };
}

// ---- breaks ----

// What a break field keeps of a typed text: digits, at most three.
export function breakDigits(text: string): string {
  return text.replace(/\D/g, "").slice(0, 3);
}

const clamp = (n: number, [lo, hi]: readonly [number, number]) => Math.min(hi, Math.max(lo, n));

export function breakLength(text: string): number {
  return clamp(wholeNumber(text) ?? DEFAULT_BREAK_MIN, BREAK_MIN_RANGE);
}

export function breakInterval(text: string): number {
  return clamp(wholeNumber(text) ?? DEFAULT_BREAK_EVERY_MIN, BREAK_EVERY_RANGE);
}

// "1 h 30", "2 h", "45 min".
export function durationAsText(min: number): string {
  const h = Math.floor(min / 60);
  const m = min % 60;
  if (h === 0) return `${m} min`;
  return m === 0 ? `${h} h` : `${h} h ${m}`;
}

// The advice under the break fields, for a session of `d` minutes, a break of `b` every `i`.
export function breakAdvice(d: number, i: number, b: number): string {
  if (i >= d) return `This session is ${durationAsText(d)} long, so a break every ${i} min never comes up. Lower the interval or turn breaks off.`;
  if (b >= d - i) return `A ${b} min break wouldn't fit in what's left after ${i} min. It will be shortened to the time remaining.`;
  const n = Math.floor(d / (i + b));
  return `${n} ${n === 1 ? "break" : "breaks"} of ${b} min — the first after ${durationAsText(i)} of focus.`;
}

// ---- devices ----

export type DeviceIcon = "mac" | "phone" | "tablet";

export function isThisDevice(device: DeviceRecord, thisDeviceId: string): boolean {
  return device.isCurrent === true || (!!thisDeviceId && device.deviceId === thisDeviceId);
}

// Every other device that can be addressed starts selected.
export function initialDeviceSelection(devices: readonly DeviceRecord[], thisDeviceId: string): string[] {
  return devices.filter((d) => !isThisDevice(d, thisDeviceId) && !!d.deviceId).map((d) => d.deviceId!);
}

export function deviceIcon(device: Pick<DeviceRecord, "platform" | "kind">): DeviceIcon {
  const byPlatform: Record<string, DeviceIcon> = { macos: "mac", mac: "mac", ios: "phone", android: "phone", ipados: "tablet" };
  const byKind: Record<string, DeviceIcon> = { mac: "mac", desktop: "mac", laptop: "mac", phone: "phone", mobile: "phone", tablet: "tablet" };
  const platform = (device.platform ?? "").toLowerCase();
  if (byPlatform[platform]) return byPlatform[platform];
  return byKind[(device.kind ?? "").toLowerCase()] ?? "mac";
}

// ---- starting ----

export type StartBlock = "no-lists" | "not-picked" | "empty";

export interface StartRule {
  canStart: boolean;
  block: StartBlock | null;
  note: string | null;
  button: string;
}

export function startRule(lists: readonly Blocklist[], selected: number, picked: boolean): StartRule {
  const list = lists[selected];
  if (lists.length === 0) {
    return { canStart: false, block: "no-lists", note: "Create a blocklist first — a focus needs something to block.", button: "Add a blocklist first" };
  }
  if (!picked || !list) return { canStart: false, block: "not-picked", note: null, button: "Pick a blocklist" };
  if (!hasTargets(list)) {
    return { canStart: false, block: "empty", note: "This blocklist is empty. Add an app or a site to it first.", button: "This blocklist is empty" };
  }
  return { canStart: true, block: null, note: null, button: "Start Focus" };
}

// The limit a duration breaks, said to the user, or none. The focus store and preset runs refuse
// these starts; the dialog says why before anything closes.
export function limitRefusal(totalMin: number, hardLock: boolean): string | null {
  const ms = totalMin * 60_000;
  if (ms > SESSION_MAX_MS) return "A focus lasts at most 24 hours. Shorten the duration to start.";
  if (hardLock && ms > HARD_LOCK_MAX_MS) return "A hard lock lasts at most 12 hours. Shorten the duration or turn off Hard lock-in to start.";
  return null;
}

export interface DialogChoices {
  list: Blocklist | undefined;
  totalMin: number;
  breaksOn: boolean;
  blen: number;
  bevery: number;
  hardLock: boolean;
  sound: string;
  targetDeviceIds: readonly string[];
}

export function buildSessionConfig(c: DialogChoices): SessionConfig {
  const chips = c.list?.apps ?? [];
  return {
    name: c.list?.name || DEFAULT_SESSION_NAME,
    apps: chips.map((chip) => ({ ...chip })),
    blockedCount: chips.length || FALLBACK_BLOCKED_COUNT,
    totalMin: c.totalMin,
    breaksOn: c.breaksOn,
    blen: c.blen,
    bevery: c.bevery,
    hardLock: c.hardLock,
    devCount: c.targetDeviceIds.length + 1,
    sound: c.sound || "none",
    blId: c.list?.id ?? "",
    bundleIds: [...(c.list?.bundleIds ?? [])],
    domains: [...(c.list?.domains ?? [])],
    targetDeviceIds: [...c.targetDeviceIds],
  };
}
