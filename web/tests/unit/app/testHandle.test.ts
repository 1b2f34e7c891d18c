import { describe, expect, it, vi } from "vitest";

describe("the test handle", () => {
  it("does not exist in an ordinary run", async () => {
    vi.resetModules();
    const { installTestHandle } = await import("../../../src/testing/testHandle");
    expect(installTestHandle()).toBeNull();
    expect(window.__KELVANE_TEST__).toBeUndefined();
  });

  it("collects console errors and the first render under test control", async () => {
    vi.resetModules();
    window.__KELVANE_TEST_CONTROL__ = true;
    const { exposeToTests, installTestHandle, noteFirstRender } = await import("../../../src/testing/testHandle");
    const handle = installTestHandle()!;
    console.error("boom", new Error("broken"));
    noteFirstRender();
    exposeToTests("answer", 42);
    expect(handle.consoleErrors[0]).toContain("boom");
    expect(handle.firstRenderMs).toBeGreaterThanOrEqual(0);
    expect(handle.stores.answer).toBe(42);
  });
});
