// The Schedules screen on the fake program, in Chromium, offline: a block drawn across now is
// enforced by the workspace's own loop, and what the screen lets the user do about it.
import { describe, expect, it } from "vitest";
import { browserSuite, type Session } from "./harness";

const suite = browserSuite();

const fake = <T>(s: Session, fn: string): Promise<T> => s.page.evaluate(`(${fn})(window.__KELVANE_FAKE__)`) as Promise<T>;

const SIGNED_IN = `(f) => {
  localStorage.setItem("kelvane.tuto.home.v1", "1");
  localStorage.setItem("kelvane.tuto.schedules.v1", "1");
  localStorage.setItem("kelvane.blocklists.v2", JSON.stringify({ version: 0, state: { lists: [{ id: "bl-social", name: "Social",
    count: "1 site", bg: "#dce8f3", fg: "#5a7db8", color: "blue", label: "S", apps: [], bundleIds: [], domains: ["news.example.com"] }] } }));
  f.signIn({ id: "user-a", email: "a@example.com" });
}`;

interface StoredBlock {
  id: string;
  title: string;
  day: number;
  start: number;
  end: number;
  overrides?: Array<{ skipOccKey: string; until: number }>;
}
const storedBlocks = (s: Session): Promise<StoredBlock[]> =>
  s.page.evaluate(() => JSON.parse(localStorage.getItem("kelvane.schedules.v2") ?? "{}").events ?? []);

// Opens Schedules and draws a soft block on Sunday from 00:45 to 02:00, across the page's now.
async function drawNightReading(s: Session): Promise<void> {
  await s.page.getByRole("navigation", { name: "Sidebar" }).waitFor();
  await s.page.evaluate(() => (location.hash = "#/schedules"));
  await s.page.getByRole("heading", { name: "Schedules", level: 1 }).waitFor();
  expect(await s.page.getByText("No scheduled focus yet").count()).toBe(1);

  // Draw on Sunday from 00:45 to 02:00.
  await s.page.getByTestId("schedule-calendar").evaluate((el) => (el.scrollTop = 0));
  const sunday = (await s.page.getByTestId("schedule-column-0").boundingBox())!;
  const y = (minute: number) => sunday.y + (minute / 60) * 72;
  await s.page.mouse.move(sunday.x + sunday.width / 2, y(45) + 2);
  await s.page.mouse.down();
  await s.page.mouse.move(sunday.x + sunday.width / 2, y(90), { steps: 4 });
  await s.page.mouse.move(sunday.x + sunday.width / 2, y(120), { steps: 4 });
  await s.page.mouse.up();
  const popover = s.page.getByRole("dialog", { name: "New scheduled focus" });
  expect(await popover.getByLabel("Start time").inputValue()).toBe("45");
  expect(await popover.getByLabel("End time").inputValue()).toBe("120");
  await popover.getByLabel("Session title").fill("Night reading");
  await popover.getByRole("button", { name: "Save" }).click();
}

describe("schedules", () => {
  it("a soft block drawn across now is enforced on its own; the switch holds; skip, delete and undo", async () => {
    // The page's clock stands at Sunday 29 March 2026, 01:30 in Paris.
    const s = await suite.session({ clock: true, setup: SIGNED_IN });
    await s.open();
    await drawNightReading(s);
    const [block] = await storedBlocks(s);
    expect(block).toMatchObject({ title: "Night reading", day: 0, start: 45, end: 120 });
    const occId = `sch.${block.id}.20260329`;
    await s.page.clock.runFor(1_000);
    await expect.poll(() => fake(s, `(f) => (f.state.config?.owners ?? []).map((o) => o.instanceId)`)).toEqual([occId]);
    const windows = await fake<Array<{ occId: string; startsAtMs: number; endsAtMs: number }>>(s, `(f) => f.state.scheduleWindows`);
    expect(windows[0]).toMatchObject({ occId, startsAtMs: Date.parse("2026-03-28T23:45:00Z"), endsAtMs: Date.parse("2026-03-29T01:00:00Z") });
    expect(windows.map((w) => w.occId)).toEqual([occId]);

    const running = s.page.getByRole("button", { name: /^Night reading, Sunday/ });
    expect(await running.getAttribute("data-ongoing")).toBe("true");
    await s.page.getByRole("switch", { name: "Schedule active" }).click();
    await expect.poll(() => s.page.getByTestId("schedule-toast").textContent()).toBe("Can't pause schedules while a focus is running — it ends on its own.");
    expect(await s.page.getByTestId("schedule-status").textContent()).toBe("Schedule on");

    // Today's occurrence is skipped; the block stays for next week.
    await running.focus();
    await s.page.keyboard.press("Enter");
    await s.page.getByRole("dialog", { name: "Running now" }).getByRole("button", { name: "Skip this occurrence" }).click();
    expect(await s.page.getByTestId("schedule-undo").textContent()).toContain("Night reading skipped for today");
    await s.page.clock.runFor(1_000);
    await expect.poll(async () => (await s.calls("stop_blocking")).length).toBeGreaterThan(0);
    expect(await fake(s, `(f) => f.state.scheduleWindows`)).toEqual([]);
    expect(await storedBlocks(s)).toHaveLength(1);

    // Delete, then Undo: the block is back with its id and its skip.
    await s.page.getByRole("button", { name: /^Night reading, Sunday/ }).click();
    await s.page.getByRole("dialog", { name: "Edit scheduled focus" }).getByRole("button", { name: "Delete" }).click();
    expect(await storedBlocks(s)).toEqual([]);
    await s.page.getByRole("button", { name: "Undo" }).click();
    const [back] = await storedBlocks(s);
    expect(back.id).toBe(block.id);
    expect(back.overrides).toEqual([{ skipOccKey: "20260329", until: Date.parse("2026-03-29T01:00:00Z") }]);
  });

  it("the running occurrence shows on Home as a scheduled owner whose End session skips today only", async () => {
    const s = await suite.session({ clock: true, setup: SIGNED_IN });
    await s.open();
    await drawNightReading(s);
    const [block] = await storedBlocks(s);
    await s.page.clock.runFor(1_000);
    await expect.poll(() => fake(s, `(f) => (f.state.config?.owners ?? []).length`)).toBe(1);

    await s.page.evaluate(() => (location.hash = "#/"));
    const card = s.page.getByRole("region", { name: "Scheduled · Night reading" });
    await card.waitFor();
    await card.getByText("Skips today's occurrence — your schedule stays on").waitFor();
    await card.getByRole("button", { name: "End session" }).click();
    await s.page.clock.runFor(1_000);
    await expect.poll(async () => (await s.calls("stop_blocking")).length).toBeGreaterThan(0);
    expect(await fake(s, `(f) => f.state.scheduleWindows`)).toEqual([]);
    const [kept] = await storedBlocks(s);
    expect(kept.id).toBe(block.id);
    expect(kept.overrides).toEqual([{ skipOccKey: "20260329", until: Date.parse("2026-03-29T01:00:00Z") }]);
  });
});
