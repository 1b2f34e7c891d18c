// Shapes of the native records the page sends and reads.

export interface OwnerProjection {
  instanceId: string;
  kind: "manual" | "run" | "schedule";
  apps: string[];
  domains: string[];
  mode: "blocklist";
  hard: boolean;
  endsAtMs: number;
  resumeAtMs?: number;
}

export interface BlockConfig {
  protocolVersion: 2;
  owners: OwnerProjection[];
  sessionId: string;
  apps: string[];
  domains: string[];
  mode: "blocklist";
  hardLock: boolean;
  adult: boolean;
  endsAtMs: number;
}

export interface HardLock {
  instanceId: string;
  label: string;
  kind: string;
  apps: string[];
  domains: string[];
  sealedAtMs: number;
  endsAtMs: number;
  suspendUntilMs?: number;
}

export interface ScheduleWindow {
  occId: string;
  label: string;
  startsAtMs: number;
  endsAtMs: number;
  apps: string[];
  domains: string[];
  hard: boolean;
}

export interface BlockingStatus {
  active: boolean;
  platform: string;
  supported: boolean;
  appsCount: number;
  domainsCount: number;
  sessionId?: string | null;
  ownerProjectionV2?: boolean;
  // Native code writes null for an absent value.
  requestedEpoch?: string | null;
  requestedGeneration?: number | null;
  appliedEpoch?: string | null;
  appliedGeneration?: number | null;
}

export interface HardLockView {
  manualInstanceIds: string[];
  count: number;
  labels: string[];
  nextReleaseMs?: number | null;
  unlockedAtMs: number;
  unlockRemainingMs?: number | null;
}

export interface BlockStats {
  updatedAtMs: number;
  apps: Record<string, number>;
  domains: Record<string, number>;
}

export interface BrowserPermission {
  bundleId: string;
  name: string;
  installed: boolean;
  status: "granted" | "denied" | "undetermined" | "not-running" | "unknown";
}

export interface InstalledApp {
  bundleId: string;
  name: string;
  path: string;
  icon: string | null;
}

export type HelperApproval = "unknown" | "legacy" | "enabled" | "requires-approval" | "not-registered" | "not-found";

export interface HelperStatus {
  binaryFound: boolean;
  translocated: boolean;
  agentInstalled: boolean;
  agentCurrent: boolean;
  running: boolean;
  approval: HelperApproval;
  lastError?: string | null;
  helperPath?: string | null;
}

export type NotificationStatus = "granted" | "denied" | "undetermined";

export interface UpdateStatus {
  current: string;
  stage: "idle" | "checking" | "available" | "downloading" | "installing" | "error";
  available: string | null;
  error: string | null;
  blockedBySession: boolean;
}

export interface PublicUser {
  id: string;
  email: string;
  emailVerified?: boolean;
}

export interface DeviceIdentity {
  deviceId: string;
  name: string;
  model: string | null;
  osVersion: string | null;
  appVersion: string;
  hardwareBacked: boolean;
}
