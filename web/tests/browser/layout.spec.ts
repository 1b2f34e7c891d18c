// Every dialog of Home, Schedules and the session screens, opened at the window's usual size and at
// the smallest it can be made: each control is in view as the dialog opens, or in a part of the
// dialog that scrolls on its own while the dialog's heading and buttons stay in view.
import { describe, expect, it } from "vitest";
import type { Locator } from "playwright-core";
import { browserSuite, controlsOutOfView, WINDOW_SIZES, type Session } from "./harness";

const suite = browserSuite();

const SIGNED_IN_WITH_A_LIST = `(f) => {
  localStorage.setItem("kelvane.onboarding.v2", JSON.stringify({ state: { submitted: true }, version: 0 }));
  localStorage.setItem("kelvane.tuto.home.v1", "1");
  localStorage.setItem("kelvane.tuto.schedules.v1", "1");
  localStorage.setItem("kelvane.blocklists.v2", JSON.stringify({ version: 0, state: { lists: [{ id: "bl-1", name: "Deep work",
    count: "1 app blocked", bg: "#f4e7d6", fg: "#b08646", color: "sand", label: "D",
    apps: [{ label: "S", fg: "#5a7db8", hasIcon: false, chipBg: "#dce8f3" }, { label: "E", fg: "#54a078", hasIcon: false, chipBg: "#ddefdc", domain: "example.com" }],
    bundleIds: ["com.tinyspeck.slackmacgap"], domains: ["example.com"], appKeys: ["com.tinyspeck.slackmacgap"] }] } }));
  f.signIn({ id: "user-a", email: "a@example.com" });
}`;

async function openAt(size: { width: number; height: number }, extra = ""): Promise<Session> {
  const s = await suite.session({ clock: true, setup: `(f) => { if (!f) return; (${SIGNED_IN_WITH_A_LIST})(f); ${extra} }` });
  await s.page.setViewportSize(size);
  await s.open();
  await s.page.getByRole("navigation", { name: "Sidebar" }).waitFor();
  return s;
}

// The parts of a screen a user cannot see without scrolling: each must lie whole inside the
// window and inside every box that clips it, none of those scrolled away from its start.
async function partsOutOfView(region: Locator, selector: string): Promise<string[]> {
  return region.evaluate((root: Element, sel: string) => {
    const out: string[] = [];
    const vw = window.innerWidth;
    const vh = window.innerHeight;
    for (const el of root.querySelectorAll<HTMLElement>(sel)) {
      const r = el.getBoundingClientRect();
      if (r.width <= 2 || r.height <= 2) continue;
      const name = (el.getAttribute("aria-label") ?? el.textContent ?? el.tagName).trim().slice(0, 40);
      if (r.left < -1 || r.top < -1 || r.right > vw + 1 || r.bottom > vh + 1) out.push(`${name}: outside the window`);
      for (let a = el.parentElement; a && a !== document.documentElement; a = a.parentElement) {
        const st = getComputedStyle(a);
        if (st.overflowY === "visible" && st.overflowX === "visible") continue;
        const b = a.getBoundingClientRect();
        if (r.top < b.top - 1 || r.bottom > b.bottom + 1 || r.left < b.left - 1 || r.right > b.right + 1) {
          out.push(`${name}: cut off by its container`);
          break;
        }
      }
    }
    return out;
  }, selector);
}

async function expectInView(s: Session, name: string): Promise<void> {
  const dialog = s.page.getByRole("dialog", { name, exact: true }).or(s.page.getByRole("alertdialog", { name, exact: true }));
  await dialog.waitFor();
  // Let the opening animations settle.
  await s.page.clock.runFor(600);
  expect([name, await controlsOutOfView(dialog)]).toEqual([name, []]);
}

describe.each(WINDOW_SIZES)("at $width × $height", (size) => {
  it("the sign-in form: the e-mail field, the password field and the button line up at one width", async () => {
    const s = await suite.session({ setup: `() => localStorage.setItem("kelvane.onboarding.v2", JSON.stringify({ state: { submitted: true }, version: 0 }))` });
    await s.page.setViewportSize(size);
    await s.open();
    await s.page.getByRole("heading", { name: "Welcome back" }).waitFor();
    const boxes = await Promise.all(
      [s.page.getByLabel("Email"), s.page.getByLabel("Password", { exact: true }), s.page.getByRole("button", { name: "Sign in", exact: true })].map(async (l) => {
        const b = (await l.boundingBox())!;
        return [Math.round(b.x), Math.round(b.width)];
      }),
    );
    expect(boxes[1]).toEqual(boxes[0]);
    expect(boxes[2]).toEqual(boxes[0]);
    expect(boxes[0][0] + boxes[0][1]).toBeLessThanOrEqual(size.width);
  });

  it.each(["en", "fr"])("onboarding in %s: the progress bar clears the corner's sign-in offer", async (lang) => {
    const s = await suite.session({ clock: true, setup: `() => localStorage.setItem("kelvane.lang.v1", "${lang}")` });
    await s.page.setViewportSize(size);
    await s.open();
    await s.page.locator("[data-screen=onboarding]").waitFor();
    await s.page.getByRole("button", { name: lang === "en" ? "Click to continue" : "Clique pour continuer" }).click({ force: true });
    for (let i = 0; i < 10; i++) await s.page.clock.runFor(100);
    const bar = s.page.getByRole("progressbar");
    await bar.waitFor();
    const corner = s.page.locator("[data-onboarding-corner]");
    const [a, b] = [(await bar.boundingBox())!, (await corner.boundingBox())!];
    const overlaps = a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
    expect([lang, overlaps]).toEqual([lang, false]);
  });

  it("the Schedules popover: its heading, Cancel and Save stay in view, new and edited", async () => {
    const s = await openAt(size);
    await s.page.evaluate(() => (location.hash = "#/schedules"));
    await s.page.getByRole("button", { name: "New", exact: true }).click();
    await expectInView(s, "New scheduled focus");
    const popover = s.page.getByRole("dialog", { name: "New scheduled focus" });
    await popover.getByLabel("Session title").fill("Reading");
    await popover.getByRole("button", { name: "Save" }).click();
    await s.page.getByRole("button", { name: /^Reading, / }).click();
    await expectInView(s, "Edit scheduled focus");
    await s.page.getByRole("dialog", { name: "Edit scheduled focus" }).getByRole("button", { name: "Cancel" }).click();
  });

  it("Home's dialogs: Lock in, the block-list editor, a new preset with its typed times, a preset's popover", async () => {
    const s = await openAt(size);
    await s.page.getByRole("button", { name: "Start Focus" }).click();
    await expectInView(s, "Lock in");
    await s.page.keyboard.press("Escape");

    await s.page.getByRole("button", { name: "Edit blocklist" }).click();
    await expectInView(s, "Edit blocklist");
    await s.page.keyboard.press("Escape");

    await s.page.getByRole("button", { name: /^New session/ }).click();
    await expectInView(s, "New session");
    const preset = s.page.getByRole("dialog", { name: "New session" });
    await preset.getByRole("textbox", { name: "Session name" }).fill("Evening");
    await preset.getByRole("button", { name: "Continue" }).click();
    await expectInView(s, "New session");
    // Four digits typed as a user types them: the hours, then the minutes, no arrow key between.
    // A click leaves the caret at the end of what the field showed, as a web view's click does.
    await preset.getByLabel("Start").click();
    await s.page.keyboard.press("End");
    await s.page.keyboard.type("1926");
    await preset.getByLabel("End").click();
    await s.page.keyboard.press("End");
    await s.page.keyboard.type("2030");
    expect(await preset.getByLabel("Start").inputValue()).toBe("19:26");
    expect(await preset.getByLabel("End").inputValue()).toBe("20:30");
    await preset.getByText("Runs for 1 hour 4 min").waitFor();
    await preset.getByRole("button", { name: "Create session" }).click();
    await expectInView(s, "Evening");
    expect(await s.page.getByRole("dialog", { name: "Evening" }).getByText("19:26 – 20:30").count()).toBe(1);
  });

  it("Lock in with breaks on, and the running session with breaks: every control and the next break in view, no scrolling", async () => {
    const s = await openAt(size);
    await s.page.getByRole("button", { name: "Start Focus" }).click();
    const lockIn = s.page.getByRole("dialog", { name: "Lock in" });
    await lockIn.getByLabel("Hours").fill("02");
    await lockIn.getByRole("switch", { name: "Allow breaks" }).click();
    await lockIn.getByLabel("Break length").waitFor();
    await expectInView(s, "Lock in");
    // Hard lock-in on: its notice takes a row of its own above the timer.
    const hard = lockIn.getByRole("switch", { name: "Hard lock-in" });
    if ((await hard.getAttribute("aria-checked")) === "false") await hard.click();
    await lockIn.getByRole("button", { name: "Start Focus" }).click();
    const running = s.page.getByRole("region", { name: "Focus session" });
    for (let i = 0; i < 20 && (await running.count()) === 0; i++) await s.page.clock.runFor(250);
    await running.waitFor();
    await s.page.clock.runFor(600);
    expect(await running.getByText(/^Next break in /).count()).toBe(1);
    expect(await partsOutOfView(running, "button, [role=switch], [data-next-break]")).toEqual([]);
    // Nothing to scroll either: a scroll bar of a few pixels is a scroll bar all the same.
    const overflow = await s.page.locator("main").evaluate((m) => m.scrollHeight - m.clientHeight);
    expect(overflow).toBeLessThanOrEqual(0);
  });

  it("the session's dialogs: Add to this session, the sound picker, the early end, the share card", async () => {
    // A Mac with many applications, some with long names, and their icons.
    const s = await openAt(
      size,
      `const icon = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";
       f.knobs.installedApps = Array.from({ length: 36 }, (_, i) => ({ bundleId: "com.example.app" + i,
         name: i % 5 === 0 ? "An Application With A Rather Long Name " + i : "App " + i, path: "/Applications/App " + i + ".app", icon }));`,
    );
    await s.page.getByRole("button", { name: "Start Focus" }).click();
    const lockIn = s.page.getByRole("dialog", { name: "Lock in" });
    await lockIn.getByLabel("Minutes").fill("1");
    const hard = lockIn.getByRole("switch", { name: "Hard lock-in" });
    if ((await hard.getAttribute("aria-checked")) === "true") await hard.click();
    await lockIn.getByRole("button", { name: "Start Focus" }).click();
    const running = s.page.getByRole("region", { name: "Focus session" });
    for (let i = 0; i < 20 && (await running.count()) === 0; i++) await s.page.clock.runFor(250);
    await running.waitFor();

    await running.getByRole("button", { name: "Add apps & sites" }).click();
    await expectInView(s, "Add to this session");
    // Each state of the dialog: a site typed, sites listed (one long), an app chosen, a refused site.
    const add = s.page.getByRole("dialog", { name: "Add to this session" });
    const site = add.getByRole("textbox", { name: "Add website" });
    await site.fill("news.example.org");
    await expectInView(s, "Add to this session");
    await add.getByRole("button", { name: "Add", exact: true }).click();
    await site.fill("a-very-long-subdomain-name-for-a-site.some-long-domain-name-example.com");
    await add.getByRole("button", { name: "Add", exact: true }).click();
    await add.getByRole("list", { name: "Websites to add" }).waitFor();
    await add.getByRole("button", { name: "App 1", exact: true }).click();
    await expectInView(s, "Add to this session");
    await site.fill("not a site");
    await add.getByRole("button", { name: "Add", exact: true }).click();
    await add.getByRole("alert").waitFor();
    await expectInView(s, "Add to this session");
    await add.getByRole("button", { name: "Cancel" }).click();

    await s.page.getByRole("button", { name: /Focus Sound/ }).click();
    await expectInView(s, "Focus sounds");
    await s.page.keyboard.press("Escape");

    await running.getByRole("button", { name: "End session" }).click();
    await expectInView(s, "End focus early?");
    await s.page.getByRole("button", { name: "Keep focusing" }).click();

    await s.page.clock.runFor(65_000);
    const result = s.page.getByRole("region", { name: "Session complete" });
    await result.waitFor();
    // What the session blocked is its list's two targets, however often the helper caught them
    // (Insights counts those catches, over all recorded time).
    expect(await result.getByTestId("stat-Blocked").textContent()).toBe("2");
    await result.getByRole("button", { name: "Share your focus" }).click();
    await expectInView(s, "Share your focus");
  });

  it("the block-list editor's steps, a preset's delete, the feedback board, the tutorial", async () => {
    const s = await openAt(
      size,
      `f.settings.webDomain = location.origin;
       f.state.feedback = [{ id: "i1", title: "Dark mode", body: "Please.", status: "planned", votes: 4, voted: false, createdAt: new Date().toISOString() }];`,
    );
    await s.page.getByRole("button", { name: "Add blocklist" }).first().click();
    const editor = s.page.getByRole("dialog", { name: "New blocklist" });
    await expectInView(s, "New blocklist");
    await editor.getByRole("textbox", { name: "Blocklist name" }).fill("Evenings");
    await editor.getByRole("button", { name: "Continue" }).click();
    await editor.getByRole("textbox", { name: "Search apps" }).waitFor();
    await expectInView(s, "New blocklist");
    await editor.getByRole("button", { name: "Continue" }).click();
    await editor.getByRole("textbox", { name: "Add website by domain" }).waitFor();
    await expectInView(s, "New blocklist");
    await s.page.keyboard.press("Escape");

    await s.page.getByTestId("preset-card").first().click();
    const popover = s.page.getByRole("dialog").last();
    await popover.getByRole("button", { name: "Delete session" }).click();
    await expectInView(s, "Delete session");
    await s.page.getByRole("alertdialog", { name: "Delete session" }).getByRole("button", { name: "Cancel" }).click();
    await s.page.keyboard.press("Escape");

    await s.page.getByRole("button", { name: /Missing something\?/ }).click();
    await expectInView(s, "Feature requests");
    await s.page.getByRole("dialog", { name: "Feature requests" }).getByRole("button", { name: /Suggest a feature/ }).click();
    await expectInView(s, "Feature requests");
    await s.page.keyboard.press("Escape");
    await s.page.keyboard.press("Escape");

    await s.page.getByRole("button", { name: /^Tuto/ }).click();
    await expectInView(s, "Quick tutorial");
  });

  it("Settings in each tab and the account's alerts", async () => {
    const s = await openAt(size);
    await s.page.getByRole("button", { name: "Settings" }).click();
    const settings = s.page.getByRole("dialog", { name: "Settings" });
    await expectInView(s, "Settings");
    await settings.getByRole("tab", { name: "Notifications" }).click();
    await expectInView(s, "Settings");
    await settings.getByRole("tab", { name: "Account" }).click();
    await expectInView(s, "Settings");
    await settings.getByRole("button", { name: "Log out & unpair" }).click();
    await expectInView(s, "Log out & unpair this Mac?");
    await s.page.keyboard.press("Escape");
    await settings.getByRole("button", { name: "Delete my account…" }).click();
    const alert = s.page.getByRole("alertdialog");
    await alert.waitFor();
    await s.page.clock.runFor(600);
    expect(await controlsOutOfView(alert)).toEqual([]);
  });

  it("an invitation from another device", async () => {
    const s = await openAt(
      size,
      `f.state.invites = [{ id: "inv-a", endsAt: new Date(Date.now() + 600000).toISOString(), fromDeviceName: "Ana's phone", sessionName: "Reading", hardLock: true }];`,
    );
    await expectInView(s, "Join focus session");
  });
});
