// The entry flows and the workspace frame on the fake program, in Chromium, offline.
import { describe, expect, it } from "vitest";
import { browserSuite, type Session } from "./harness";

const suite = browserSuite();

const open = suite.open;

const heading = (s: Session) => s.page.getByRole("heading", { level: 1 }).textContent();
const fake = <T>(s: Session, fn: string): Promise<T> => s.page.evaluate(`(${fn})(window.__KELVANE_FAKE__)`) as Promise<T>;

const RETURNING = `localStorage.setItem("kelvane.onboarding.v2", JSON.stringify({ state: { submitted: true }, version: 0 }));`;
// A preset run of an hour, live from the moment the page loads.
const RUN_LIVE = `localStorage.setItem("kelvane.focus-runs.v1", JSON.stringify({ version: 0, state: { runs: [{ id: "run-1",
  presetId: "p-1", name: "Reading", apps: [], domains: ["news.example.com"], hard: false, blId: "bl-1",
  startedAt: Date.now() - 60000, endsAt: Date.now() + 3600000 }] } }));`;
// The tutorials count as seen, so none opens over the screens (its frame would leave the machine).
const TUTORIALS_SEEN = `localStorage.setItem("kelvane.tuto.home.v1", "1"); localStorage.setItem("kelvane.tuto.schedules.v1", "1");`;

describe("helper trouble", () => {
  it("two dead ticks show the down banner, whose button opens Permissions", async () => {
    const s = await open({
      clock: true,
      setup: `(f) => { ${TUTORIALS_SEEN} ${RUN_LIVE} f.signIn({ id: "user-a", email: "a@example.com" }); }`,
    });
    await s.page.getByRole("navigation", { name: "Sidebar" }).waitFor();
    // The main loop projected the run; then the helper dies.
    await expect.poll(() => fake(s, `(f) => f.state.config?.owners?.length ?? 0`)).toBe(1);
    await fake(s, `(f) => { f.knobs.helperStatus.running = false; }`);
    await s.page.clock.runFor(8_000);
    expect(await s.page.getByRole("alert").count()).toBe(0);
    await s.page.clock.runFor(8_000);
    const banner = s.page.getByRole("alert");
    await expect.poll(() => banner.textContent()).toContain("Blocking isn't running — nothing is being blocked right now");
    await s.page.getByRole("button", { name: "How to fix" }).click();
    await expect.poll(() => heading(s)).toBe("Browser permissions");
  });

  it("a pending approval offers System Settings and calls nothing else", async () => {
    const s = await open({
      setup: `(f) => { ${TUTORIALS_SEEN} f.signIn({ id: "user-a", email: "a@example.com" }); f.knobs.helperStatus.approval = "requires-approval"; }`,
    });
    await s.page.getByRole("button", { name: "Approve in System Settings" }).click();
    await expect.poll(async () => (await s.calls("open_login_items_settings")).length).toBe(1);
    expect(await s.calls("install_helper")).toEqual([]);
  });

  it("a browser going to denied brings the window forward on Permissions", async () => {
    const s = await open({
      clock: true,
      setup: `(f) => { ${TUTORIALS_SEEN} f.signIn({ id: "user-a", email: "a@example.com" }); f.knobs.automation["com.apple.Safari"].status = "undetermined"; }`,
    });
    await s.page.getByRole("navigation", { name: "Sidebar" }).waitFor();
    await expect.poll(async () => (await s.calls("automation_status")).length).toBe(1);
    await fake(s, `(f) => { f.knobs.automation["com.apple.Safari"].status = "denied"; }`);
    await s.page.clock.runFor(6_000);
    await expect.poll(() => heading(s)).toBe("Browser permissions");
    expect((await s.calls("show_window")).length).toBe(1);
  });
});

describe("signing in and out", () => {
  const USERS = `(f) => {
    ${RETURNING} ${TUTORIALS_SEEN}
    f.addUser({ id: "user-a", email: "a@example.com", password: "password-a" });
    f.addUser({ id: "user-b", email: "b@example.com", password: "password-b" });
  }`;

  async function signIn(s: Session, email: string, password: string): Promise<void> {
    await s.page.getByLabel("Email").fill(email);
    await s.page.getByLabel("Password", { exact: true }).fill(password);
    await s.page.getByRole("button", { name: "Sign in" }).click();
    await s.page.getByRole("navigation", { name: "Sidebar" }).waitFor();
  }

  async function signedOutByTheService(s: Session): Promise<void> {
    await fake(s, `(f) => { f.state.account = null; f.emit("cloud-signed-out", "unauthorized"); }`);
    await expect.poll(() => heading(s)).toBe("Welcome back");
  }

  it("signing out without an owner returns to sign-in; the same account again wipes nothing; another one does", async () => {
    const s = await open({ setup: USERS });
    await signIn(s, "a@example.com", "password-a");
    await s.page.evaluate(() => {
      const lists = window.__KELVANE_TEST__!.stores.blocklists as { getState(): { add(list: object): unknown } };
      lists.getState().add({ name: "Social", count: "1", bg: "#fff", fg: "#000", color: "#000", label: "S", apps: [], bundleIds: [], domains: ["example.com"] });
    });
    const stored = () => s.page.evaluate(() => localStorage.getItem("kelvane.blocklists.v2"));
    const mine = await stored();
    expect(mine).toContain("Social");
    await signedOutByTheService(s);
    await signIn(s, "a@example.com", "password-a");
    expect(await stored()).toBe(mine);
    expect(await fake(s, `(f) => f.state.releaseReasons`)).toEqual([]);
    await signedOutByTheService(s);
    await signIn(s, "b@example.com", "password-b");
    expect((await stored()) ?? "").not.toContain("Social");
    expect(await s.calls("release_all_hard_locks")).toEqual([{ command: "release_all_hard_locks", args: { reason: "account-switch" } }]);
  });

  it("the service ending the session while a run is live keeps the workspace under the refusal banner", async () => {
    const s = await open({ setup: `(f) => { ${RETURNING} ${TUTORIALS_SEEN} ${RUN_LIVE} f.signIn({ id: "user-a", email: "a@example.com" }); }` });
    await s.page.getByRole("navigation", { name: "Sidebar" }).waitFor();
    await fake(s, `(f) => { f.state.account = null; f.emit("cloud-signed-out", "unauthorized"); }`);
    await expect.poll(() => s.page.getByTestId("signout-refusal").textContent()).toBe(
      "You can't sign out while a focus session is running — it ends on its own.",
    );
    expect(await s.page.getByRole("navigation", { name: "Sidebar" }).count()).toBe(1);
    expect(await s.calls("auth_logout")).toEqual([]);
    // Once the run is over, the next end of the session leads to sign-in.
    await s.page.evaluate(() => (window.__KELVANE_TEST__!.stores.focusRuns as { getState(): { end(id: string): void } }).getState().end("run-1"));
    await signedOutByTheService(s);
  });

  it("a returning unverified user pastes the code; a later email-not-verified verifies again into a fresh workspace", async () => {
    const s = await open({
      setup: `(f) => { ${RETURNING} ${TUTORIALS_SEEN} f.addUser({ id: "user-a", email: "a@example.com", password: "password-a", emailVerified: false }); }`,
    });
    await s.page.getByLabel("Email").fill("a@example.com");
    await s.page.getByLabel("Password", { exact: true }).fill("password-a");
    await s.page.getByRole("button", { name: "Sign in" }).click();
    await s.page.getByRole("heading", { name: "Check your email" }).waitFor();
    await s.pasteCode("123456");
    await s.page.getByRole("navigation", { name: "Sidebar" }).waitFor();
    expect(await s.calls("auth_verify_email")).toEqual([{ command: "auth_verify_email", args: { code: "123456" } }]);
    await s.page.getByRole("link", { name: "Insights" }).click();
    await expect.poll(() => heading(s)).toBe("Insights");
    await fake(s, `(f) => f.emit("email-not-verified", null)`);
    await s.page.getByRole("heading", { name: "Check your email" }).waitFor();
    await s.page.getByLabel("Digit 1 of 6").fill("123456");
    await s.page.getByRole("navigation", { name: "Sidebar" }).waitFor();
    // A fresh workspace: the router starts over on the screen the address names.
    expect(await heading(s)).toBe("Insights");
  });
});

describe("the crash page", () => {
  it("shows from a render failure and copies its details", async () => {
    const s = await open({ setup: `(f) => { ${TUTORIALS_SEEN} f.signIn({ id: "user-a", email: "a@example.com" }); }` });
    await s.page.getByRole("navigation", { name: "Sidebar" }).waitFor();
    await s.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: new URL(s.url).origin });
    await s.page.evaluate(() => (window.__KELVANE_TEST__!.stores.crash as { now(): void }).now());
    await s.page.getByRole("heading", { name: "This screen stopped working" }).waitFor();
    await s.page.getByRole("button", { name: "Copy details" }).click();
    const copied = await s.page.evaluate(() => navigator.clipboard.readText());
    expect(copied.split("\n")[0]).toMatch(/^Kelvane Mozilla\//);
    expect(copied).toContain("render failure requested by a test");
    // The render error is logged on purpose: it is what this test asked for.
    expect(s.consoleErrors.every((e) => e.includes("render failure requested by a test") || e.includes("[kelvane] render error"))).toBe(true);
    s.consoleErrors.length = 0;
  });
});
