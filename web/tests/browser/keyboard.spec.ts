// The modal dialogs with the keyboard alone, in Chromium on the fake program, offline: each takes the
// focus when it opens, Tab and Shift+Tab stay inside it, Escape closes the topmost one only, and the
// focus goes back to the control that opened it.
import { describe, expect, it } from "vitest";
import { browserSuite, type Session } from "./harness";

const suite = browserSuite();

const SIGNED_IN = `(f) => {
  localStorage.setItem("kelvane.onboarding.v2", JSON.stringify({ state: { submitted: true }, version: 0 }));
  localStorage.setItem("kelvane.tuto.home.v1", "1");
  localStorage.setItem("kelvane.tuto.schedules.v1", "1");
  localStorage.setItem("kelvane.schedules.v2", JSON.stringify({ events: [{ id: "e-gym", title: "Gym", bl: "bl-1", hard: false, day: 3,
    start: 600, end: 660, enabled: true, overrides: [] }], active: true }));
  f.state.devices.push(
    { id: "d1", deviceId: f.knobs.deviceInfo.deviceId, name: "Test Mac", platform: "macos", osVersion: "14.5", lastSeenAt: new Date().toISOString() },
    { id: "d2", deviceId: "ios-77", name: "Ana's phone", platform: "ios", osVersion: "17.2", lastSeenAt: new Date().toISOString() });
  localStorage.setItem("kelvane.blocklists.v2", JSON.stringify({ version: 0, state: { lists: [{ id: "bl-1", name: "Deep work",
    count: "1 site blocked", bg: "#f4e7d6", fg: "#b08646", color: "sand", label: "D",
    apps: [{ label: "E", fg: "#54a078", hasIcon: false, chipBg: "#ddefdc", domain: "example.com" }],
    bundleIds: [], domains: ["example.com"], appKeys: [] }] } }));
  f.state.feedback = [{ id: "a", title: "Dark mode", body: "", voteCount: 3, hasVoted: false, status: "open", createdAt: "2026-01-03T10:00:00Z" }];
  f.signIn({ id: "user-a", email: "a@example.com" });
}`;

async function workspace(): Promise<Session> {
  const s = await suite.open({ setup: SIGNED_IN });
  await s.page.getByRole("heading", { name: "Lock in", level: 1 }).waitFor();
  return s;
}

// The accessible name of the dialog holding the focus, or null when the focus is outside every dialog.
const focusedDialog = (s: Session) =>
  s.page.evaluate(() => {
    const dialog = document.activeElement?.closest('[role="dialog"], [role="alertdialog"]');
    if (!dialog) return null;
    return dialog.getAttribute("aria-label") ?? document.getElementById(dialog.getAttribute("aria-labelledby") ?? "")?.textContent ?? "";
  });
const focusedText = (s: Session) => s.page.evaluate(() => document.activeElement?.textContent?.trim() ?? "");
// The focused element's role (explicit, else its tag) and accessible name as a label or its text.
const focused = (s: Session) =>
  s.page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return "body";
    return `${el.getAttribute("role") ?? el.tagName.toLowerCase()} ${el.getAttribute("aria-label") ?? el.textContent?.trim() ?? ""}`;
  });
const go = async (s: Session, link: string, heading: string) => {
  await s.page.getByRole("navigation", { name: "Sidebar" }).getByRole("link", { name: link }).click();
  await s.page.getByRole("heading", { level: 1, name: heading }).waitFor();
};

// Twenty presses each way never leave the dialog.
async function expectTabStaysIn(s: Session, dialog: string): Promise<void> {
  for (const key of ["Tab", "Shift+Tab"]) {
    for (let i = 0; i < 20; i++) {
      await s.page.keyboard.press(key);
      expect(await focusedDialog(s), `${key} #${i + 1}`).toBe(dialog);
    }
  }
}

// Focuses a control of the page as Tab would and presses Enter on it.
async function press(s: Session, name: string | RegExp, role: "button" | "tab" = "button", within?: string): Promise<void> {
  const root = within ? s.page.getByRole("dialog", { name: within }) : s.page;
  await root.getByRole(role, { name }).first().focus();
  await s.page.keyboard.press("Enter");
}

describe("modal dialogs hold the keyboard", () => {
  it("Lock in, and the block-list editor above it: one Escape each, the focus back where it was", async () => {
    const s = await workspace();
    await s.page.getByRole("button", { name: "Start Focus" }).focus();
    // The near-black button shows the two-tone ring once the keyboard is in use.
    await s.page.keyboard.press("Shift+Tab");
    await s.page.keyboard.press("Tab");
    expect(await focusedText(s)).toBe("Start Focus");
    const ring = await s.page.evaluate(() => {
      const style = getComputedStyle(document.activeElement!);
      return { outline: `${style.outlineStyle} ${style.outlineWidth}`, shadow: style.boxShadow };
    });
    expect(ring.outline).toBe("solid 2px");
    expect(ring.shadow).toContain("rgb(255, 255, 255)");

    await s.page.keyboard.press("Enter");
    expect(await focusedDialog(s)).toBe("Lock in");
    await expectTabStaysIn(s, "Lock in");

    await press(s, "Add blocklist", "button", "Lock in");
    await expect.poll(() => focusedDialog(s)).toBe("New blocklist");
    await expectTabStaysIn(s, "New blocklist");
    await s.page.keyboard.press("Escape");
    await s.page.getByRole("dialog", { name: "New blocklist" }).waitFor({ state: "detached" });
    expect(await s.page.getByRole("dialog", { name: "Lock in" }).count()).toBe(1);
    expect(await focusedText(s)).toBe("Add blocklist");

    await s.page.keyboard.press("Escape");
    await s.page.getByRole("dialog", { name: "Lock in" }).waitFor({ state: "detached" });
    expect(await focusedText(s)).toBe("Start Focus");
  });

  it("the block-list editor: each step opens with the keyboard on its first control, ringed", async () => {
    const s = await workspace();
    await press(s, "Start Focus");
    await expect.poll(() => focusedDialog(s)).toBe("Lock in");
    await press(s, "Add blocklist", "button", "Lock in");
    await expect.poll(() => focused(s)).toBe("input Blocklist name");
    await s.page.keyboard.type("Evenings");
    const ring = () =>
      s.page.evaluate(() => {
        const style = getComputedStyle(document.activeElement!);
        return `${style.outlineStyle} ${style.outlineWidth}`;
      });
    // By Enter, then by a click on Continue: the next step's first control has the focus either way.
    await s.page.keyboard.press("Enter");
    await expect.poll(() => focused(s)).toBe("input Search apps");
    expect(await ring()).toBe("solid 2px");
    await s.page.keyboard.press("Shift+Tab");
    await s.page.getByRole("dialog", { name: "New blocklist" }).getByRole("button", { name: "Continue" }).click();
    await expect.poll(() => focused(s)).toBe("input Add website by domain");
    expect(await ring()).toBe("solid 2px");
    await s.page.keyboard.press("Shift+Tab");
    await s.page.keyboard.press("Tab");
    expect(await focused(s)).toBe("input Add website by domain");
  });

  it("Lock in opened while nothing held the focus: Escape lands on Start Focus", async () => {
    const s = await workspace();
    // A pointer press does not focus a button everywhere: the dialog opens with the focus on the page.
    await s.page.evaluate(() => {
      (document.activeElement as HTMLElement | null)?.blur();
      [...document.querySelectorAll("button")].find((b) => b.textContent?.trim() === "Start Focus")!.click();
    });
    await expect.poll(() => focusedDialog(s)).toBe("Lock in");
    await s.page.keyboard.press("Escape");
    await s.page.getByRole("dialog", { name: "Lock in" }).waitFor({ state: "detached" });
    expect(await focused(s)).toBe("button Start Focus");
  });

  it("a device's options menu, and Remove device from it: a real menu, and the focus back on its button", async () => {
    const s = await workspace();
    await go(s, "Devices", "Devices");
    const options = s.page.getByRole("button", { name: "Options for Ana's phone" });
    await options.focus();
    await s.page.keyboard.press("Enter");
    expect(await options.getAttribute("aria-expanded")).toBe("true");
    expect(await focused(s)).toBe("menuitem Remove device");
    await s.page.keyboard.press("ArrowDown");
    expect(await focused(s)).toBe("menuitem Remove device");
    await s.page.keyboard.press("Escape");
    await s.page.getByRole("menu").waitFor({ state: "detached" });
    expect(await focused(s)).toBe("button Options for Ana's phone");

    // Escape, then Cancel: each time back on the options button, whose menu item is gone by then.
    for (const close of ["Escape", "Enter"]) {
      await s.page.keyboard.press("ArrowDown");
      expect(await focused(s)).toBe("menuitem Remove device");
      await s.page.keyboard.press("Enter");
      await expect.poll(() => focusedDialog(s)).toBe("Remove device");
      expect(await focusedText(s)).toBe("Cancel");
      await s.page.keyboard.press(close);
      await s.page.getByRole("dialog", { name: "Remove device" }).waitFor({ state: "detached" });
      expect(await focused(s), close).toBe("button Options for Ana's phone");
    }

    // Another card's menu: its item takes the focus, and Tab leaves the menu closed.
    await s.page.getByRole("button", { name: "Options for Test Mac" }).focus();
    await s.page.keyboard.press("Enter");
    expect(await focused(s)).toBe("menuitem Log out & unpair");
    await s.page.keyboard.press("Tab");
    await s.page.getByRole("menu").waitFor({ state: "detached" });
  });

  it("the Schedules popover: Escape gives the focus back to the block or the button that opened it", async () => {
    const s = await workspace();
    await go(s, "Schedules", "Schedules");
    const block = s.page.getByTestId("schedule-block");
    await block.focus();
    const name = await block.getAttribute("aria-label");
    await s.page.keyboard.press("Enter");
    const editor = s.page.getByRole("dialog", { name: "Edit scheduled focus" });
    await editor.getByLabel("Session title").focus();
    await s.page.keyboard.press("Escape");
    await editor.waitFor({ state: "detached" });
    expect(await focused(s)).toBe(`button ${name}`);

    // Opened by "New", the popover holds the focus: Tab walks its own controls, Escape gives the
    // focus back to "New" wherever in the popover it was.
    for (const tabs of [0, 1, 3]) {
      await s.page.getByRole("button", { name: "New", exact: true }).focus();
      await s.page.keyboard.press("Enter");
      await expect.poll(() => focusedDialog(s)).toBe("New scheduled focus");
      for (let i = 0; i < tabs; i++) {
        await s.page.keyboard.press("Tab");
        expect(await focusedDialog(s), `Tab #${i + 1}`).toBe("New scheduled focus");
      }
      await s.page.keyboard.press("Escape");
      await s.page.getByRole("dialog", { name: "New scheduled focus" }).waitFor({ state: "detached" });
      expect(await focused(s), `after ${tabs} Tab`).toBe("button New");
    }

    // An edit popover opened from the block takes the focus too.
    await block.focus();
    await s.page.keyboard.press("Enter");
    await expect.poll(() => focusedDialog(s)).toBe("Edit scheduled focus");
    await s.page.keyboard.press("Escape");
    await s.page.getByRole("dialog", { name: "Edit scheduled focus" }).waitFor({ state: "detached" });
    expect(await focused(s)).toBe(`button ${name}`);
  });

  it("Settings, and the sign-out confirmation above it", async () => {
    const s = await workspace();
    await press(s, "Settings");
    await expect.poll(() => focusedDialog(s)).toBe("Settings");
    await expectTabStaysIn(s, "Settings");

    await press(s, "Account", "tab", "Settings");
    await press(s, "Log out & unpair", "button", "Settings");
    // The confirmation opens on its Cancel button.
    await expect.poll(() => focusedDialog(s)).toBe("Log out & unpair this Mac?");
    expect(await focusedText(s)).toBe("Cancel");
    await expectTabStaysIn(s, "Log out & unpair this Mac?");
    await s.page.keyboard.press("Escape");
    await s.page.getByRole("alertdialog").waitFor({ state: "detached" });
    expect(await focusedDialog(s)).toBe("Settings");
    expect(await focusedText(s)).toBe("Log out & unpair");

    await s.page.keyboard.press("Escape");
    await s.page.getByRole("dialog", { name: "Settings" }).waitFor({ state: "detached" });
    expect(await s.page.evaluate(() => document.activeElement?.getAttribute("aria-label") ?? document.activeElement?.textContent?.trim())).toBe("Settings");
  });

  it("the feedback board: Escape leaves the compose view first, then closes", async () => {
    const s = await workspace();
    await press(s, /Missing something\?/);
    const board = s.page.getByRole("dialog", { name: "Feature requests" });
    await board.getByRole("heading", { name: "Dark mode" }).waitFor();
    expect(await focusedDialog(s)).toBe("Feature requests");
    await expectTabStaysIn(s, "Feature requests");

    await press(s, /Suggest a feature/, "button", "Feature requests");
    await expect.poll(() => s.page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe("Idea title");
    await s.page.keyboard.press("Escape");
    await board.getByRole("heading", { name: "Help shape Kelvane" }).waitFor();
    await s.page.keyboard.press("Escape");
    await board.waitFor({ state: "detached" });
    expect(await focusedText(s)).toContain("Missing something?");
  });
});
