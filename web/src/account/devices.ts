// The account's devices, through the program's device commands.
import { useAuth } from "./auth";
import { inNativeShell, invokeCommand } from "../bridge/native";

// One entry of the service's device list. Old records may lack `deviceId`.
export interface DeviceRecord {
  id: string;
  deviceId?: string;
  name?: string;
  platform?: string;
  kind?: string;
  model?: string | null;
  osVersion?: string | null;
  lastSeenAt?: string;
  isCurrent?: boolean;
}

function signedInShell(): boolean {
  return inNativeShell && useAuth.getState().user !== null;
}

// Outside the program or signed out there is nothing to ask; refusals of the program propagate.
export async function listDevices(): Promise<DeviceRecord[]> {
  if (!signedInShell()) return [];
  const reply = await invokeCommand<{ devices?: unknown } | null>("device_list");
  const devices = reply && typeof reply === "object" ? reply.devices : undefined;
  return Array.isArray(devices) ? (devices as DeviceRecord[]) : [];
}

export async function removeDevice(deviceId: string): Promise<void> {
  if (!signedInShell()) return;
  await invokeCommand("device_remove", { deviceId });
}

// True when this Mac left the account's list.
export async function unpairDevice(): Promise<boolean> {
  if (!inNativeShell) return false;
  try {
    await invokeCommand("unpair_device");
    return true;
  } catch {
    return false;
  }
}

// Leaves the account's list, then signs out whatever the first step answered.
export async function unpairAndSignOut(): Promise<{ unpaired: boolean }> {
  const unpaired = await unpairDevice();
  await useAuth.getState().signOut();
  return { unpaired };
}

export async function deleteAccount(): Promise<void> {
  await invokeCommand("account_delete");
}

// ---- what a device card shows ----

export const ACTIVE_WINDOW_MS = 360_000;

export const PLATFORM_LABELS: Readonly<Record<string, string>> = Object.freeze({
  macos: "macOS",
  windows: "Windows",
  ios: "iOS",
  ipados: "iPadOS",
  android: "Android",
});

export type DeviceShape = "mac" | "windows" | "phone" | "pad";

// The service's own flag wins; old services leave it out and the device id decides.
export function isCurrentDevice(device: DeviceRecord, currentDeviceId: string): boolean {
  if (typeof device.isCurrent === "boolean") return device.isCurrent;
  return currentDeviceId !== "" && device.deviceId === currentDeviceId;
}

export function deviceShape(device: Pick<DeviceRecord, "platform" | "kind">): DeviceShape {
  switch (device.platform) {
    case "macos":
      return "mac";
    case "windows":
      return "windows";
    case "ios":
    case "android":
      return "phone";
    case "ipados":
      return "pad";
  }
  if (device.kind === "phone") return "phone";
  if (device.kind === "tablet") return "pad";
  return "mac";
}

export function deviceDescription(device: DeviceRecord): string {
  const platform = device.platform ?? "";
  let text = PLATFORM_LABELS[platform] ?? platform;
  if (device.osVersion) text = text ? `${text} ${device.osVersion}` : device.osVersion;
  if (device.model && device.model !== device.name) text = text ? `${text} · ${device.model}` : device.model;
  return text;
}

function seenAt(device: Pick<DeviceRecord, "lastSeenAt">): number {
  return typeof device.lastSeenAt === "string" ? Date.parse(device.lastSeenAt) : Number.NaN;
}

export function isDeviceActive(device: Pick<DeviceRecord, "lastSeenAt">, now: number): boolean {
  const at = seenAt(device);
  return Number.isFinite(at) && now - at < ACTIVE_WINDOW_MS;
}

export function lastSeenText(device: Pick<DeviceRecord, "lastSeenAt">, now: number): string {
  const at = seenAt(device);
  if (!Number.isFinite(at)) return "Never seen";
  const ago = now - at;
  if (ago < ACTIVE_WINDOW_MS) return "Active now";
  const minutes = Math.floor(ago / 60_000);
  if (minutes < 60) return `Seen ${minutes}m ago`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `Seen ${hours}h ago`;
  const days = Math.floor(hours / 24);
  return days === 1 ? "Seen yesterday" : `Seen ${days} days ago`;
}
