import { describe, expect, it } from "vitest";
import type { HelperStatus } from "../../../src/bridge/types";
import { insideProgram, outsideProgram } from "../page";

const load = () => import("../../../src/bridge/permissions");

function status(over: Partial<HelperStatus>): HelperStatus {
  return { binaryFound: false, translocated: false, agentInstalled: false, agentCurrent: false, running: false, approval: "unknown", ...over };
}

describe("helperOutcomeOf", () => {
  it.each([
    [{ running: true, approval: "requires-approval", binaryFound: true }, "on"],
    [{ running: true }, "on"],
    [{ approval: "requires-approval", binaryFound: true }, "approval"],
    [{ approval: "requires-approval" }, "approval"],
    [{ binaryFound: true, approval: "enabled" }, "failed"],
    [{ binaryFound: true, translocated: true }, "failed"],
    [{ approval: "not-found" }, "unavailable"],
    [{}, "unavailable"],
  ] as const)("%j → %s", async (over, outcome) => {
    outsideProgram();
    const { helperOutcomeOf } = await load();
    expect(helperOutcomeOf(status(over as Partial<HelperStatus>))).toBe(outcome);
  });
});

type Case = [name: string, command: string, call: (m: Awaited<ReturnType<typeof load>>) => Promise<unknown>];
const HELPER: Case[] = [
  ["readHelperOutcome", "helper_status", (m) => m.readHelperOutcome()],
  ["installHelperOutcome", "install_helper", (m) => m.installHelperOutcome()],
];
const NOTIFICATION: Case[] = [
  ["requestNotificationPermission", "request_notification_permission", (m) => m.requestNotificationPermission()],
  ["readNotificationPermission", "notification_permission_status", (m) => m.readNotificationPermission()],
];

describe("the helper outcome wrappers", () => {
  it.each(HELPER)("%s: unavailable outside the program, failed when %s fails or answers nothing, classified otherwise", async (_n, command, call) => {
    outsideProgram();
    expect(await call(await load())).toBe("unavailable");

    const fake = await insideProgram();
    const m = await load();
    fake.fail(command, "helper_unavailable");
    expect(await call(m)).toBe("failed");
    fake.reply(command, null);
    expect(await call(m)).toBe("failed");
    fake.reply(command, status({ approval: "requires-approval" }));
    expect(await call(m)).toBe("approval");
    fake.reply(command, status({}));
    expect(await call(m)).toBe("unavailable");
  });
});

describe("the notification permission wrappers", () => {
  it.each(NOTIFICATION)("%s: reduced to three answers, undetermined outside, on failure and for any other answer", async (_n, command, call) => {
    outsideProgram();
    expect(await call(await load())).toBe("undetermined");

    const fake = await insideProgram();
    const m = await load();
    for (const [answer, expected] of [
      ["granted", "granted"],
      ["denied", "denied"],
      ["provisional", "undetermined"],
      [null, "undetermined"],
    ]) {
      fake.reply(command, answer);
      expect(await call(m)).toBe(expected);
    }
    fake.fail(command, "timed out");
    expect(await call(m)).toBe("undetermined");
  });
});

describe("automation", () => {
  it("asks for the listed browsers only, and not at all for an empty list", async () => {
    const fake = await insideProgram();
    const { requestAutomation } = await import("../../../src/bridge/commands");
    await requestAutomation([]);
    expect(fake.callsOf("request_automation")).toEqual([]);
    await requestAutomation(["com.google.Chrome"]);
    expect(fake.callsOf("request_automation")).toEqual([{ bundleIds: ["com.google.Chrome"] }]);
    expect(fake.state.automationProbe).toEqual(["com.google.Chrome"]);
  });

  it("lists the installed browsers that are undecided or refused", async () => {
    const fake = await insideProgram();
    const set = (id: string, installed: boolean, s: string) => (fake.knobs.automation[id] = { installed, status: s });
    set("com.apple.Safari", true, "undetermined");
    set("com.google.Chrome", true, "granted");
    set("company.thebrowser.Browser", true, "denied");
    set("com.microsoft.edgemac", false, "denied");
    set("com.brave.Browser", true, "not-running");
    set("com.operasoftware.Opera", true, "unknown");
    const { browsersNeedingConsent } = await load();
    expect((await browsersNeedingConsent()).map((b) => b.name)).toEqual(["Safari", "Arc"]);
    fake.fail("automation_status", "broken");
    expect(await browsersNeedingConsent()).toEqual([]);
  });
});
