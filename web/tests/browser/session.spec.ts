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

const WITH_A_LIST = `(f) => {
  localStorage.setItem("kelvane.onboarding.v2", JSON.stringify({ state: { submitted: true }, version: 0 }));
  localStorage.setItem("kelvane.tuto.home.v1", "1");
  localStorage.setItem("kelvane.blocklists.v2", JSON.stringify({ version: 0, state: { lists: [{ id: "bl-1", name: "Essay",
    count: "1 app blocked", bg: "#f4e7d6", fg: "#b08646", color: "sand", label: "E",
    apps: [{ label: "S", fg: "#5a7db8", hasIcon: false, chipBg: "#dce8f3" }],
    bundleIds: ["com.tinyspeck.slackmacgap"], domains: [], appKeys: ["com.tinyspeck.slackmacgap"] }] } }));
  f.signIn({ id: "user-a", email: "a@example.com" });
}`;

// Width and height from a PNG's header chunk.
function pngSize(dataUrl: string): [number, number] {
  const bytes = Buffer.from(dataUrl.slice(dataUrl.indexOf("base64,") + 7), "base64");
  expect(bytes.subarray(0, 8)).toEqual(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]));
  expect(bytes.subarray(12, 16).toString("latin1")).toBe("IHDR");
  return [bytes.readUInt32BE(16), bytes.readUInt32BE(20)];
}

describe("a session that runs to its end", () => {
  it("keeps its result on Home; Share your focus saves a 906 × 990 card into Downloads; Back to home", async () => {
    const s = await suite.open({ clock: true, setup: WITH_A_LIST });
    await s.page.getByRole("button", { name: "Start Focus" }).click();
    const dialog = s.page.getByRole("dialog", { name: "Lock in" });
    await dialog.getByLabel("Minutes").fill("1");
    await dialog.getByRole("button", { name: "Start Focus" }).click();
    const running = s.page.getByRole("region", { name: "Focus session" });
    for (let i = 0; i < 20 && (await running.count()) === 0; i++) await s.page.clock.runFor(250);
    await running.waitFor();
    const id = (await active(s))!.id;

    // The minute runs out; the workspace's next ticks finish and record the session, and the
    // result stays.
    await s.page.clock.runFor(MIN + 5_000);
    const result = s.page.getByRole("region", { name: "Session complete" });
    await result.waitFor();
    await expect.poll(() => active(s)).toBeNull();
    expect((await history(s)).filter((r) => r.id === id)).toEqual([expect.objectContaining({ completed: true })]);
    await s.page.clock.runFor(10_000);
    expect(await result.getByTestId("complete-duration").textContent()).toBe("1m");
    expect(await result.getByText("focused on Essay").count()).toBe(1);

    await result.getByRole("button", { name: "Share your focus" }).click();
    const share = s.page.getByRole("dialog", { name: "Share your focus" });
    const canvas = share.getByRole("img", { name: "Share card" });
    expect([await canvas.getAttribute("width"), await canvas.getAttribute("height")]).toEqual(["906", "990"]);
    await share.getByRole("button", { name: "Save image" }).click();
    await expect.poll(() => share.getByRole("status").textContent()).toBe("Saved to Downloads");
    const saves = await s.calls("save_png");
    expect(saves).toHaveLength(1);
    expect(saves[0].args.filename).toBe("kelvane-focus.png");
    expect(pngSize(String(saves[0].args.dataUrl))).toEqual([906, 990]);
    await s.page.clock.runFor(1_900);
    expect(await share.getByRole("status").count()).toBe(0);

    await share.getByRole("button", { name: "Close" }).click();
    await result.getByRole("button", { name: "Back to home" }).click();
    await s.page.getByRole("heading", { name: "Lock in", level: 1 }).waitFor();
    expect(await s.page.getByRole("region", { name: "Session complete" }).count()).toBe(0);
  });
});
