import { describe, expect, it } from "vitest";
import { browserSuite } from "./harness";

const suite = browserSuite();

// Run against the fake before the page loads.
// The tutorial counts as seen, so none opens over the workspace a test reaches (its site is outside).
const RETURNING = `(f) => { localStorage.setItem("kelvane.onboarding.v2", JSON.stringify({ state: { submitted: true }, version: 0 })); localStorage.setItem("kelvane.tuto.home.v1", "1"); }`;
const SIGNED_IN = `(f) => { localStorage.setItem("kelvane.tuto.home.v1", "1"); f.signIn({ id: "user-a", email: "a@example.com" }); }`;

const open = suite.open;

describe("the page on the fake program", () => {
  it("boots, renders and reaches native commands without a console error", async () => {
    const s = await open();
    // A new installation, signed out: the gate asked the program and chose onboarding.
    await expect.poll(() => s.page.getByRole("heading", { level: 1 }).textContent()).toBe("Hey, I’m Quorb.");
    expect((await s.calls("auth_status")).length).toBe(1);
    expect((await s.calls("device_info")).length).toBe(1);
    const handle = await s.page.evaluate(() => ({
      firstRender: window.__KELVANE_TEST__?.firstRenderMs ?? null,
      errors: window.__KELVANE_TEST__?.consoleErrors ?? null,
    }));
    expect(handle.firstRender).toBeGreaterThan(0);
    expect(handle.errors).toEqual([]);
  });

  it("keeps French, chosen on the sign-in screen, across a restart", async () => {
    const s = await open({ setup: RETURNING });
    await expect.poll(() => s.page.getByRole("heading", { level: 1 }).textContent()).toBe("Welcome back");
    await s.page.getByRole("button", { name: "Français" }).click();
    await expect.poll(() => s.page.getByRole("heading", { level: 1 }).textContent()).toBe("Bon retour");
    expect(await s.page.getByRole("button", { name: "Se connecter" }).count()).toBe(1);
    await s.page.evaluate(() => window.__KELVANE_FAKE__!.signIn({ id: "user-a", email: "a@example.com" }));
    await s.restart();
    // Signed in now: the workspace, in French.
    await expect.poll(() => s.page.getByRole("link", { name: "Accueil" }).count()).toBe(1);
    // The program kept its account across the restart, as the real one keeps it in its store.
    expect(await s.page.evaluate(() => window.__KELVANE_FAKE__!.state.account)).toEqual({ userId: "user-a", email: "a@example.com" });
    expect(await s.page.evaluate(() => document.documentElement.lang)).toBe("fr");
  });

  it("inverts the workspace, and nothing else, in the dark theme", async () => {
    const s = await open({ setup: SIGNED_IN });
    await s.page.getByRole("navigation", { name: "Sidebar" }).waitFor();
    await s.page.evaluate(() => {
      localStorage.setItem("kelvane.theme.v1", "dark");
    });
    await s.page.reload();
    await s.page.getByRole("navigation", { name: "Sidebar" }).waitFor();
    // A picture inside the workspace keeps its colours.
    await s.page.evaluate(() => document.querySelector(".app-root")!.append(document.createElement("img")));
    const filters = await s.page.evaluate(() => ({
      theme: document.documentElement.dataset.theme,
      root: getComputedStyle(document.querySelector(".app-root")!).filter,
      body: getComputedStyle(document.body).filter,
      html: getComputedStyle(document.documentElement).filter,
      background: getComputedStyle(document.documentElement).backgroundColor,
      picture: getComputedStyle(document.querySelector(".app-root img")!).filter,
    }));
    expect(filters.theme).toBe("dark");
    expect(filters.root).toContain("invert(1)");
    expect(filters.root).toContain("hue-rotate(180deg)");
    expect(filters.body).toBe("none");
    expect(filters.html).toBe("none");
    expect(filters.background).toBe("rgb(42, 39, 36)");
    expect(filters.picture).toContain("brightness(0.909)");
    await s.page.reload();
    expect(await s.page.evaluate(() => document.documentElement.dataset.theme)).toBe("dark");
  });

  it("renders 2,000 ms after load when the device identity never comes", async () => {
    const s = await suite.session({ clock: true, setup: "(f) => f.hold('device_info')" });
    await s.open();
    await s.page.clock.runFor(1_900);
    expect(await s.page.locator("#root").innerHTML()).toBe("");
    await s.page.clock.runFor(100);
    await expect.poll(() => s.page.getByRole("heading", { level: 1 }).textContent()).toBe("Hey, I’m Quorb.");
  });

  it("runs outside the program with every fallback and no test handle", async () => {
    const s = await open({ outside: true });
    await expect.poll(() => s.page.getByRole("heading", { level: 1 }).textContent()).toBe("Hey, I’m Quorb.");
    expect(await s.page.evaluate(() => typeof window.__KELVANE_TEST__)).toBe("undefined");
    const identity = await s.page.evaluate(() => JSON.parse(localStorage.getItem("kelvane.deviceIdentity.v2") ?? "null"));
    expect(identity.deviceId).toMatch(/^mac-[0-9a-f-]{36}$/);
  });

  it("refuses and reports any request that leaves the machine", async () => {
    const s = await open();
    await s.page.evaluate(() => fetch("https://example.com/x").catch(() => null));
    expect(s.externalRequests).toEqual(["https://example.com/x"]);
    s.externalRequests.length = 0;
  });
});
