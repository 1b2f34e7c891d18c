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
