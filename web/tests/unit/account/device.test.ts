import { afterEach, describe, expect, it, vi } from "vitest";
import { insideProgram, outsideProgram } from "../page";

describe("device identity", () => {
  afterEach(() => vi.useRealTimers());

  it("makes one device_info call for concurrent loads and keeps its answer for the page's life", async () => {
    const fake = await insideProgram();
    fake.hold("device_info");
    localStorage.setItem("kelvane.deviceId", "legacy-webview-id-123");
    const device = await import("../../../src/account/device");
    const a = device.loadDeviceIdentity();
    const b = device.loadDeviceIdentity();
    fake.release("device_info");
    expect(await a).toEqual(await b);
    await device.loadDeviceIdentity();
    expect(fake.callsOf("device_info")).toHaveLength(1);
    expect(device.currentDeviceId()).toBe(fake.knobs.deviceInfo.deviceId);
    expect(localStorage.getItem("kelvane.deviceId")).toBeNull();
    expect(JSON.parse(localStorage.getItem("kelvane.deviceIdentity.v2")!).deviceId).toBe(fake.knobs.deviceInfo.deviceId);
  });

  it.each([
    ["a reply without a device id", (f: import("../../support/fakeNative").FakeNative) => f.reply("device_info", { name: "x" })],
    ["a failing command", (f: import("../../support/fakeNative").FakeNative) => f.fail("device_info", "ioreg failed")],
  ])("falls back to the stored identity after %s", async (_label, script) => {
    const fake = await insideProgram();
    script(fake);
    const stored = { deviceId: "mac-stored", name: "Old", model: null, osVersion: null, appVersion: "0.2.15", hardwareBacked: true };
    localStorage.setItem("kelvane.deviceIdentity.v2", JSON.stringify(stored));
    const device = await import("../../../src/account/device");
    expect(await device.loadDeviceIdentity()).toEqual(stored);
  });

  it("makes and stores a development identity when nothing else is there", async () => {
    const fake = await insideProgram();
    fake.reply("device_info", { deviceId: "" });
    localStorage.setItem("kelvane.deviceIdentity.v2", JSON.stringify({ deviceId: "" }));
    const device = await import("../../../src/account/device");
    const identity = await device.loadDeviceIdentity();
    expect(identity).toMatchObject({ name: "Mac (browser dev)", appVersion: "0.0.0", hardwareBacked: false });
    expect(identity.deviceId).toMatch(/^mac-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/);
    expect(JSON.parse(localStorage.getItem("kelvane.deviceIdentity.v2")!)).toEqual(identity);
  });

  it("never calls native code outside the program", async () => {
    outsideProgram();
    const device = await import("../../../src/account/device");
    expect(device.cachedDeviceIdentity()).toBeNull();
    expect(device.currentDeviceId()).toBe("");
    const identity = await device.loadDeviceIdentity();
    expect(device.currentDeviceId()).toBe(identity.deviceId);
  });
});

describe("registerDevice", () => {
  afterEach(() => vi.useRealTimers());

  async function signedIn() {
    const fake = await insideProgram();
    fake.signIn({ id: "user-a", email: "a@example.com" });
    const { useAuth } = await import("../../../src/account/auth");
    await useAuth.getState().hydrate();
    const device = await import("../../../src/account/device");
    const seen: string[] = [];
    device.subscribeRegistration((s) => seen.push(s.status));
    return { fake, device, seen };
  }

  it("registers once per five minutes after a success", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    const { fake, device, seen } = await signedIn();
    expect(await device.registerDevice()).toBe(true);
    vi.advanceTimersByTime(299_000);
    expect(await device.registerDevice()).toBe(true);
    expect(fake.callsOf("register_device_cmd")).toHaveLength(1);
    vi.advanceTimersByTime(1_000);
    expect(await device.registerDevice()).toBe(true);
    expect(fake.callsOf("register_device_cmd")).toHaveLength(2);
    expect(seen).toEqual(["registering", "registered", "registering", "registered"]);
  });

  it("makes one call for overlapping triggers and retries at once after a failure", async () => {
    const { fake, device } = await signedIn();
    await device.loadDeviceIdentity();
    fake.fail("register_device_cmd", "network error: offline");
    const [a, b] = await Promise.all([device.registerDevice(), device.registerDevice()]);
    expect([a, b]).toEqual([false, false]);
    expect(fake.callsOf("register_device_cmd")).toHaveLength(1);
    expect(device.registrationStatus()).toMatchObject({ status: "failed", error: "network error: offline" });
    fake.restore("register_device_cmd");
    expect(await device.registerDevice()).toBe(true);
    expect(fake.callsOf("register_device_cmd")).toHaveLength(2);
  });

  it("skips a Mac without a hardware identity, and anyone signed out", async () => {
    const { fake, device } = await signedIn();
    fake.knobs.deviceInfo = { ...fake.knobs.deviceInfo, hardwareBacked: false };
    expect(await device.registerDevice()).toBe(false);
    const { useAuth } = await import("../../../src/account/auth");
    useAuth.setState({ user: null });
    expect(await device.registerDevice()).toBe(false);
    expect(fake.callsOf("register_device_cmd")).toHaveLength(0);
  });
});
