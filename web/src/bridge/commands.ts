// Wrappers of the native commands that many screens use. Each answers a safe default outside the
// desktop program; the reading ones also answer it when the command fails, the changing ones hand
// the error text to the caller, which shows it.
import { isOwnAppId } from "./ownApps";
import { inNativeShell, invokeCommand } from "./native";
import type {
  BlockConfig,
  BrowserPermission,
  BlockStats,
  BlockingStatus,
  HardLock,
  HardLockView,
  HelperStatus,
  InstalledApp,
  NotificationStatus,
  ScheduleWindow,
} from "./types";

export const OUTSIDE_BLOCKING_STATUS: Readonly<BlockingStatus> = Object.freeze({
  active: false,
  platform: "web",
  supported: false,
  appsCount: 0,
  domainsCount: 0,
});

export function emptyBlockStats(): BlockStats {
  return { updatedAtMs: 0, apps: {}, domains: {} };
}

export function defaultHelperStatus(): HelperStatus {
  return {
    binaryFound: false,
    translocated: false,
    agentInstalled: false,
    agentCurrent: false,
    running: false,
    approval: "unknown",
  };
}

export function emptyHardLockView(): HardLockView {
  return { manualInstanceIds: [], count: 0, labels: [], unlockedAtMs: 0 };
}

async function orDefault<T>(call: () => Promise<T>, fallback: () => T): Promise<T> {
  if (!inNativeShell) return fallback();
  try {
    return await call();
  } catch {
    return fallback();
  }
}

// Brings the program's window forward (failures are the caller's to ignore).
export async function showWindow(): Promise<void> {
  if (!inNativeShell) return;
  await invokeCommand("show_window");
}

// The automation permission of each supported browser; an empty list outside the program and on
// failure. Shared by the workspace's watchdog and the permission screens.
export function readAutomation(): Promise<BrowserPermission[]> {
  return orDefault(async () => {
    const list = await invokeCommand<unknown>("automation_status");
    return Array.isArray(list)
      ? (list.filter((b) => b && typeof b === "object" && typeof (b as BrowserPermission).bundleId === "string") as BrowserPermission[])
      : [];
  }, () => []);
}

// Asks the helper to script each listed browser once, which raises macOS's Automation prompt; the
// answers arrive through `readAutomation`. Nothing to ask is no call.
export async function requestAutomation(bundleIds: readonly string[]): Promise<void> {
  if (!inNativeShell || bundleIds.length === 0) return;
  try {
    await invokeCommand("request_automation", { bundleIds: [...bundleIds] });
  } catch {
    // The next status read shows that nothing changed; there is nothing else to tell the user.
  }
}

export async function openAutomationSettings(): Promise<void> {
  await orDefault(
    () => invokeCommand<unknown>("open_automation_settings"),
    () => null,
  );
}

export async function openExternalUrl(url: string): Promise<void> {
  if (!inNativeShell) {
    window.open(url, "_blank", "noopener,noreferrer");
    return;
  }
  await invokeCommand("open_url", { url });
}

export async function applyBlock(config: BlockConfig, expectedOwner?: string): Promise<BlockingStatus | null> {
  if (!inNativeShell) return null;
  return invokeCommand<BlockingStatus>("apply_block", { config, expectedOwner });
}

export async function stopBlocking(): Promise<void> {
  if (!inNativeShell) return;
  await invokeCommand("stop_blocking");
}

export async function readBlockingStatus(): Promise<BlockingStatus> {
  if (!inNativeShell) return { ...OUTSIDE_BLOCKING_STATUS };
  return invokeCommand<BlockingStatus>("blocking_status");
}

export async function setCloseGuard(locked: boolean): Promise<void> {
  if (!inNativeShell) return;
  await invokeCommand("set_close_guard", { locked });
}

export function readBlockStats(): Promise<BlockStats> {
  return orDefault(() => invokeCommand<BlockStats>("block_stats"), emptyBlockStats);
}

export function readHelperStatus(): Promise<HelperStatus> {
  return orDefault(() => invokeCommand<HelperStatus>("helper_status"), defaultHelperStatus);
}

export function installHelper(): Promise<HelperStatus> {
  return orDefault(() => invokeCommand<HelperStatus>("install_helper"), defaultHelperStatus);
}

// Null once System Settings opened; where they are no window of their own (the simulated Mac of
// the demo world), the text that says what to do instead, for the caller to show.
export async function openLoginItemsSettings(): Promise<string | null> {
  const answer = await orDefault(
    () => invokeCommand<unknown>("open_login_items_settings"),
    () => null,
  );
  return typeof answer === "string" && answer !== "" ? answer : null;
}

export function readAppLoginItem(): Promise<boolean> {
  return orDefault(
    async () => (await invokeCommand<unknown>("app_login_item_status")) === true,
    () => false,
  );
}

export async function setAppLoginItem(enabled: boolean): Promise<boolean> {
  if (!inNativeShell) return false;
  return (await invokeCommand<unknown>("set_app_login_item", { enabled })) === true;
}

export async function setHardLocks(locks: HardLock[]): Promise<void> {
  if (!inNativeShell) return;
  await invokeCommand("set_hard_locks", { locks });
}

export async function setScheduleWindows(windows: ScheduleWindow[]): Promise<void> {
  if (!inNativeShell) return;
  await invokeCommand("set_schedule_windows", { windows });
}

export async function releaseAllHardLocks(reason: string): Promise<void> {
  await orDefault(
    () => invokeCommand<unknown>("release_all_hard_locks", { reason }),
    () => null,
  );
}

export function readHardLockState(): Promise<HardLockView> {
  return orDefault(async () => {
    const view = await invokeCommand<Partial<HardLockView> | null>("hard_lock_state");
    const fallback = emptyHardLockView();
    // Screens iterate these lists; an older helper may leave them out.
    return {
      ...fallback,
      ...(view ?? {}),
      manualInstanceIds: Array.isArray(view?.manualInstanceIds) ? view.manualInstanceIds : [],
      labels: Array.isArray(view?.labels) ? view.labels : [],
    };
  }, emptyHardLockView);
}

export async function askNotificationPermission(): Promise<NotificationStatus> {
  if (!inNativeShell) return "undetermined";
  return invokeCommand<NotificationStatus>("request_notification_permission");
}

export function readNotificationStatus(): Promise<NotificationStatus> {
  return orDefault(
    () => invokeCommand<NotificationStatus>("notification_permission_status"),
    () => "undetermined" as const,
  );
}

export async function openNotificationSettings(): Promise<void> {
  if (!inNativeShell) return;
  await invokeCommand("open_notification_settings");
}

export async function listBlockableApps(): Promise<InstalledApp[]> {
  if (!inNativeShell) return [];
  const apps = await invokeCommand<InstalledApp[]>("list_installed_apps");
  return apps.filter((app) => !isOwnAppId(app.bundleId) && !isOwnAppId(app.name));
}
