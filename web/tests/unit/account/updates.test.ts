import { describe, expect, it } from "vitest";
import { insideProgram, outsideProgram } from "../page";

describe("update status", () => {
  it("answers the unavailable status outside the program", async () => {
    outsideProgram();
    const u = await import("../../../src/account/updates");
    expect(await u.readUpdateStatus()).toEqual({
      current: "",
      stage: "error",
      available: null,
      error: "Updates are only available in the desktop app.",
      blockedBySession: false,
    });
    const stop = await u.listenUpdateEvents(() => undefined);
    expect(stop()).toBeUndefined();
  });

  it("turns a failed check into an error status without the 'Error:' prefix", async () => {
    const fake = await insideProgram();
    fake.fail("check_for_updates", "Error:  check failed: no route to host");
    const u = await import("../../../src/account/updates");
    expect(await u.checkForUpdates()).toMatchObject({ stage: "error", error: "check failed: no route to host" });
  });

  it("hands every update event to the listener until stopped", async () => {
    const fake = await insideProgram();
    const u = await import("../../../src/account/updates");
    const seen: unknown[] = [];
    const stop = await u.listenUpdateEvents((s) => seen.push(s.stage));
    fake.emit("update-event", { ...fake.knobs.updateStatus, stage: "downloading" });
    stop();
    await Promise.resolve();
    fake.emit("update-event", { ...fake.knobs.updateStatus, stage: "installing" });
    expect(seen).toEqual(["downloading"]);
  });
});
