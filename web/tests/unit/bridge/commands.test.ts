import { describe, expect, it, vi } from "vitest";
import { insideProgram, outsideProgram } from "../page";

type Commands = typeof import("../../../src/bridge/commands");
type Case = [name: string, command: string, call: (c: Commands) => Promise<unknown>, outside: unknown, onFailure: unknown];

const ERROR = Symbol("the error reaches the caller");
const HELPER_DEFAULT = {
  binaryFound: false,
  translocated: false,
  agentInstalled: false,
  agentCurrent: false,
  running: false,
  approval: "unknown",
};
const EMPTY_STATS = { updatedAtMs: 0, apps: {}, domains: {} };
const EMPTY_LOCKS = { manualInstanceIds: [], count: 0, labels: [], unlockedAtMs: 0 };

// Every wrapper: what it answers outside the program and when its command fails.
const CASES: Case[] = [
  ["applyBlock", "apply_block", (c) => c.applyBlock({} as never, "user-a"), null, ERROR],
  ["stopBlocking", "stop_blocking", (c) => c.stopBlocking(), undefined, ERROR],
  [
    "readBlockingStatus",
    "blocking_status",
    (c) => c.readBlockingStatus(),
    { active: false, platform: "web", supported: false, appsCount: 0, domainsCount: 0 },
    ERROR,
  ],
  ["setCloseGuard", "set_close_guard", (c) => c.setCloseGuard(true), undefined, ERROR],
  ["readBlockStats", "block_stats", (c) => c.readBlockStats(), EMPTY_STATS, EMPTY_STATS],
  ["readHelperStatus", "helper_status", (c) => c.readHelperStatus(), HELPER_DEFAULT, HELPER_DEFAULT],
  ["installHelper", "install_helper", (c) => c.installHelper(), HELPER_DEFAULT, HELPER_DEFAULT],
  ["openLoginItemsSettings", "open_login_items_settings", (c) => c.openLoginItemsSettings(), null, null],
  ["readAppLoginItem", "app_login_item_status", (c) => c.readAppLoginItem(), false, false],
  ["setAppLoginItem", "set_app_login_item", (c) => c.setAppLoginItem(true), false, ERROR],
  ["setHardLocks", "set_hard_locks", (c) => c.setHardLocks([]), undefined, ERROR],
  ["setScheduleWindows", "set_schedule_windows", (c) => c.setScheduleWindows([]), undefined, ERROR],
  ["releaseAllHardLocks", "release_all_hard_locks", (c) => c.releaseAllHardLocks("x"), undefined, undefined],
  ["readHardLockState", "hard_lock_state", (c) => c.readHardLockState(), EMPTY_LOCKS, EMPTY_LOCKS],
  ["askNotificationPermission", "request_notification_permission", (c) => c.askNotificationPermission(), "undetermined", ERROR],
  ["readNotificationStatus", "notification_permission_status", (c) => c.readNotificationStatus(), "undetermined", "undetermined"],
  ["openNotificationSettings", "open_notification_settings", (c) => c.openNotificationSettings(), undefined, ERROR],
  ["listBlockableApps", "list_installed_apps", (c) => c.listBlockableApps(), [], ERROR],
  ["requestAutomation", "request_automation", (c) => c.requestAutomation(["com.apple.Safari"]), undefined, undefined],
  ["openAutomationSettings", "open_automation_settings", (c) => c.openAutomationSettings(), undefined, undefined],
];

describe("command wrappers", () => {
  it.each(CASES)("%s outside the program", async (_n, _command, call, outside) => {
    outsideProgram();
    const c = await import("../../../src/bridge/commands");
    expect(await call(c)).toEqual(outside);
  });

  it.each(CASES)("%s when %s fails", async (_n, command, call, _outside, onFailure) => {
    const fake = await insideProgram();
    fake.fail(command, "it broke");
    const c = await import("../../../src/bridge/commands");
    if (onFailure === ERROR) await expect(call(c)).rejects.toBe("it broke");
    else expect(await call(c)).toEqual(onFailure);
    expect(fake.callsOf(command)).toHaveLength(1);
  });

  it("opens links in a new tab outside the program and through open_url inside", async () => {
    outsideProgram();
    const open = vi.spyOn(window, "open").mockReturnValue(null);
    let c = await import("../../../src/bridge/commands");
    await c.openExternalUrl("https://kelvane.app/faq");
    expect(open).toHaveBeenCalledWith("https://kelvane.app/faq", "_blank", "noopener,noreferrer");
    const fake = await insideProgram();
    c = await import("../../../src/bridge/commands");
    await c.openExternalUrl("https://kelvane.app/help");
    expect(fake.state.opened).toEqual(["https://kelvane.app/help"]);
    expect(open).toHaveBeenCalledTimes(1);
  });

  it("drops the program's own applications from the blockable ones", async () => {
    const fake = await insideProgram();
    const app = (bundleId: string, name: string) => ({ bundleId, name, path: `/Applications/${name}.app`, icon: null });
    fake.knobs.installedApps = [
      app("com.apple.Safari", "Safari"),
      app(" IN.KELVANE.DESKTOP.HELPER ", "Kelvane Helper"),
      app("", "Kelvane"),
      app("in.kelvane.desktopx", "Lookalike"),
    ];
    const c = await import("../../../src/bridge/commands");
    expect((await c.listBlockableApps()).map((a) => a.name)).toEqual(["Safari", "Lookalike"]);
  });

  it("fills the lists an older hard-lock reply leaves out", async () => {
    const fake = await insideProgram();
    fake.reply("hard_lock_state", { count: 1, unlockedAtMs: 5 });
    const c = await import("../../../src/bridge/commands");
    expect(await c.readHardLockState()).toEqual({ manualInstanceIds: [], count: 1, labels: [], unlockedAtMs: 5 });
  });
});
