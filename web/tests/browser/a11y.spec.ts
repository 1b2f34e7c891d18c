// Every screen and dialog of the page checked with axe-core (WCAG 2.1 A and AA) on the fake program,
// in Chromium, offline: any critical or serious violation fails, except the contrast of colours the
// product's palette gives, listed below with where they come from.
import { createRequire } from "node:module";
import type { Locator } from "playwright-core";
import { describe, expect, it } from "vitest";
import { browserSuite, type Session } from "./harness";

const suite = browserSuite();
const AXE_SCRIPT = createRequire(import.meta.url).resolve("axe-core/axe.min.js");

// Text colours of the product's palette, kept as they are although some read under 4.5:1 on their
// backgrounds. A contrast finding is excused only when its text colour is one of these exactly.
const PALETTE_CONTRAST: ReadonlyArray<{ fg: string; where: string }> = [
  { fg: "#8a8072", where: "entry and onboarding palette, muted (on #efeae0 and white)" },
  { fg: "#b3aa9b", where: "entry and onboarding palette, faint" },
  { fg: "#c8402f", where: "entry and onboarding palette, accent (text links on #efeae0)" },
  { fg: "#8a8175", where: "feedback status chips Under review and Declined (on #f0ece4, #ece7df)" },
  { fg: "#8a7d3f", where: "feedback status chip In progress (on #f2ecd6)" },
  { fg: "#3f7d5c", where: "feedback status chip Done (on #ddefdc)" },
  { fg: "#5a7db8", where: "feedback status chip Planned, preset category Work, block-list colour blue (on #dce8f3)" },
  { fg: "#b07a70", where: "preset category Social, block-list colour pink (on #fbe4e0)" },
  { fg: "#54a078", where: "preset category Study, block-list colour green (on #ddefdc)" },
  { fg: "#8a6b96", where: "preset category Sleep, block-list colour purple (on #ede3f0)" },
  { fg: "#b08646", where: "preset category Reading (on #f4e7d6)" },
  { fg: "#6b6258", where: "preset category Custom, block-list colour sand (on #ece7df)" },
  { fg: "#a87c46", where: "block-list colour amber (on #f7e8d3)" },
  { fg: "#4f8f8a", where: "block-list colour teal (on #d8ecea)" },
  { fg: "#ad6f8b", where: "block-list colour rose (on #f6dfe8)" },
  { fg: "#798a52", where: "block-list colour olive (on #e6ecd8)" },
  { fg: "#6c7787", where: "block-list colour slate (on #e2e6ec)" },
];

interface Finding {
  id: string;
  impact: string | null;
  target: string;
  html: string;
  fg?: string;
  bg?: string;
  ratio?: number;
}

declare global {
  interface Window {
    axe?: { run(context: unknown, options: unknown): Promise<{ violations: Array<{ id: string; impact: string | null; nodes: Array<{ target: string[]; html: string; any: Array<{ data?: { fgColor?: string; bgColor?: string; contrastRatio?: number } }> }> }> }> };
  }
}

// Audits the whole document, or only `scope` (an open dialog: what lies behind it is audited on its own).
async function audit(s: Session, scope?: Locator): Promise<string[]> {
  if (!(await s.page.evaluate(() => !!window.axe))) {
    await s.page.addScriptTag({ path: AXE_SCRIPT });
    // The settled look is audited, not a fade or a transition half-way.
    await s.page.addStyleTag({ content: "*, *::before, *::after { transition: none !important; animation: none !important; }" });
  }
  const root = scope ? await scope.elementHandle() : null;
  const found: Finding[] = await s.page.evaluate(async (element) => {
    const result = await window.axe!.run(element ?? document, {
      runOnly: { type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa"] },
      resultTypes: ["violations"],
    });
    return result.violations.flatMap((v) =>
      v.nodes.map((n) => {
        const data = n.any[0]?.data;
        return { id: v.id, impact: v.impact, target: n.target.join(" "), html: n.html.slice(0, 200), fg: data?.fgColor, bg: data?.bgColor, ratio: data?.contrastRatio };
      }),
    );
  }, root);
  return found
    .filter((f) => f.impact === "critical" || f.impact === "serious")
    .filter((f) => !(f.id === "color-contrast" && PALETTE_CONTRAST.some((p) => p.fg === f.fg)))
    .map((f) => `${f.id} ${f.target} ${f.fg ?? ""} on ${f.bg ?? ""} ${f.ratio ?? ""} :: ${f.html}`);
}

const SEEN = `localStorage.setItem("kelvane.tuto.home.v1", "1"); localStorage.setItem("kelvane.tuto.schedules.v1", "1");`;
const RETURNING = `localStorage.setItem("kelvane.onboarding.v2", JSON.stringify({ state: { submitted: true }, version: 0 }));`;
const LIST = `localStorage.setItem("kelvane.blocklists.v2", JSON.stringify({ version: 0, state: { lists: [{ id: "bl-1", name: "Deep work",
    count: "1 app blocked", bg: "#f4e7d6", fg: "#b08646", color: "sand", label: "D",
    apps: [{ label: "S", fg: "#5a7db8", hasIcon: false, chipBg: "#dce8f3" }, { label: "E", fg: "#54a078", hasIcon: false, chipBg: "#ddefdc", domain: "example.com" }],
    bundleIds: ["com.tinyspeck.slackmacgap"], domains: ["example.com"], appKeys: ["com.tinyspeck.slackmacgap"] }] } }));`;
const DEVICES = `f.state.devices.push(
  { id: "d1", deviceId: f.knobs.deviceInfo.deviceId, name: "Test Mac", platform: "macos", osVersion: "14.5", lastSeenAt: new Date().toISOString() },
  { id: "d2", deviceId: "ios-77", name: "Ana's phone", platform: "ios", osVersion: "17.2", lastSeenAt: new Date(Date.now() - 3 * 3600000).toISOString() });`;
const IDEAS = `f.state.feedback = [
  { id: "a", title: "Dark mode", body: "Easier at night.", voteCount: 3, hasVoted: true, status: "planned", createdAt: "2026-01-03T10:00:00Z" },
  { id: "b", title: "Weekly report", body: "", voteCount: 7, hasVoted: false, status: "open", isMine: true, createdAt: "2026-01-01T10:00:00Z" }];`;
const SIGNED_IN = `(f) => { ${RETURNING} ${SEEN} ${LIST} ${DEVICES} ${IDEAS} f.signIn({ id: "user-a", email: "a@example.com" }); }`;

async function workspace(extra = ""): Promise<Session> {
  const s = await suite.open({ setup: `(f) => { if (!f) return; (${SIGNED_IN})(f); ${extra} }` });
  await s.page.getByRole("navigation", { name: "Sidebar" }).waitFor();
  return s;
}

// Audits the page in each state the steps reach; the problems of every state are gathered, named by
// the state, and checked together.
async function auditEach(s: Session, states: ReadonlyArray<readonly [string, () => Promise<unknown>, Locator?]>): Promise<void> {
  const problems: string[] = [];
  for (const [name, reach, scope] of states) {
    await reach();
    problems.push(...(await audit(s, scope)).map((p) => `${name}: ${p}`));
  }
  expect(problems).toEqual([]);
}

describe("axe-core finds no critical or serious violation", { timeout: 240_000 }, () => {
  it("on the workspace screens", async () => {
    const s = await workspace();
    const nav = (link: string, heading: string | RegExp) => async () => {
      await s.page.getByRole("navigation", { name: "Sidebar" }).getByRole("link", { name: link }).click();
      await s.page.getByRole("heading", { level: 1, name: heading }).waitFor();
    };
    await auditEach(s, [
      ["Home", nav("Home", "Lock in")],
      ["Devices", nav("Devices", "Devices")],
      ["Devices removal", async () => {
        await s.page.getByRole("button", { name: "Options for Ana's phone" }).click();
        await s.page.getByRole("menuitem", { name: "Remove device" }).click();
        await s.page.getByRole("dialog", { name: "Remove device" }).waitFor();
      }, s.page.getByRole("dialog", { name: "Remove device" })],
      ["Schedules", async () => {
        await s.page.keyboard.press("Escape");
        await nav("Schedules", "Schedules")();
      }],
      ["Schedules popover", async () => {
        await s.page.getByRole("button", { name: "New", exact: true }).click();
        await s.page.getByRole("dialog", { name: "New scheduled focus" }).waitFor();
      }],
      ["Insights", nav("Insights", "Insights")],
      ["Permissions", nav("Permissions", "Browser permissions")],
      ["Profile", nav("Profile", "Profile")],
      ["Focus sounds", async () => {
        await nav("Home", "Lock in")();
        await s.page.getByRole("button", { name: /Focus Sound/ }).click();
        await s.page.getByRole("heading", { level: 1, name: "Focus sounds" }).waitFor();
      }],
      ["Study room", async () => {
        await nav("Home", "Lock in")();
        await s.page.getByRole("button", { name: /Focus with Friends/ }).click();
        await s.page.getByText("Focus with friends").first().waitFor();
      }],
    ]);
  });

  it("in the dialogs of Home", async () => {
    const s = await workspace(`f.settings.webDomain = location.origin;`);
    const lockIn = s.page.getByRole("dialog", { name: "Lock in" });
    const editor = s.page.getByRole("dialog", { name: "New blocklist" });
    const board = s.page.getByRole("dialog", { name: "Feature requests" });
    await auditEach(s, [
      ["Lock in", async () => {
        await s.page.getByRole("button", { name: "Start Focus" }).click();
        await lockIn.waitFor();
      }, lockIn],
      ["Blocklist editor, name", async () => {
        await lockIn.getByRole("button", { name: "Add blocklist" }).click();
        await editor.waitFor();
      }, editor],
      ["Blocklist editor, apps", async () => {
        await editor.getByRole("textbox", { name: "Blocklist name" }).fill("Evenings");
        await editor.getByRole("button", { name: "Continue" }).click();
        await editor.getByRole("textbox", { name: "Search apps" }).waitFor();
      }, editor],
      ["Blocklist editor, websites", async () => {
        await editor.getByRole("button", { name: "Continue" }).click();
        await editor.getByRole("textbox", { name: "Add website by domain" }).waitFor();
      }, editor],
      ["New preset", async () => {
        await s.page.keyboard.press("Escape");
        await s.page.keyboard.press("Escape");
        await s.page.getByRole("button", { name: /New session/ }).click();
        await s.page.getByRole("dialog", { name: "New session" }).waitFor();
      }, s.page.getByRole("dialog", { name: "New session" })],
      ["Preset popover", async () => {
        await s.page.keyboard.press("Escape");
        await s.page.getByTestId("preset-card").first().click();
        await s.page.getByRole("button", { name: "Start now instead" }).waitFor();
      }, s.page.getByRole("dialog").last()],
      ["Feedback board", async () => {
        await s.page.keyboard.press("Escape");
        await s.page.getByRole("button", { name: /Missing something\?/ }).click();
        await board.getByRole("heading", { name: "Dark mode" }).waitFor();
      }, board],
      ["Feedback compose", async () => {
        await board.getByRole("button", { name: /Suggest a feature/ }).click();
        await board.getByRole("textbox", { name: "Idea title" }).waitFor();
      }, board],
      ["Tutorial", async () => {
        await s.page.keyboard.press("Escape");
        await s.page.keyboard.press("Escape");
        await s.page.getByRole("button", { name: /^Tuto/ }).click();
        await s.page.getByRole("dialog", { name: "Quick tutorial" }).waitFor();
      }, s.page.getByRole("dialog", { name: "Quick tutorial" })],
    ]);
  });

  it("in the settings and the account dialogs", async () => {
    const s = await workspace();
    const settings = s.page.getByRole("dialog", { name: "Settings" });
    await auditEach(s, [
      ["General", async () => {
        await s.page.getByRole("button", { name: "Settings" }).click();
        await settings.waitFor();
      }, settings],
      ["Language menu", async () => {
        await settings.getByRole("button", { name: "English" }).click();
        await settings.getByRole("menuitemradio", { name: "Français" }).waitFor();
      }, settings],
      ["Notifications", async () => {
        await settings.getByRole("button", { name: "English" }).click();
        await settings.getByRole("tab", { name: "Notifications" }).click();
        await settings.getByText("Session started").waitFor();
      }, settings],
      ["Account", async () => {
        await settings.getByRole("tab", { name: "Account" }).click();
        await settings.getByRole("heading", { name: "Account" }).waitFor();
      }, settings],
      ["Sign out", async () => {
        await settings.getByRole("button", { name: "Log out & unpair" }).click();
        await s.page.getByRole("alertdialog", { name: "Log out & unpair this Mac?" }).waitFor();
      }, s.page.getByRole("alertdialog")],
      ["Delete account", async () => {
        await s.page.keyboard.press("Escape");
        await settings.getByRole("button", { name: "Delete my account…" }).click();
        await s.page.getByRole("alertdialog").waitFor();
      }, s.page.getByRole("alertdialog")],
    ]);
  });

  it("on a running session, its dialogs and an invitation", async () => {
    const s = await workspace(`f.state.invites = [{ id: "inv-a", endsAt: new Date(Date.now() + 600000).toISOString(), fromDeviceName: "Ana's phone", sessionName: "Reading", hardLock: true }];`);
    const invite = s.page.getByRole("dialog", { name: "Join focus session" });
    await auditEach(s, [
      ["Invitation", () => invite.waitFor(), invite],
      ["Running session", async () => {
        await invite.getByRole("button", { name: "Not now" }).click();
        await s.page.getByRole("button", { name: "Start Focus" }).click();
        await s.page.getByRole("dialog", { name: "Lock in" }).getByRole("button", { name: "Start Focus" }).click();
        await s.page.getByText(/Locked in\. No way out until/).waitFor();
      }],
      ["Sound picker", async () => {
        await s.page.getByRole("button", { name: /Focus Sound/ }).click();
        await s.page.getByRole("dialog", { name: "Focus sounds" }).waitFor();
      }, s.page.getByRole("dialog", { name: "Focus sounds" })],
      ["Add to this session", async () => {
        await s.page.keyboard.press("Escape");
        await s.page.getByRole("button", { name: /Add apps & sites/ }).click();
        await s.page.getByRole("dialog", { name: "Add to this session" }).waitFor();
      }, s.page.getByRole("dialog", { name: "Add to this session" })],
    ]);
  });

  it("on the onboarding steps", async () => {
    const s = await suite.open({ clock: true, setup: `(f) => { ${SEEN} }` });
    // The clock runs (axe-core needs its timers) and the steps are hurried along on top of it.
    await s.page.clock.resume();
    const step = () => s.page.locator("[data-screen=onboarding]").getAttribute("data-step");
    const tick = async (ms: number) => {
      for (let done = 0; done < ms; done += 100) await s.page.clock.runFor(100);
    };
    await auditEach(s, [
      ["Onboarding intro", () => s.page.getByRole("heading", { name: "Hey, I’m Quorb." }).waitFor()],
      ["Onboarding name", async () => {
        await s.page.getByRole("button", { name: "Click to continue" }).click({ force: true });
        await tick(3_000);
        await expect.poll(step).toBe("name");
        await s.page.getByPlaceholder("Your name").waitFor();
      }],
      ["Onboarding age", async () => {
        await s.page.getByPlaceholder("Your name").fill("Ada");
        await s.page.keyboard.press("Enter");
        await tick(6_000);
        await expect.poll(step).toBe("age");
      }],
      ["Onboarding profile", async () => {
        await s.page.keyboard.press("1");
        await s.page.keyboard.press("9");
        await s.page.keyboard.press("Enter");
        await tick(1_600);
        await expect.poll(step).toBe("profile");
      }],
      ["Onboarding screen time", async () => {
        await s.page.getByRole("button", { name: "Working" }).click();
        await tick(1_100);
        await expect.poll(step).toBe("screentime");
      }],
    ]);
  });

  it("on the sign-in and the verification screens", async () => {
    const s = await suite.open({ setup: `(f) => { ${RETURNING} ${SEEN} f.addUser({ id: "user-b", email: "b@example.com", password: "password-b", emailVerified: false }); }` });
    await auditEach(s, [
      ["Sign in", () => s.page.getByRole("heading", { name: "Welcome back" }).waitFor()],
      ["Verification", async () => {
        await s.page.getByLabel("Email").fill("b@example.com");
        await s.page.getByLabel("Password", { exact: true }).fill("password-b");
        await s.page.getByRole("button", { name: "Sign in" }).click();
        await s.page.getByRole("heading", { name: "Check your email" }).waitFor();
      }],
    ]);
  });
});
