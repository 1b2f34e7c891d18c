// Settings, Devices and Profile on the fake program, in Chromium, offline.
import { describe, expect, it } from "vitest";
import { browserSuite } from "./harness";

const suite = browserSuite();

const open = suite.open;

const TUTORIALS_SEEN = `localStorage.setItem("kelvane.tuto.home.v1", "1"); localStorage.setItem("kelvane.tuto.schedules.v1", "1");`;
const RUN_LIVE = `localStorage.setItem("kelvane.focus-runs.v1", JSON.stringify({ version: 0, state: { runs: [{ id: "run-1",
  presetId: "p-1", name: "Reading", apps: [], domains: ["news.example.com"], hard: false, blId: "bl-1",
  startedAt: Date.now() - 60000, endsAt: Date.now() + 3600000 }] } }));`;
const DEVICES = `f.state.devices.push(
  { id: "d1", deviceId: f.knobs.deviceInfo.deviceId, name: "Test Mac", platform: "macos", osVersion: "14.5", lastSeenAt: new Date().toISOString() },
  { id: "d2", deviceId: "ios-77", name: "Ana's phone", platform: "ios", osVersion: "17.2", lastSeenAt: new Date(Date.now() - 3 * 3600000).toISOString() });`;
const SIGNED_IN = `f.signIn({ id: "user-a", email: "ana@example.com" });`;
const LOCKED_NOTE = "You can't sign out while a focus session is running — it ends on its own.";

describe("leaving the account", () => {
  it("with a run live every sign-out, unpair and delete control is disabled; another device can still go", async () => {
    const s = await open({ setup: `(f) => { ${TUTORIALS_SEEN} ${RUN_LIVE} ${SIGNED_IN} ${DEVICES} }` });
    const page = s.page;
    await page.getByRole("navigation", { name: "Sidebar" }).waitFor();

    await page.getByRole("link", { name: "Profile" }).click();
    expect(await page.getByRole("button", { name: "Log out & unpair this device" }).isDisabled()).toBe(true);
    expect(await page.getByRole("button", { name: "Delete my account…" }).isDisabled()).toBe(true);
    await page.getByText(LOCKED_NOTE).waitFor();

    await page.getByRole("button", { name: "Settings" }).click();
    const settings = page.getByRole("dialog", { name: "Settings" });
    await settings.getByRole("tab", { name: "Account" }).click();
    expect(await settings.getByRole("button", { name: "Log out & unpair" }).isDisabled()).toBe(true);
    expect(await settings.getByRole("button", { name: "Delete my account…" }).isDisabled()).toBe(true);
    await settings.getByText(LOCKED_NOTE).waitFor();
    await page.keyboard.press("Escape");
    await settings.waitFor({ state: "detached" });

    await page.getByRole("link", { name: "Devices" }).click();
    await page.getByRole("button", { name: "Options for Test Mac" }).click();
    expect(await page.getByRole("menuitem", { name: "Log out & unpair" }).isDisabled()).toBe(true);
    await page.getByText("Unpairing signs this Mac out, and you can’t sign out while a focus session is running.").waitFor();
    await page.getByRole("button", { name: "Options for Ana's phone" }).click();
    await page.getByRole("menuitem", { name: "Remove device" }).click();
    await page.getByRole("dialog", { name: "Remove device" }).getByRole("button", { name: "Remove" }).click();
    await page.getByRole("article", { name: "Ana's phone" }).waitFor({ state: "detached" });
    expect(await s.calls("device_remove")).toEqual([{ command: "device_remove", args: { deviceId: "ios-77" } }]);
    expect(await s.calls("auth_logout")).toEqual([]);
  });

  it("with nothing running, log out and unpair leaves this Mac's record and returns to sign-in", async () => {
    // An installation that went through onboarding: signed out, it shows the sign-in screen.
    const onboarded = `localStorage.setItem("kelvane.onboarding.v2", JSON.stringify({ state: { submitted: true }, version: 0 }));`;
    const s = await open({ setup: `(f) => { ${TUTORIALS_SEEN} ${onboarded} ${SIGNED_IN} ${DEVICES} }` });
    const page = s.page;
    await page.getByRole("button", { name: "Settings" }).click();
    const settings = page.getByRole("dialog", { name: "Settings" });
    await settings.getByRole("tab", { name: "Account" }).click();
    await settings.getByRole("button", { name: "Log out & unpair" }).click();
    const confirm = page.getByRole("alertdialog", { name: "Log out & unpair this Mac?" });
    await confirm.getByRole("button", { name: "Log out & unpair" }).click();
    await page.getByRole("button", { name: "Sign in" }).first().waitFor();
    expect((await s.calls()).map((c) => c.command).filter((c) => c === "unpair_device" || c === "auth_logout")).toEqual(["unpair_device", "auth_logout"]);
  });
});

describe("the language", () => {
  it("Français turns the sidebar, the settings and the greeting French, Insights and Schedules stay English, and it is kept after a reload", async () => {
    const s = await open({ setup: `(f) => { ${TUTORIALS_SEEN} ${SIGNED_IN} }` });
    const page = s.page;
    await page.getByRole("link", { name: "Profile" }).click();
    await page.getByRole("textbox", { name: "Your name" }).fill("Ana Lopez");
    await page.getByRole("link", { name: "Home" }).click();
    await page.getByRole("heading", { name: "Hey Ana, lock in" }).waitFor();
    await page.getByRole("button", { name: "Settings" }).click();
    const settings = page.getByRole("dialog", { name: "Settings" });
    await settings.getByRole("button", { name: "English" }).click();
    await settings.getByRole("menuitemradio", { name: "Français" }).click();
    const réglages = page.getByRole("dialog", { name: "Réglages" });
    await réglages.getByRole("tab", { name: "Général" }).waitFor();
    await réglages.getByText("Apparence").waitFor();
    await réglages.getByRole("tab", { name: "Notifications" }).click();
    await réglages.getByText("Autoriser les notifications").waitFor();
    await page.getByRole("button", { name: "Fermer les réglages" }).click();

    const sidebar = page.getByRole("navigation", { name: "Sidebar" });
    await sidebar.getByRole("link", { name: "Accueil" }).click();
    await page.getByRole("heading", { name: "Salut Ana, concentre-toi" }).waitFor();
    // The screen's heading once the screen is on show (a click's navigation renders after it).
    await sidebar.getByRole("link", { name: "Statistiques" }).click();
    await page.getByRole("heading", { level: 1, name: "Insights", exact: true }).waitFor();
    await sidebar.getByRole("link", { name: "Plannings" }).click();
    await page.getByRole("heading", { level: 1, name: "Schedules", exact: true }).waitFor();

    await s.restart();
    await page.getByRole("navigation", { name: "Sidebar" }).getByRole("link", { name: "Accueil" }).click();
    await page.getByRole("heading", { name: "Salut Ana, concentre-toi" }).waitFor();
    await page.getByRole("link", { name: "Profil" }).click();
    await page.getByRole("button", { name: "Se déconnecter et dissocier cet appareil" }).waitFor();
  });
});

describe("the age refusal", () => {
  // A refusal the service gave for the account made during onboarding, found again at the next start.
  const REFUSED = `localStorage.setItem("kelvane.onboarding.v2", JSON.stringify({ state: { refusedMinAge: 16, refusedUserId: "user-a", refusalDeleted: false }, version: 0 }));`;
  // As the program: a deletion ends the session and tells the page.
  const DELETES = `f.on("account_delete", (_a, self) => {
    self.signedIn();
    self.cloud();
    self.state.users = self.state.users.filter((u) => u.id !== "user-a");
    self.state.account = null;
    self.emit("cloud-signed-out", "account deleted by user");
    return null;
  });`;
  const SIGNED_IN_REFUSED = `f.signIn({ id: "user-a", email: "ana@example.com", password: "correct horse battery" });`;

  it("deletes the account before signing out; the address is then unknown to sign-in", async () => {
    const s = await open({ setup: `(f) => { ${TUTORIALS_SEEN} ${REFUSED} ${SIGNED_IN_REFUSED} ${DELETES} }` });
    const page = s.page;
    await page.getByRole("heading", { name: "Kelvane is for 16 and over" }).waitFor();
    await page.getByText("Thanks for trying it out — come back when you’re 16. Nothing you entered has been kept.").waitFor();
    expect(await page.getByRole("navigation", { name: "Sidebar" }).count()).toBe(0);
    await page.getByRole("button", { name: "Sign out" }).click();
    await page.getByRole("heading", { name: "Welcome back" }).waitFor();
    expect((await s.calls()).map((c) => c.command).filter((c) => c === "account_delete" || c === "auth_logout")).toEqual(["account_delete", "auth_logout"]);
    await page.getByLabel("Email").fill("ana@example.com");
    await page.getByLabel("Password", { exact: true }).fill("correct horse battery");
    await page.getByRole("button", { name: "Sign in", exact: true }).click();
    await page.getByRole("alert").waitFor();
    expect(await page.getByRole("navigation", { name: "Sidebar" }).count()).toBe(0);
  });

  it("says in words when the deletion fails, and deletes on Try again", async () => {
    const s = await open({
      setup: `(f) => { ${TUTORIALS_SEEN} ${REFUSED} ${SIGNED_IN_REFUSED} f.fail("account_delete", "network error: connection refused"); }`,
    });
    const page = s.page;
    await page.getByText("The account you just made could not be deleted, so it still exists. Try again.").waitFor();
    await page.getByText("Couldn't reach Kelvane.").waitFor();
    expect(await page.getByText(/Nothing you entered has been kept/).count()).toBe(0);
    await page.evaluate(`((f) => { ${DELETES} })(window.__KELVANE_FAKE__)`);
    await page.getByRole("button", { name: "Try again" }).click();
    await page.getByText(/Nothing you entered has been kept\./).waitFor();
    expect((await s.calls("account_delete")).length).toBe(2);
    expect(await page.getByRole("navigation", { name: "Sidebar" }).count()).toBe(0);
  });
});
