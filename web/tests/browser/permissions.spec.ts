// The Permissions screen on the fake program, in Chromium, offline: the browsers' Automation states
// as the program reports them, the repairs it offers, and changes showing up on the next refresh.
import { describe, expect, it } from "vitest";
import { browserSuite, type Session } from "./harness";

const suite = browserSuite();

const open = suite.open;

const fake = <T>(s: Session, fn: string): Promise<T> => s.page.evaluate(`(${fn})(window.__KELVANE_FAKE__)`) as Promise<T>;
const SIGNED_IN = `localStorage.setItem("kelvane.tuto.home.v1", "1"); f.signIn({ id: "user-a", email: "a@example.com" });`;

describe("Permissions", () => {
  it("a denied browser shows its red row and the alert on the next refresh; Fix it and Allow reach the program", async () => {
    const s = await open({
      clock: true,
      setup: `(f) => { ${SIGNED_IN}
        f.knobs.automation["com.apple.Safari"] = { installed: true, status: "undetermined" };
        f.knobs.automation["com.google.Chrome"] = { installed: true, status: "granted" }; }`,
    });
    await s.page.getByRole("link", { name: "Permissions" }).click();
    await s.page.getByRole("heading", { name: "Browser permissions", level: 1 }).waitFor();
    const safari = s.page.getByRole("listitem").filter({ hasText: "Safari" });
    await safari.getByText("You'll be asked the first time a focus needs to block a site in Safari. Tap Allow.").waitFor();
    await s.page.getByRole("listitem").filter({ hasText: "Google Chrome" }).getByText("Allowed").waitFor();
    expect(await s.page.getByRole("alert").count()).toBe(0);
    await s.page.getByRole("region", { name: "Background blocking" }).getByText("Running").waitFor();

    await safari.getByRole("button", { name: /Allow/ }).click();
    await expect.poll(async () => (await s.calls("request_automation")).map((c) => c.args)).toEqual([{ bundleIds: ["com.apple.Safari"] }]);

    // The user refuses in the prompt: the next refresh shows it.
    await fake(s, `(f) => { f.knobs.automation["com.apple.Safari"].status = "denied"; }`);
    await s.page.clock.runFor(4_000);
    await safari.getByText("You said no, so Safari gets closed entirely during a focus. Turn it back on below.").waitFor();
    const alert = s.page.getByRole("alert").filter({ hasText: "A browser is blocked entirely" });
    await alert.waitFor();
    await alert.getByRole("button", { name: "Fix it" }).click();
    await expect.poll(async () => (await s.calls("open_automation_settings")).length).toBe(1);

    // Turned back on in System Settings: gone at the next refresh.
    await fake(s, `(f) => { f.knobs.automation["com.apple.Safari"].status = "granted"; }`);
    await s.page.clock.runFor(4_000);
    await safari.getByText("Kelvane can block individual sites in Safari.").waitFor();
    expect(await alert.count()).toBe(0);
  });

  it("a broken helper is repaired from its card, which shows the reply at once", async () => {
    const s = await open({
      setup: `(f) => { ${SIGNED_IN} f.knobs.helperStatus.running = false; f.knobs.helperStatus.lastError = "launchctl bootstrap failed: 5"; }`,
    });
    await s.page.getByRole("link", { name: "Permissions" }).click();
    const card = s.page.getByRole("region", { name: "Background blocking" });
    await card.getByText("launchctl bootstrap failed: 5").waitFor();
    await fake(s, `(f) => f.on("install_helper", () => ({ ...f.knobs.helperStatus, running: true, lastError: null }))`);
    await card.getByRole("button", { name: "Fix" }).click();
    await card.getByText("Running").waitFor();
    expect((await s.calls("install_helper")).length).toBe(1);
  });
});
