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
