import { describe, expect, it } from "vitest";
import { insideProgram } from "../page";

describe("wipeAccountData", () => {
  it("runs the registered resets in order, then removes the account keys, then lifts the hard locks", async () => {
    const fake = await insideProgram();
    const { registerAccountReset, wipeAccountData } = await import("../../../src/account/wipe");
    const { ACCOUNT_SCOPED_KEYS } = await import("../../../src/storage/keys");
    const order: string[] = [];
    // Registered out of order on purpose: the wipe order is fixed, not the registration order.
    registerAccountReset("onboarding", () => {
      order.push("onboarding");
      localStorage.setItem("kelvane.onboarding.v2", "{}");
    });
    registerAccountReset("studyRoomIdentity", () => order.push("studyRoomIdentity"));
    registerAccountReset("focusSession", () => {
      throw new Error("broken store");
    });
    registerAccountReset("blocklists", () => order.push("blocklists"));
    for (const key of ACCOUNT_SCOPED_KEYS) localStorage.setItem(key, "x");
    localStorage.setItem("kelvane.lastUserId.v1", "user-a");
    localStorage.setItem("kelvane.lang.v1", "fr");

    wipeAccountData();

    expect(order).toEqual(["studyRoomIdentity", "blocklists", "onboarding"]);
    for (const key of ACCOUNT_SCOPED_KEYS) expect(localStorage.getItem(key)).toBeNull();
    expect(localStorage.getItem("kelvane.lastUserId.v1")).toBe("user-a");
    expect(localStorage.getItem("kelvane.lang.v1")).toBe("fr");
    await Promise.resolve();
    expect(fake.callsOf("release_all_hard_locks")).toEqual([{ reason: "account-switch" }]);
  });
});
