import { describe, expect, it } from "vitest";
import { insideProgram, outsideProgram } from "../page";

async function signedIn() {
  const fake = await insideProgram();
  fake.signIn({ email: "a@example.com", password: "pw" });
  const auth = await import("../../../src/account/auth");
  await auth.useAuth.getState().signIn("a@example.com", "pw");
  const devices = await import("../../../src/account/devices");
  return { fake, auth, devices };
}

describe("device clients", () => {
  it("lists the reply's devices, and nothing for a reply without a list", async () => {
    const { fake, devices } = await signedIn();
    fake.state.devices.push({ id: "d1", deviceId: "mac-1", name: "Desk" });
    expect(await devices.listDevices()).toEqual([{ id: "d1", deviceId: "mac-1", name: "Desk" }]);
    fake.reply("device_list", { devices: "nope" });
    expect(await devices.listDevices()).toEqual([]);
    fake.fail("device_list", "network error: offline");
    await expect(devices.listDevices()).rejects.toBe("network error: offline");
  });

  it("asks nothing when signed out or outside the program", async () => {
    const fake = await insideProgram();
    const devices = await import("../../../src/account/devices");
    expect(await devices.listDevices()).toEqual([]);
    expect(fake.callsOf("device_list")).toHaveLength(0);
    outsideProgram();
  });

  it("signs out even when this Mac could not leave the list", async () => {
    const { fake, auth, devices } = await signedIn();
    fake.fail("unpair_device", "network error: offline");
    expect(await devices.unpairAndSignOut()).toEqual({ unpaired: false });
    expect(auth.useAuth.getState().user).toBeNull();
    expect(fake.callsOf("auth_logout")).toHaveLength(1);
  });
});

describe("what a device card shows", () => {
  const NOW = Date.parse("2026-03-10T12:00:00Z");
  const ago = (ms: number) => new Date(NOW - ms).toISOString();
  const MIN = 60_000;
  const HOUR = 60 * MIN;

  it.each([
    ["5 min 59 s", ago(5 * MIN + 59_000), "Active now", true],
    ["6 min", ago(6 * MIN), "Seen 6m ago", false],
    ["59 min 59 s", ago(60 * MIN - 1_000), "Seen 59m ago", false],
    ["23 h 59 min", ago(24 * HOUR - MIN), "Seen 23h ago", false],
    ["47 h", ago(47 * HOUR), "Seen yesterday", false],
    ["48 h", ago(48 * HOUR), "Seen 2 days ago", false],
    ["an unreadable time", "last tuesday", "Never seen", false],
    ["no time", undefined, "Never seen", false],
  ])("last seen %s ago", async (_name, lastSeenAt, text, active) => {
    outsideProgram();
    const { lastSeenText, isDeviceActive } = await import("../../../src/account/devices");
    expect(lastSeenText({ lastSeenAt }, NOW)).toBe(text);
    expect(isDeviceActive({ lastSeenAt }, NOW)).toBe(active);
  });

  it.each([
    ["model equal to the name is left out", { platform: "macos", osVersion: "14.5", name: "MacBookPro18,3", model: "MacBookPro18,3" }, "macOS 14.5"],
    ["a different model follows", { platform: "ios", osVersion: "17.2", name: "Ana's phone", model: "iPhone15,2" }, "iOS 17.2 · iPhone15,2"],
    ["no version, no model", { platform: "windows", name: "Desk" }, "Windows"],
    ["an unknown platform as it is", { platform: "linux", osVersion: "6.1", name: "Box" }, "linux 6.1"],
  ])("description: %s", async (_name, device, text) => {
    outsideProgram();
    const { deviceDescription } = await import("../../../src/account/devices");
    expect(deviceDescription({ id: "x", ...device })).toBe(text);
  });

  it("shapes come from the platform, then the kind; the service's own current flag wins over the id", async () => {
    outsideProgram();
    const { deviceShape, isCurrentDevice } = await import("../../../src/account/devices");
    const shapes = [
      [{ platform: "macos", kind: "phone" }, "mac"],
      [{ platform: "windows" }, "windows"],
      [{ platform: "android" }, "phone"],
      [{ platform: "ipados" }, "pad"],
      [{ platform: "web", kind: "tablet" }, "pad"],
      [{ platform: "web", kind: "phone" }, "phone"],
      [{ platform: "web" }, "mac"],
    ] as const;
    for (const [device, shape] of shapes) expect(deviceShape(device), JSON.stringify(device)).toBe(shape);
    expect(isCurrentDevice({ id: "1", deviceId: "mac-1", isCurrent: false }, "mac-1")).toBe(false);
    expect(isCurrentDevice({ id: "1", deviceId: "mac-2", isCurrent: true }, "mac-1")).toBe(true);
    expect(isCurrentDevice({ id: "1", deviceId: "mac-1" }, "mac-1")).toBe(true);
    expect(isCurrentDevice({ id: "1" }, "")).toBe(false);
  });
});
