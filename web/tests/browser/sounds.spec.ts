// Focus sounds from the loopback sound host, Insights' blocks card and the feedback board from Home,
// in Chromium on the fake program.
import { describe, expect, it } from "vitest";
import { browserSuite, soundRequests, type Session } from "./harness";

const suite = browserSuite();

const open = suite.open;

const TUTORIALS_SEEN = `localStorage.setItem("kelvane.tuto.home.v1", "1"); localStorage.setItem("kelvane.tuto.schedules.v1", "1");`;
const SIGNED_IN = `(f) => { ${TUTORIALS_SEEN} f.signIn({ id: "user-a", email: "a@example.com" }); }`;

async function goTo(s: Session, hash: string, heading: string) {
  await s.page.getByRole("navigation", { name: "Sidebar" }).waitFor();
  await s.page.evaluate((h) => (window.location.hash = h), hash);
  await expect.poll(() => s.page.getByRole("heading", { level: 1 }).textContent()).toBe(heading);
}

const status = (s: Session) => s.page.getByTestId("now-playing-status").textContent();
const elapsed = (s: Session) => s.page.getByTestId("now-playing-elapsed").textContent({ timeout: 1_000 }).catch(() => null);
const seconds = (text: string | null) => {
  if (!text) return 0;
  return text.split(":").reduce((sum, part) => sum * 60 + Number(part), 0);
};

describe("focus sounds", () => {
  it("plays Athens from its encoded folder, keeps it paused with its time across a reload, and turns off", async () => {
    const s = await open({ setup: SIGNED_IN });
    await goTo(s, "#/sounds", "Focus sounds");
    soundRequests.length = 0;

    await s.page.getByRole("button", { name: /Coffee Shops/ }).click();
    await s.page.getByRole("list", { name: "Coffee Shops" }).getByRole("button", { name: "Athens" }).click();
    await expect.poll(() => soundRequests.some((r) => r.startsWith("/Sounds/1%20-%20Coffee%20Shops/athens.mp3"))).toBe(true);
    await expect.poll(() => status(s), { timeout: 15_000 }).toBe("Coffee Shops · Playing");
    await expect.poll(async () => seconds(await elapsed(s)), { timeout: 15_000 }).toBeGreaterThanOrEqual(2);

    // Pausing keeps the time; a restart brings the track back paused at that time.
    await s.page.getByRole("button", { name: "Pause" }).click();
    await expect.poll(() => status(s)).toBe("Coffee Shops · Paused");
    const kept = seconds(await elapsed(s));
    expect(kept).toBeGreaterThanOrEqual(2);
    await s.restart();
    await s.page.getByRole("navigation", { name: "Sidebar" }).waitFor();
    await expect.poll(() => s.page.getByTestId("now-playing-title").textContent()).toBe("Athens");
    await expect.poll(() => status(s)).toBe("Coffee Shops · Paused");
    expect(seconds(await elapsed(s))).toBe(kept);

    await s.page.getByRole("button", { name: "Turn off" }).click();
    await expect.poll(() => s.page.getByTestId("now-playing-title").textContent()).toBe("Nothing playing yet");
    await s.restart();
    await s.page.getByRole("navigation", { name: "Sidebar" }).waitFor();
    await expect.poll(() => s.page.getByTestId("now-playing-title").textContent()).toBe("Nothing playing yet");
  });

  it("a track the host does not have shows Unavailable", async () => {
    const s = await open({ setup: SIGNED_IN });
    await goTo(s, "#/sounds", "Focus sounds");
    // The host has none of the tracks.
    await s.context.route("**/Sounds/**", (route) => route.fulfill({ status: 404, body: "" }));
    await s.page.getByRole("button", { name: /Coffee Shops/ }).click();
    await s.page.getByRole("list", { name: "Coffee Shops" }).getByRole("button", { name: "Berlin" }).click();
    await expect.poll(() => status(s), { timeout: 15_000 }).toBe("Coffee Shops · Unavailable");
    // The browser reports the missing track itself; nothing else may have gone wrong.
    const missing = s.consoleErrors.filter((e) => /status of 404/.test(e));
    expect(missing.length).toBeGreaterThan(0);
    s.consoleErrors.splice(0, s.consoleErrors.length, ...s.consoleErrors.filter((e) => !missing.includes(e)));
  });
});

describe("insights", () => {
  it("the blocks card counts what the helper caught and lists the most blocked first", async () => {
    const s = await open({
      setup: `(f) => { ${TUTORIALS_SEEN} f.signIn({ id: "user-a", email: "a@example.com" });
        f.state.blockStats = { updatedAtMs: 1, apps: { "com.apple.Safari": 2, "com.example.natter": 5 }, domains: { "news.example.com": 9 } }; }`,
    });
    await goTo(s, "#/insights", "Insights");
    await expect.poll(() => s.page.getByTestId("blocks-total").textContent()).toBe("16");
    await expect.poll(() => s.page.getByText("blocks caught", { exact: true }).count()).toBe(1);
    const rows = await s.page.getByTestId("blocked-row").allTextContents();
    expect(rows[0]).toContain("news.example.com");
    expect(rows[0]).toContain("9");
    expect(rows.some((r) => r.includes("Safari") && r.includes("2"))).toBe(true);

    // A new block shows at the next refresh.
    await s.page.evaluate(() => {
      window.__KELVANE_FAKE__!.state.blockStats.domains["news.example.com"] = 10;
    });
    await expect.poll(() => s.page.getByTestId("blocks-total").textContent(), { timeout: 12_000 }).toBe("17");
  });
});

describe("feedback board", () => {
  const IDEAS = `[
    { id: "a", title: "Dark mode", body: "", voteCount: 3, hasVoted: false, status: "open", createdAt: "2026-01-03T10:00:00Z" },
    { id: "b", title: "Weekly report", body: "", voteCount: 7, hasVoted: false, status: "planned", createdAt: "2026-01-01T10:00:00Z" },
    { id: "c", title: "Calendar sync", body: "", voteCount: 7, hasVoted: false, status: "open", createdAt: "2026-01-02T10:00:00Z" }]`;

  it("from Home: sorted Top, an offline vote goes back, a posted idea shows under New", async () => {
    const s = await open({
      setup: `(f) => { ${TUTORIALS_SEEN} f.signIn({ id: "user-a", email: "a@example.com" }); f.state.feedback = ${IDEAS}; }`,
    });
    await s.page.getByRole("navigation", { name: "Sidebar" }).waitFor();
    await s.page.getByRole("button", { name: /Missing something\?/ }).click();
    const board = s.page.getByRole("dialog", { name: "Feature requests" });
    const titles = () => board.getByRole("heading", { level: 3 }).allTextContents();
    await expect.poll(async () => (await board.getByTestId("vote-count").allTextContents()).join(",")).toBe("7,7,3");
    expect(await board.getByRole("button", { name: "Top" }).getAttribute("aria-pressed")).toBe("true");

    // Offline, a vote shows at once and goes back when the program refuses it.
    await s.page.evaluate(() => {
      window.__KELVANE_FAKE__!.knobs.cloudError = "network error: offline";
    });
    const last = board.getByRole("button", { name: "Upvote" }).last();
    await last.click();
    await expect.poll(async () => (await s.calls("feedback_vote")).length).toBe(1);
    await expect.poll(async () => (await board.getByTestId("vote-count").allTextContents()).join(",")).toBe("7,7,3");
    expect(await titles()).toEqual(["Weekly report", "Calendar sync", "Dark mode"]);

    await s.page.evaluate(() => {
      window.__KELVANE_FAKE__!.knobs.cloudError = null;
    });
    await board.getByRole("button", { name: /Suggest a feature/ }).click();
    await board.getByRole("textbox", { name: "Idea title" }).fill("Focus streak badge");
    await board.getByRole("textbox", { name: "Idea description" }).fill("A small badge for a week of sessions.");
    await board.getByRole("button", { name: "Post idea" }).click();
    await expect.poll(() => board.getByText("Idea posted — thanks!").count()).toBe(1);
    await expect.poll(() => board.getByRole("button", { name: "New" }).getAttribute("aria-pressed"), { timeout: 10_000 }).toBe("true");
    await expect.poll(async () => (await titles()).join("|")).toContain("Focus streak badge");
    expect(await s.calls("feedback_submit")).toEqual([
      { command: "feedback_submit", args: { title: "Focus streak badge", body: "A small badge for a week of sessions." } },
    ]);
  });
});
