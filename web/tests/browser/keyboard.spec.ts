// The modal dialogs with the keyboard alone, in Chromium on the fake program, offline: each takes the
// focus when it opens, Tab and Shift+Tab stay inside it, Escape closes the topmost one only, and the
// focus goes back to the control that opened it.
import { describe, expect, it } from "vitest";
import { browserSuite, type Session } from "./harness";

const suite = browserSuite();

const SIGNED_IN = `(f) => {
  localStorage.setItem("kelvane.onboarding.v2", JSON.stringify({ state: { submitted: true }, version: 0 }));
  localStorage.setItem("kelvane.tuto.home.v1", "1");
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
