import { describe, expect, it } from "vitest";
import { insideProgram, outsideProgram } from "../page";

describe("the bridge", () => {
  it("knows at load whether it runs inside the program", async () => {
    outsideProgram();
    expect((await import("../../../src/bridge/native")).inNativeShell).toBe(false);
    await insideProgram();
    expect((await import("../../../src/bridge/native")).inNativeShell).toBe(true);
  });

  it("resolves with the reply and rejects with the command's error text", async () => {
    const fake = await insideProgram();
    const { invokeCommand } = await import("../../../src/bridge/native");
    await expect(invokeCommand("plugin:app|version")).resolves.toBe("0.2.16");
    fake.fail("stop_blocking", "cannot remove BlockConfig.json");
    await expect(invokeCommand("stop_blocking")).rejects.toBe("cannot remove BlockConfig.json");
    await expect(invokeCommand("set_close_guard", { locked: "true" })).rejects.toBe(
      "invalid args `locked` for command `set_close_guard`: expected a boolean, found string",
    );
  });

  it.each([
    ["unauthorized", true, false],
    ["cloud: not_authenticated", true, false],
    ["not signed in", true, false],
    ["Not Signed In", false, false],
    ["network error: connection refused", false, true],
    ["a network error", false, false],
  ])("classifies %j", async (text, signedOut, network) => {
    outsideProgram();
    const { isNetworkError, isSignedOutError } = await import("../../../src/bridge/native");
    expect(isSignedOutError(text)).toBe(signedOut);
    expect(isNetworkError(text)).toBe(network);
    expect(isNetworkError(new Error(text))).toBe(network);
  });
});
