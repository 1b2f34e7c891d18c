import { describe, expect, it } from "vitest";
import { FakeNative } from "../../support/fakeNative";
import { insideProgram, outsideProgram } from "../page";

type Client = typeof import("../../../src/account/feedback");

async function signedInClient(fake = new FakeNative()): Promise<{ fake: FakeNative; c: Client }> {
  await insideProgram(fake);
  const u = fake.signIn({ email: "ada@example.com" });
  const { useAuth } = await import("../../../src/account/auth");
  useAuth.setState({ user: { id: u.id, email: u.email } });
  return { fake, c: await import("../../../src/account/feedback") };
}

describe("feedback client", () => {
  it("answers 'auth' without sending outside the program or signed out", async () => {
    outsideProgram();
    const outside = await import("../../../src/account/feedback");
    expect(await outside.listFeedback("top")).toEqual({ ok: false, error: "auth" });
    const fake = await insideProgram();
    const c = await import("../../../src/account/feedback");
    expect(await c.listFeedback("top")).toEqual({ ok: false, error: "auth" });
    expect(fake.callsOf("feedback_list")).toHaveLength(0);
  });

  it("normalises the reply's requests and drops what cannot be shown", async () => {
    const { fake, c } = await signedInClient();
    fake.reply("feedback_list", { requests: [{ id: "a", title: "Hi\u200B", voteCount: 2 }, { title: "no id" }, { id: "b", title: " " }, 7] });
    expect(await c.listFeedback("new")).toMatchObject({ ok: true, items: [{ id: "a", title: "Hi", voteCount: 2 }] });
    expect(fake.callsOf("feedback_list")).toEqual([{ sort: "new" }]);
    fake.reply("feedback_list", { requests: "nope" });
    expect(await c.listFeedback("top")).toEqual({ ok: true, items: [] });
  });

  it.each([
    ["unauthorized", "auth"],
    ["not_authenticated", "auth"],
    ["email_not_verified", "auth"],
    ["network error: connection refused", "network"],
    ["HTTP 500", "network"],
  ])("a list refused with %s is %s", async (text, error) => {
    const { fake, c } = await signedInClient();
    fake.fail("feedback_list", text);
    expect(await c.listFeedback("top")).toEqual({ ok: false, error });
  });

  it("reads a vote's reply and fails a refused vote or unvote", async () => {
    const { fake, c } = await signedInClient();
    fake.reply("feedback_vote", { voteCount: 4.6, hasVoted: true });
    expect(await c.voteFeedback("a")).toEqual({ ok: true, voteCount: 4, hasVoted: true });
    fake.reply("feedback_vote", { voteCount: "x" });
    expect(await c.voteFeedback("a")).toEqual({ ok: true });
    fake.fail("feedback_vote", "network error: offline").fail("feedback_unvote", "network error: offline");
    expect(await c.voteFeedback("a")).toEqual({ ok: false });
    expect(await c.unvoteFeedback("a")).toEqual({ ok: false });
    expect(fake.callsOf("feedback_vote").at(-1)).toEqual({ id: "a" });
  });

  it("sends a report's reason trimmed and cut to 500 characters", async () => {
    const { fake, c } = await signedInClient();
    expect(await c.reportFeedback("a", `  ${"r".repeat(600)}  `)).toEqual({ ok: true });
    expect(fake.callsOf("feedback_report")).toEqual([{ id: "a", reason: "r".repeat(500) }]);
    fake.fail("feedback_report", "HTTP 500");
    expect(await c.reportFeedback("a", "spam")).toEqual({ ok: false, message: "Could not report — try again." });
  });

  it.each([
    ["a short title", "ab ", "", null, "Give it a title of at least 3 characters."],
    ["a long title", "t".repeat(121), "", null, "That title is too long."],
    ["a long description", "Title", "d".repeat(2001), null, "That description is too long."],
    ["signed out", "Title", "", "unauthorized", "Sign in to post an idea."],
    ["unverified", "Title", "", "email_not_verified", "Sign in to post an idea."],
    ["too fast", "Title", "", "Too Fast: slow down", "You're posting too fast — try again in a bit."],
    ["too many", "Title", "", "HTTP 429: too many requests", "You're posting too fast — try again in a bit."],
    ["another failure", "Title", "", "HTTP 500", "Could not post — try again."],
  ])("refuses a post with %s", async (_n, title, body, failure, message) => {
    const { fake, c } = await signedInClient();
    if (failure) fake.fail("feedback_submit", failure);
    expect(await c.submitFeedback(title, body)).toEqual({ ok: false, message });
    expect(fake.callsOf("feedback_submit")).toHaveLength(failure ? 1 : 0);
  });

  it("posts the trimmed title and body", async () => {
    const { fake, c } = await signedInClient();
    expect(await c.submitFeedback("  Dark mode  ", "\n please \n")).toEqual({ ok: true });
    expect(fake.callsOf("feedback_submit")).toEqual([{ title: "Dark mode", body: "please" }]);
  });
});
