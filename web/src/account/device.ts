// This Mac's identity (read once per page from native code) and its registration with the cloud.
import { errorText, inNativeShell, invokeCommand } from "../bridge/native";
import type { DeviceIdentity } from "../bridge/types";
import { STORAGE_KEYS } from "../storage/keys";
import { readJson, readKey, removeKey, writeJson } from "../storage/safeStorage";
import { isSignedIn } from "./auth";

export type { DeviceIdentity };

let kept: DeviceIdentity | null = null;
let inFlight: Promise<DeviceIdentity> | null = null;

function storedIdentity(): DeviceIdentity | null {
  const value = readJson(STORAGE_KEYS.deviceIdentity) as Partial<DeviceIdentity> | null;
  if (!value || typeof value !== "object" || typeof value.deviceId !== "string" || value.deviceId === "") return null;
  return value as DeviceIdentity;
}

function developmentIdentity(): DeviceIdentity {
  const identity: DeviceIdentity = {
    deviceId: `mac-${crypto.randomUUID().toLowerCase()}`,
    name: "Mac (browser dev)",
    model: null,
    osVersion: null,
    appVersion: "0.0.0",
    hardwareBacked: false,
  };
  writeJson(STORAGE_KEYS.deviceIdentity, identity);
  return identity;
}

async function readIdentity(): Promise<DeviceIdentity> {
  if (!inNativeShell) return storedIdentity() ?? developmentIdentity();
  try {
    const info = await invokeCommand<Partial<DeviceIdentity> | null>("device_info");
    if (!info || typeof info.deviceId !== "string" || info.deviceId === "") {
      throw new Error("native layer returned no device id");
    }
    const identity = info as DeviceIdentity;
    if (identity.hardwareBacked === false) {
      console.warn("[device] IOPlatformUUID unreadable — running on a fallback id");
    }
    const legacy = readKey(STORAGE_KEYS.legacyDeviceId);
    if (legacy !== null) {
      console.info(`[device] retiring the legacy WebView id ${legacy.slice(0, 8)}…`);
      removeKey(STORAGE_KEYS.legacyDeviceId);
    }
    writeJson(STORAGE_KEYS.deviceIdentity, identity);
    return identity;
  } catch (e) {
    console.warn("[device] could not read the native device identity", errorText(e));
    return storedIdentity() ?? developmentIdentity();
  }
}

// One `device_info` call per page: every caller shares the first load and its result.
export function loadDeviceIdentity(): Promise<DeviceIdentity> {
  if (kept) return Promise.resolve(kept);
  if (!inFlight) {
    inFlight = readIdentity().then((identity) => {
      kept = identity;
      return identity;
    });
  }
  return inFlight;
}

export function cachedDeviceIdentity(): DeviceIdentity | null {
  return kept ?? storedIdentity();
}

export function currentDeviceId(): string {
  return cachedDeviceIdentity()?.deviceId ?? "";
}

// ---- registration ----

export type RegistrationStatus =
  | { status: "idle" }
  | { status: "registering" }
  | { status: "registered"; at: number }
  | { status: "failed"; at: number; error: string };

export const REGISTRATION_CACHE_MS = 300_000;

let registration: RegistrationStatus = { status: "idle" };
let attemptStartedAt = 0;
const registrationListeners = new Set<(s: RegistrationStatus) => void>();

function publish(status: RegistrationStatus): void {
  registration = status;
  for (const listener of [...registrationListeners]) listener(status);
}

export function registrationStatus(): RegistrationStatus {
  return registration;
}

export function subscribeRegistration(listener: (s: RegistrationStatus) => void): () => void {
  registrationListeners.add(listener);
  return () => registrationListeners.delete(listener);
}

// Whether this Mac counts as registered for the signed-in account.
export async function registerDevice(): Promise<boolean> {
  if (!inNativeShell || !isSignedIn()) return false;
  const identity = await loadDeviceIdentity();
  if (!identity.hardwareBacked) {
    console.info("[device] not hardware-backed — skipping registration");
    return false;
  }
  if (registration.status === "registered" && Date.now() - attemptStartedAt < REGISTRATION_CACHE_MS) return true;
  if (registration.status === "registering") return false;
  attemptStartedAt = Date.now();
  publish({ status: "registering" });
  try {
    await invokeCommand("register_device_cmd");
    publish({ status: "registered", at: Date.now() });
    return true;
  } catch (e) {
    const error = errorText(e);
    console.warn("[device] registration failed:", error);
    publish({ status: "failed", at: Date.now(), error });
    return false;
  }
}
