import { act, screen } from "@testing-library/react";
import type { Root } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { FakeNative } from "../../support/fakeNative";
import { insideProgram, outsideProgram } from "../page";

// The first screen's chunk loads under the test runner, which takes a while on a busy machine.
const CHUNK_WAIT = { timeout: 15_000 };

describe("boot", () => {
  // Each test's page is taken down at its end: its screens (their chunks, timers and stores) would
  // go on rendering after the test otherwise.
  let root: Root | null = null;
  let restoreAct: (() => void) | null = null;
  afterEach(() => {
    restoreAct?.();
    restoreAct = null;
    vi.useRealTimers();
    act(() => root?.unmount());
    root = null;
  });

  it("renders 2,000 ms after load when the device identity never arrives", async () => {
    vi.useFakeTimers();
    const fake = await insideProgram();
    fake.hold("device_info");
    document.body.innerHTML = '<div id="root"></div>';
    const { boot } = await import("../../../src/app/boot");
    let rendered = false;
    void boot().then((r) => {
      root = r;
      rendered = true;
    });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1_999);
    });
    expect(rendered).toBe(false);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(rendered).toBe(true);
    expect(fake.callsOf("device_info")).toHaveLength(1);
    vi.useRealTimers();
    // No account on a new installation: the gate opens onboarding.
    expect(await screen.findByRole("heading", { name: "Hey, I’m Quorb." }, CHUNK_WAIT)).toBeTruthy();
  });

  it("asks the account's status beside the device identity, and the gate opens on that one answer", async () => {
    const fake = await insideProgram();
    fake.signIn({ email: "ada@example.com" });
    fake.hold("device_info");
    document.body.innerHTML = '<div id="root"></div>';
    const { boot } = await import("../../../src/app/boot");
    const booted = boot();
    await act(async () => {
      await Promise.resolve();
    });
    expect(fake.callsOf("auth_status")).toHaveLength(1);
    fake.release("device_info");
    await act(async () => {
      root = await booted;
    });
    await vi.waitFor(() => expect(document.querySelector("nav")).not.toBeNull(), CHUNK_WAIT);
    expect(fake.callsOf("auth_status")).toHaveLength(1);
  });

  // Outside act, as in the program (until the test ends): what the root holds when the boot hands
  // it back is what its first render drew, before any later task.
  async function bootUnwrapped(): Promise<Root> {
    const env = globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean };
    const actEnvironment = env.IS_REACT_ACT_ENVIRONMENT;
    env.IS_REACT_ACT_ENVIRONMENT = false;
    restoreAct = () => (env.IS_REACT_ACT_ENVIRONMENT = actEnvironment);
    const { boot } = await import("../../../src/app/boot");
    return boot();
  }

  it.each([
    ["a new installation: onboarding", false, "Hey, I’m Quorb."],
    ["a returning installation: sign-in", true, "Welcome back"],
  ] as const)("signed out, %s, is drawn whole by the root's first render", async (_name, submitted, heading) => {
    await insideProgram();
    if (submitted) localStorage.setItem("kelvane.onboarding.v2", JSON.stringify({ state: { submitted: true }, version: 0 }));
    document.body.innerHTML = '<div id="root"></div>';
    root = await bootUnwrapped();
    expect(screen.getByRole("heading", { name: heading })).toBeTruthy();
  });

  it.each([
    ["a signed-in account", (fake: FakeNative) => fake.signIn({ email: "ada@example.com" })],
    [
      "an older page's sign-in record to adopt",
      (fake: FakeNative) => {
        fake.addUser({ id: "user-a", email: "ada@example.com" });
        localStorage.setItem("kelvane.auth.v1", JSON.stringify({ state: { token: "token-user-a" }, version: 0 }));
      },
    ],
  ] as const)("with %s, the first render waits for the account read and opens on the workspace", async (_name, arrange) => {
    const fake = await insideProgram();
    arrange(fake);
    document.body.innerHTML = '<div id="root"></div>';
    root = await bootUnwrapped();
    expect(document.getElementById("root")!.innerHTML).toBe("");
    await vi.waitFor(() => expect(document.querySelector("nav")).not.toBeNull(), CHUNK_WAIT);
  });

  it("renders at once outside the program, in the stored theme", async () => {
    outsideProgram();
    localStorage.setItem("kelvane.theme.v1", "dark");
    document.body.innerHTML = '<div id="root"></div>';
    const { boot } = await import("../../../src/app/boot");
    await act(async () => {
      root = await boot();
    });
    expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
    expect(await screen.findByRole("heading", { name: "Hey, I’m Quorb." }, CHUNK_WAIT)).toBeTruthy();
  });

  it("sends an onboarding record a previous start left unsent", async () => {
    const fake = await insideProgram();
    const run = { runId: "run-1", startedAt: "2026-12-16T10:00:00.000Z", completedAt: null, lastStep: "age", withAccount: true, screenTotal: 12, steps: [], seq: 3, dirty: true };
    localStorage.setItem("kelvane.funneltrack.v1", JSON.stringify(run));
    document.body.innerHTML = '<div id="root"></div>';
    const { boot } = await import("../../../src/app/boot");
    await act(async () => {
      root = await boot();
    });
    expect(fake.callsOf("funnel_track").map((c) => (c.body as { seq: number }).seq)).toEqual([3]);
    expect(JSON.parse(localStorage.getItem("kelvane.funneltrack.v1")!).dirty).toBe(false);
  });
});
