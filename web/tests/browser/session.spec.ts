// A focus session across reloads and a closed page, on the fake program in Chromium, offline.
import { describe, expect, it } from "vitest";
import { browserSuite, type Session } from "./harness";

const suite = browserSuite();

const MIN = 60_000;
// Not on the blank page the program is "closed" to, which has no storage of its own.
const SIGNED_IN = `(f) => {
  if (location.protocol === "about:") return;
  localStorage.setItem("kelvane.onboarding.v2", JSON.stringify({ state: { submitted: true }, version: 0 }));
  localStorage.setItem("kelvane.tuto.home.v1", "1");
  localStorage.setItem("kelvane.tuto.schedules.v1", "1");
  f.signIn({ id: "user-a", email: "a@example.com" });
}`;

interface Active {
  id: string;
  endsAtMs: number;
  breakStartedAt?: number;
  pausedMs?: number;
}

const active = (s: Session) =>
  s.page.evaluate(() => (window.__KELVANE_TEST__!.stores.focusSession as { getState(): { active: Active | null } }).getState().active);
const now = (s: Session) => s.page.evaluate(() => Date.now());
const history = (s: Session) =>
  s.page.evaluate(() =>
    (window.__KELVANE_TEST__!.stores.insights as { getState(): { records: Array<{ id: string; endedAt: number; completed: boolean }> } }).getState().records,
  );

// The program is left (the page goes away) and started again later: the fake keeps its state, as
// the program keeps its store, and the page clock moves on while nothing runs.
async function reopenAfter(s: Session, ms: number): Promise<void> {
  const kept = await s.page.evaluate(() => JSON.stringify({ state: window.__KELVANE_FAKE__!.state, knobs: window.__KELVANE_FAKE__!.knobs }));
  await s.context.addInitScript((text) => {
    const { state, knobs } = JSON.parse(text);
    Object.assign(window.__KELVANE_FAKE__!.state, state);
    Object.assign(window.__KELVANE_FAKE__!.knobs, knobs);
  }, kept);
  await s.page.goto("about:blank");
  await s.page.clock.fastForward(ms);
  await s.page.goto(s.url);
}

describe("a soft session with breaks", () => {
  it("survives a reload mid-break and a page closed past its end, recorded once as completed", async () => {
    const s = (await suite.session({ clock: true, setup: SIGNED_IN }));
    await s.open();
    await s.page.getByRole("navigation", { name: "Sidebar" }).waitFor();
    const started = await s.page.evaluate(() =>
      (window.__KELVANE_TEST__!.stores.focusSession as { getState(): { start(c: object): Promise<boolean> } }).getState().start({
        name: "Essay",
        apps: [],
        blockedCount: 1,
        totalMin: 30,
        breaksOn: true,
        blen: 5,
        bevery: 10,
        hardLock: false,
        devCount: 1,
        sound: "none",
        blId: "bl-1",
        domains: ["news.example.com"],
      }),
    );
    expect(started).toBe(true);
    const first = (await active(s))!;
    const focusEnd = first.endsAtMs;

    // Ten minutes in, a five-minute break; two minutes of it pass, then the page reloads.
    await s.page.clock.runFor(10 * MIN);
    await s.page.evaluate(() => (window.__KELVANE_TEST__!.stores.focusSession as { getState(): { startBreak(n: number): void } }).getState().startBreak(300));
    expect((await active(s))!.breakStartedAt).toBeDefined();
    await s.page.clock.runFor(2 * MIN);
    await s.restart();
    await s.page.getByRole("navigation", { name: "Sidebar" }).waitFor();

    // The boot ended the break: two minutes paused, twenty minutes of focus still to go.
    await expect.poll(async () => (await active(s))?.breakStartedAt ?? null).toBeNull();
    const resumed = (await active(s))!;
    expect(resumed.id).toBe(first.id);
    expect(resumed.pausedMs).toBe(2 * MIN);
    expect(resumed.endsAtMs).toBe(focusEnd + 2 * MIN);
    expect(resumed.endsAtMs - (await now(s))).toBe(20 * MIN);

    // The page goes away and comes back an hour later.
    await reopenAfter(s, 60 * MIN);
    await s.page.getByRole("navigation", { name: "Sidebar" }).waitFor();
    await expect.poll(() => active(s)).toBeNull();
    const records = (await history(s)).filter((r) => r.id === first.id);
    expect(records).toEqual([expect.objectContaining({ id: first.id, completed: true, endedAt: resumed.endsAtMs })]);

    // Opening it again records nothing more; the outbox holds the one event.
    await s.restart();
    await s.page.getByRole("navigation", { name: "Sidebar" }).waitFor();
    expect((await history(s)).filter((r) => r.id === first.id)).toHaveLength(1);
    const events = await s.page.evaluate(() => {
      const f = window.__KELVANE_FAKE__!;
      return [...f.state.outbox.map((o: { event: object }) => o.event), ...f.state.delivered] as Array<{ clientEventId: string; completed: boolean }>;
    });
    expect(events.filter((e) => e.clientEventId.endsWith(`:${first.id}`)).map((e) => e.completed)).toEqual([true]);
  });
});
