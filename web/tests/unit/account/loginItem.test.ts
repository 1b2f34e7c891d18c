import { describe, expect, it, vi } from "vitest";
import { insideProgram } from "../page";

describe("enableLoginItemOnce", () => {
  it("turns the open-at-login item on once per profile", async () => {
    const fake = await insideProgram();
    const { enableLoginItemOnce } = await import("../../../src/account/loginItem");
    await enableLoginItemOnce();
    fake.state.loginItem = false; // the user turned it off
    await enableLoginItemOnce();
    expect(fake.callsOf("set_app_login_item")).toEqual([{ enabled: true }]);
    expect(localStorage.getItem("kelvane.loginItemDefaulted.v1")).toBe("1");
  });

  it.each(["getItem", "setItem"] as const)("does nothing when storage %s fails", async (method) => {
    const fake = await insideProgram();
    vi.spyOn(Storage.prototype, method).mockImplementation(() => {
      throw new Error("storage refused");
    });
    const { enableLoginItemOnce } = await import("../../../src/account/loginItem");
    await enableLoginItemOnce();
    expect(fake.callsOf("set_app_login_item")).toEqual([]);
  });

  it("ignores a failing command", async () => {
    const fake = await insideProgram();
    fake.fail("set_app_login_item", "launchctl bootstrap failed: 5");
    const { enableLoginItemOnce } = await import("../../../src/account/loginItem");
    await expect(enableLoginItemOnce()).resolves.toBeUndefined();
  });
});
