// A new user's first run on the fake program, in Chromium, offline, on the page clock.
import { describe, expect, it } from "vitest";
import type { Locator } from "playwright-core";
import { browserSuite, type Session } from "./harness";

const suite = browserSuite();

const open = suite.open;

const step = (s: Session) => s.page.locator("[data-screen=onboarding]").getAttribute("data-step");
const fake = <T>(s: Session, fn: string): Promise<T> => s.page.evaluate(`(${fn})(window.__KELVANE_FAKE__)`) as Promise<T>;
// The tutorials count as seen, so none opens over the workspace (its frame would leave the machine).
const TUTORIALS_SEEN = `localStorage.setItem("kelvane.tuto.home.v1", "1"); localStorage.setItem("kelvane.tuto.schedules.v1", "1");`;

// The page clock in short steps: React renders between them, so timers that a render starts (a
// field's focus after its question is typed) start on time.
async function tick(s: Session, ms: number): Promise<void> {
  for (let done = 0; done < ms; done += 100) await s.page.clock.runFor(Math.min(100, ms - done));
}

async function next(s: Session, expected: string, ms = 1_000): Promise<void> {
  await tick(s, ms);
  await expect.poll(() => step(s)).toBe(expected);
}

// Waits until the current step takes input: its transition is over (a step listens to the keys from
// the moment it stands alone on the stage).
async function settled(s: Session): Promise<void> {
  await expect.poll(() => s.page.locator("[data-stage]:not([data-stage=''])").evaluateAll((els) => els.map((e) => e.getAttribute("data-stage")).join())).toBe("idle");
}

const focused = (l: Locator) => l.evaluate((e) => e === document.activeElement);

// Each step runs on the page clock a tenth of a second at a time: slow in real time on a loaded machine.
describe("onboarding", { timeout: 240_000 }, () => {
  it("takes a new user from the first screen to Home, then to sign-in on the next start", async () => {
    const s = await open({ clock: true, setup: `(f) => { ${TUTORIALS_SEEN} }` });
    await s.page.getByRole("heading", { name: "Hey, I’m Quorb." }).waitFor();
    // The button pulses for ever, so it is never still enough to click on its own terms.
    await s.page.getByRole("button", { name: "Click to continue" }).click({ force: true });
    await next(s, "name");

    await tick(s, 2_000);
    await s.page.getByPlaceholder("Your name").fill("Ada Lovelace");
    await s.page.keyboard.press("Enter");
    await next(s, "age");

    await tick(s, 5_000);
    await settled(s);
    await s.page.keyboard.press("1");
    await s.page.keyboard.press("9");
    await s.page.keyboard.press("Enter");
    await next(s, "profile");

    await tick(s, 600);
    await s.page.getByRole("button", { name: "Working" }).click();
    await next(s, "screentime", 1_100);

    // The slider takes the focus once the step listens to the keys: the keys wait for it.
    await expect.poll(() => focused(s.page.getByRole("slider", { name: "Average daily screentime" }))).toBe(true);
    await s.page.keyboard.press("ArrowUp");
    await expect.poll(() => s.page.getByRole("slider", { name: "Average daily screentime" }).getAttribute("aria-valuetext")).toBe("7 hours per day");
    await s.page.getByRole("button", { name: "Continue" }).click();
    await next(s, "shock");

    // The scene's video, read into a blob, plays (in real time: the page clock does not drive it).
    const video = s.page.getByTestId("shock-video");
    await expect
      .poll(() => video.evaluate((v: HTMLVideoElement) => v.src.startsWith("blob:") && v.currentTime > 0 && v.videoWidth === 300))
      .toBe(true);
    // The shock scene moves on by itself.
    await tick(s, 4_000);
    expect(await step(s)).toBe("shock");
    await s.page.getByRole("heading", { name: "Oh… that’s a lot!" }).waitFor();
    await next(s, "calc", 2_000);

    await tick(s, 6_000);
    await expect.poll(() => s.page.getByTestId("years-lost").textContent()).toBe("23");
    await s.page.getByRole("button", { name: "Lock in my time" }).click();
    await next(s, "analysis");
    await next(s, "plan", 3_200);

    await s.page.getByRole("heading", { name: "Ada Lovelace, here’s how it works." }).waitFor();
    await s.page.getByRole("button", { name: "Let’s lock in" }).click();
    await next(s, "commit");
    await s.page.getByRole("button", { name: "I’m in" }).click();
    await next(s, "account");

    await s.page.getByRole("heading", { name: "Save your plan, Ada Lovelace." }).waitFor();
    await s.page.getByLabel("Email").fill("ada@example.com");
    // What was typed reads as typed text, in ink, not in a placeholder's grey.
    expect(await s.page.getByLabel("Email").evaluate((el) => getComputedStyle(el).color)).toBe("rgb(26, 23, 20)");
    await s.page.getByLabel("Password", { exact: true }).fill("analytical engine");
    expect(await s.page.getByRole("button", { name: "Login" }).count()).toBe(1);
    await s.page.getByRole("button", { name: "Create my account" }).click();
    await s.page.getByRole("heading", { name: "Check your email" }).waitFor();
    // The account exists now: no other one to log in to.
    expect(await s.page.getByRole("button", { name: "Login" }).count()).toBe(0);
    expect(await s.page.getByText("Already have an account?").count()).toBe(0);
    await s.pasteCode("123456");
    await next(s, "permissions");
    expect(await s.page.getByRole("button", { name: "Login" }).count()).toBe(0);

    // The drawn alert floats for ever: never still enough for a click on Playwright's own terms.
    await s.page.getByRole("button", { name: "Allow notifications" }).click({ force: true });
    await expect.poll(async () => {
      await tick(s, 200);
      return s.page.getByRole("button", { name: "Continue" }).count();
    }).toBe(1);
    await s.page.getByRole("button", { name: "Continue" }).click();
    await tick(s, 1_000);
    await s.page.getByText("The first time you block a website, macOS will ask whether Kelvane may control your browser.").waitFor();
    await s.page.getByRole("button", { name: "Finish setup" }).click();
    await s.page.getByText("You’re all set!").waitFor();
    await tick(s, 2_400);
    await s.page.getByRole("heading", { name: "Hey Ada, lock in" }).waitFor();
    expect((await s.calls("request_notification_permission")).length).toBe(1);

    // The answers went once, in the service's key order; the funnel run counted every change.
    const [submission] = await fake<unknown[]>(s, `(f) => f.state.onboardingSubmissions`);
    expect(Object.keys(submission as object)).toEqual([
      "clientSubmissionId",
      "funnelVersion",
      "displayName",
      "age",
      "profile",
      "university",
      "selfReportedDailyHours",
      "locale",
      "startedAt",
      "clientProjection",
    ]);
    expect(submission).toMatchObject({ displayName: "Ada Lovelace", age: 19, profile: "working", university: null, selfReportedDailyHours: 7 });
    const runs = await fake<Array<{ seq: number; completedAt: string | null; screenTotal: number }>>(s, `(f) => f.state.funnelTracks`);
    const seqs = runs.map((r) => r.seq);
    expect(seqs[0]).toBe(1);
    expect(seqs[seqs.length - 1]).toBe(12);
    expect([...seqs].sort((a, b) => a - b)).toEqual(seqs);
    expect(runs[runs.length - 1]).toMatchObject({ screenTotal: 12, completedAt: expect.any(String) });
    expect((await s.calls("set_app_login_item")).map((c) => c.args)).toEqual([{ enabled: true }]);

    // A restart lands in the workspace; after the service signs the user out, the next start signs in.
    await s.restart();
    await s.page.getByRole("navigation", { name: "Sidebar" }).waitFor();
    await fake(s, `(f) => { f.state.account = null; f.emit("cloud-signed-out", "expired"); }`);
    await s.page.getByRole("heading", { name: "Welcome back" }).waitFor();
    await s.restart();
    await s.page.getByRole("heading", { name: "Welcome back" }).waitFor();
  });

  // A student's road to the university step, by the keyboard where the steps allow it.
  async function toUniversity(): Promise<Session> {
    const s = await open({
      clock: true,
      setup: `() => localStorage.setItem("kelvane.onboarding.v2", JSON.stringify({ state: { answers: { displayName: "Bo", age: 21, profile: "phd_student", university: null, selfReportedDailyHours: 6 } }, version: 0 }))`,
    });
    await s.page.getByRole("heading", { name: "Hey, I’m Quorb." }).waitFor();
    await settled(s);
    await s.page.keyboard.press("Enter");
    await next(s, "name");
    await tick(s, 2_000);
    await expect.poll(() => focused(s.page.getByPlaceholder("Your name"))).toBe(true);
    await s.page.keyboard.press("Enter");
    await next(s, "age");
    await settled(s);
    await s.page.keyboard.press("2");
    await s.page.keyboard.press("1");
    await s.page.keyboard.press("Enter");
    await next(s, "profile");
    await tick(s, 600);
    await s.page.getByRole("button", { name: "PhD Student" }).click();
    await next(s, "university", 1_100);
    return s;
  }

  it("shows the universities list for a student, searched without accents", async () => {
    const s = await toUniversity();
    const box = s.page.getByRole("listbox");
    await expect.poll(() => box.getByRole("option").count()).toBe(3);
    await s.page.getByPlaceholder("Search your university…").fill("ecole normale");
    await expect.poll(() => box.getByRole("option").allTextContents()).toEqual([
      "Ecole Normale Supérieure de LyonFrance",
      "École normale supérieure Paris-SaclayFrance",
    ]);
    await box.getByText("École normale supérieure Paris-Saclay").click();
    await s.page.getByRole("button", { name: "Continue" }).click();
    await next(s, "screentime");
    expect(await s.page.evaluate(() => JSON.parse(localStorage.getItem("kelvane.onboarding.v2")!).state.answers.university)).toBe(
      "École normale supérieure Paris-Saclay",
    );
  });

  it("lets a keyboard user pick a university: Down from the search into the list, the arrows, a ring, Enter", async () => {
    const s = await toUniversity();
    const search = s.page.getByPlaceholder("Search your university…");
    const box = s.page.getByRole("listbox");
    await expect.poll(() => box.getByRole("option").count()).toBe(3);
    await expect.poll(async () => {
      await tick(s, 100);
      return focused(search);
    }).toBe(true);
    const chosen = () => box.locator('[aria-selected="true"]').allTextContents();

    await s.page.keyboard.press("ArrowDown");
    expect(await focused(box)).toBe(true);
    expect(await chosen()).toEqual(["University of California, BerkeleyUnited States"]);
    // The list shows the keyboard's ring, and says which row is current.
    expect(await box.evaluate((e) => `${getComputedStyle(e).outlineStyle} ${getComputedStyle(e).outlineWidth}`)).toBe("solid 2px");
    const current = await box.getAttribute("aria-activedescendant");
    expect(await s.page.locator(`[id="${current}"]`).textContent()).toBe("University of California, BerkeleyUnited States");

    const cases: Array<[string, string]> = [
      ["ArrowDown", "EPFL - EPF LausanneSwitzerland"],
      ["ArrowDown", "Imperial College LondonUnited Kingdom"],
      ["ArrowDown", "Imperial College LondonUnited Kingdom"],
      ["Home", "University of California, BerkeleyUnited States"],
      ["ArrowUp", "University of California, BerkeleyUnited States"],
      ["End", "Imperial College LondonUnited Kingdom"],
      ["ArrowUp", "EPFL - EPF LausanneSwitzerland"],
    ];
    for (const [key, row] of cases) {
      await s.page.keyboard.press(key);
      expect(await chosen(), key).toEqual([row]);
    }
    // Shift+Tab back to the search and Tab into the list again: the list is a stop of its own.
    await s.page.keyboard.press("Shift+Tab");
    expect(await focused(search)).toBe(true);
    await s.page.keyboard.press("Tab");
    expect(await focused(box)).toBe(true);
    await s.page.keyboard.press("Enter");
    await next(s, "screentime");
    expect(await s.page.evaluate(() => JSON.parse(localStorage.getItem("kelvane.onboarding.v2")!).state.answers.university)).toBe("EPFL - EPF Lausanne");
  });

  it("says when the help page could not open, and the notice leaves the next click to the control under it", async () => {
    const s = await open({ clock: true, setup: `(f) => f.fail("open_url", "could not open the link: Operation not supported")` });
    await s.page.getByRole("heading", { name: "Hey, I’m Quorb." }).waitFor();
    await s.page.getByRole("button", { name: "Help & FAQ" }).click();
    const notice = s.page.getByRole("alert");
    await notice.getByText("https://kelvane.app/faq").waitFor();
    // The notice lies at the top, clear of the step's controls, and takes no click but its Close
    // button's: what is under its text gets the mouse.
    const box = (await notice.boundingBox())!;
    const button = (await s.page.getByRole("button", { name: "Click to continue" }).boundingBox())!;
    expect(box.y + box.height).toBeLessThan(button.y);
    const under = await s.page.evaluate(([x, y]) => (document.elementFromPoint(x, y)?.closest("[role=alert]") ? "notice" : "page"), [box.x + 12, box.y + box.height / 2]);
    expect(under).toBe("page");
    await s.page.mouse.click(button.x + button.width / 2, button.y + button.height / 2);
    await next(s, "name");
    // Beside a long reason, Close still reads on one line (it once broke into "Cl / os / e").
    const closeLines = await notice.getByRole("button", { name: "Close" }).evaluate((b) => {
      const range = document.createRange();
      range.selectNodeContents(b);
      return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
    });
    expect(closeLines).toBe(1);
    await notice.getByRole("button", { name: "Close" }).click();
    await notice.waitFor({ state: "detached" });
  });
});
