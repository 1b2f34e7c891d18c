// Focusing with others, on the fake program in Chromium, offline: a Hard Lock study room from its
// creation to its history record, and an invitation from another of the user's own devices.
import { describe, expect, it } from "vitest";
import { browserSuite, type Session } from "./harness";

const suite = browserSuite();

const open = suite.open;

const fake = <T>(s: Session, fn: string): Promise<T> => s.page.evaluate(`(${fn})(window.__KELVANE_FAKE__)`) as Promise<T>;

const SIGNED_IN = `(f) => {
  localStorage.setItem("kelvane.onboarding.v2", JSON.stringify({ state: { submitted: true }, version: 0 }));
  localStorage.setItem("kelvane.tuto.home.v1", "1");
  f.signIn({ id: "user-a", email: "a@example.com" });
}`;

async function workspaceWithList(s: Session): Promise<void> {
  await s.page.getByRole("navigation", { name: "Sidebar" }).waitFor();
  await s.page.evaluate(() => {
    const lists = window.__KELVANE_TEST__!.stores.blocklists as { getState(): { add(list: object): unknown } };
    lists.getState().add({ name: "Deep work", count: "1 site", bg: "#fff", fg: "#000", color: "#000", label: "D", apps: [], bundleIds: [], domains: ["news.example.com"] });
  });
}

const storedSession = (s: Session) =>
  s.page.evaluate(() => JSON.parse(localStorage.getItem("kelvane.session.v2") ?? "null")?.state?.active ?? null) as Promise<{
    endsAtMs: number;
    origin: string;
    config: { breaksOn: boolean; sound: string; blId: string };
  } | null>;

describe("a Hard Lock study room", () => {
  it("goes from creation to a shared start that holds the window until its end, then leaves one history record", async () => {
    const s = await open({ clock: true, setup: SIGNED_IN });
    await workspaceWithList(s);
    await s.page.evaluate(() => (location.hash = "#/study-room"));
    await s.page.getByRole("heading", { name: "Focus with friends" }).waitFor();

    await s.page.getByLabel("Duration in minutes").fill("15");
    await s.page.getByRole("switch", { name: "Hard Lock" }).click();
    await s.page.getByRole("button", { name: "Create study room" }).click();
    await expect.poll(() => s.page.getByTestId("room-code").textContent()).toBe("KLVN2345");

    await s.page.getByLabel("Private blocklist").selectOption({ label: "Deep work" });
    await s.page.getByRole("button", { name: "I’m ready" }).click();
    await s.page.getByRole("button", { name: "Not ready yet" }).waitFor();
    expect(await s.page.getByRole("button", { name: "Start together" }).isDisabled()).toBe(true);

    // A friend joins and gets ready; the next read shows them.
    await fake(s, `(f) => f.state.room.members.push({ id: "friend", displayName: "Sam", ready: true, role: "member", isMe: false })`);
    await s.page.clock.runFor(3_000);
    await expect.poll(() => s.page.getByRole("button", { name: "Start together" }).isEnabled()).toBe(true);
    await s.page.getByRole("button", { name: "Start together" }).click();

    await s.page.getByText("Session started").waitFor();
    await expect.poll(() => s.page.getByRole("timer", { name: "Shared time remaining" }).textContent()).toBe("15:00");
    await s.page.getByText("Mac focus session running").waitFor();
    await s.page.clock.runFor(2_000);
    await expect.poll(() => fake(s, `(f) => f.state.closeGuard`)).toBe(true);
    expect(await s.page.getByRole("button", { name: "Leave room" }).count()).toBe(0);
    await s.page.getByText("Hard Lock stays on until the shared timer ends.").waitFor();

    // Elsewhere in the workspace the room can be reopened.
    await s.page.evaluate(() => (location.hash = "#/insights"));
    await s.page.getByRole("link", { name: /Study room in progress/ }).waitFor();
    // Home shows the room among the running owners: its card opens the room and, hard, has no way out.
    await s.page.evaluate(() => (location.hash = "#/"));
    const card = s.page.getByRole("region", { name: /^Study Room · / });
    await card.waitFor();
    expect(await card.getByText("Hard lock-in").count()).toBe(1);
    expect(await card.getByRole("button", { name: "Leave room" }).count()).toBe(0);
    expect(await card.getByRole("button", { name: "End session" }).count()).toBe(0);
    await card.getByRole("link", { name: "Open study room" }).click();
    await s.page.getByRole("timer", { name: "Shared time remaining" }).waitFor();

    await s.page.clock.fastForward(15 * 60_000);
    await s.page.clock.runFor(4_000);
    await s.page.getByRole("button", { name: "Close room" }).waitFor();
    await expect.poll(() => fake(s, `(f) => f.state.closeGuard`)).toBe(false);
    const roomRecords = () =>
      s.page.evaluate(() =>
        (JSON.parse(localStorage.getItem("kelvane.insights.v1") ?? "null")?.state?.records ?? []).filter((r: { id: string }) =>
          r.id.startsWith("room."),
        ),
      ) as Promise<Array<{ id: string; completed: boolean; plannedMin: number }>>;
    await expect.poll(async () => (await roomRecords()).length).toBe(1);
    await s.page.clock.runFor(9_000);
    const records = await roomRecords();
    expect(records).toHaveLength(1);
    expect(records[0]).toMatchObject({ completed: true, plannedMin: 15 });
    expect(records[0].id).toMatch(/^room\.user-a\.rs-\d+$/);
  });
});

describe("an invitation from another own device", () => {
  const INVITES = (minutesA: number) => `(f) => {
    f.state.invites = [{ id: "inv-a", endsAt: new Date(Date.now() + ${minutesA} * 60000).toISOString(), fromDeviceName: "Ada’s iPhone", sessionName: "Reading", hardLock: false }];
  }`;

  it("joins with the invitation's end, refuses a second one while it runs, then joins the next by itself", async () => {
    const s = await open({ clock: true, setup: `(f) => { (${SIGNED_IN})(f); (${INVITES(10)})(f); }` });
    await workspaceWithList(s);
    const invitedEnd = await fake<number>(s, `(f) => Date.parse(f.state.invites[0].endsAt)`);
    const dialog = s.page.getByRole("dialog", { name: "Join focus session" });
    await dialog.waitFor();
    await dialog.getByText("Ada’s iPhone started Reading").waitFor();
    await expect.poll(() => fake(s, `(f) => f.state.badge`)).toBe(1);
    await dialog.getByRole("checkbox", { name: "Join automatically from now on" }).check();
    await dialog.getByRole("button", { name: "Join focus" }).click();
    await dialog.waitFor({ state: "detached" });

    await expect.poll(async () => (await storedSession(s))?.endsAtMs).toBe(invitedEnd);
    expect(await storedSession(s)).toMatchObject({ origin: "invite", config: { breaksOn: false, sound: "none" } });
    // Home shows it running, with no way to add time past the invitation's end.
    await s.page.evaluate(() => (location.hash = "#/"));
    await s.page.getByRole("button", { name: "Add apps & sites" }).waitFor();
    expect(await s.page.getByRole("button", { name: "Add time" }).count()).toBe(0);

    // A second invitation while this one runs: offered, but not joinable.
    await fake(
      s,
      `(f) => { f.state.invites.push({ id: "inv-b", endsAt: new Date(Date.now() + 40 * 60000).toISOString(), fromDeviceName: "iPad", sessionName: "Essay", hardLock: false }); f.emit("focus-invites-updated", null); }`,
    );
    const secondEnd = await fake<number>(s, `(f) => Date.parse(f.state.invites.find((i) => i.id === "inv-b").endsAt)`);
    await dialog.getByText("Session in progress — join when it ends").waitFor();
    expect(await dialog.getByRole("button", { name: "Join focus" }).isDisabled()).toBe(true);

    // Once the first session ends, the waiting invitation joins without a click.
    await s.page.clock.fastForward(10 * 60_000);
    await s.page.clock.runFor(6_000);
    await expect.poll(async () => (await storedSession(s))?.endsAtMs).toBe(secondEnd);
    expect(await dialog.count()).toBe(0);
  });
});
