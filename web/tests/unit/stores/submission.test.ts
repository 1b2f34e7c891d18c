import { afterEach, describe, expect, it, vi } from "vitest";
import { FakeNative } from "../../support/fakeNative";
import { insideProgram, outsideProgram } from "../page";

const ANSWERS = { displayName: "  Ada  ", age: 19, profile: "phd_student", university: "ETH Zürich", selfReportedDailyHours: 12 };
const STARTED = Date.UTC(2026, 11, 16, 9, 30, 5, 42);

async function load(fake: FakeNative | null = new FakeNative()) {
  if (fake) await insideProgram(fake);
  else outsideProgram();
  const submission = await import("../../../src/stores/submission");
  const { useOnboarding } = await import("../../../src/stores/onboarding");
  const { useAuth } = await import("../../../src/account/auth");
  return { fake, ...submission, useOnboarding, useAuth };
}

describe("the onboarding submission", () => {
  afterEach(() => vi.restoreAllMocks());

  it("writes its keys in order, trims the name and dates the start to the millisecond", async () => {
    vi.spyOn(navigator, "language", "get").mockReturnValue("fr-CH");
    const { buildSubmission } = await load();
    const body = buildSubmission(ANSWERS, "sub-1", STARTED);
    expect(JSON.stringify(body)).toBe(
      JSON.stringify({
        clientSubmissionId: "sub-1",
        funnelVersion: "desktop_v2",
        displayName: "Ada",
        age: 19,
        profile: "phd_student",
        university: "ETH Zürich",
        selfReportedDailyHours: 12,
        locale: "fr-CH",
        startedAt: "2026-12-16T09:30:05.042Z",
        clientProjection: { hoursPerYear: 4380, yearsLost: 40, reclaimDaysPerYear: 73 },
      }),
    );
  });

  it("leaves absent values out but always sends the university", async () => {
    vi.spyOn(navigator, "language", "get").mockReturnValue("");
    const { buildSubmission } = await load();
    const body = buildSubmission({ displayName: "   ", age: null, profile: null, university: null, selfReportedDailyHours: 6 }, "sub-2", null);
    expect(Object.keys(body)).toEqual(["clientSubmissionId", "funnelVersion", "university", "selfReportedDailyHours", "clientProjection"]);
    expect(body.university).toBeNull();
    expect(body.clientProjection).toEqual({ hoursPerYear: 2190, yearsLost: 20, reclaimDaysPerYear: 37 });
  });

  it.each([
    ["ok", { kind: "ok", record: null }, { ok: true }],
    ["an age refusal", { kind: "ageBelowMinimum", minAge: 16 }, { ok: false, reason: "age-below-minimum", minAge: 16 }],
    ["offline", { kind: "offline" }, { ok: false, reason: "offline" }],
    ["an error", { kind: "error", message: "not_authenticated", permanent: false }, { ok: false, reason: "error", message: "not_authenticated" }],
    ["an error without text", { kind: "error", message: "" }, { ok: false, reason: "error", message: "Something went wrong." }],
    ["no reply", null, { ok: false, reason: "error", message: "Something went wrong." }],
  ])("maps %s", async (_name, reply, expected) => {
    const { fake, submitOnboarding } = await load();
    fake!.reply("onboarding_submit", reply);
    expect(await submitOnboarding(ANSWERS, "sub-1", STARTED)).toEqual(expected);
    expect(fake!.callsOf("onboarding_submit")[0].body).toMatchObject({ clientSubmissionId: "sub-1", displayName: "Ada" });
  });

  it("turns a rejected command into an error, with a text of its own when it has none", async () => {
    const { fake, submitOnboarding } = await load();
    fake!.fail("onboarding_submit", "network error: timed out");
    expect(await submitOnboarding(ANSWERS, "s", null)).toEqual({ ok: false, reason: "error", message: "network error: timed out" });
    fake!.fail("onboarding_submit", "");
    expect(await submitOnboarding(ANSWERS, "s", null)).toEqual({ ok: false, reason: "error", message: "Something went wrong." });
  });

  it("answers offline outside the program without sending", async () => {
    const { submitOnboarding } = await load(null);
    expect(await submitOnboarding(ANSWERS, "s", null)).toEqual({ ok: false, reason: "offline" });
  });
});

describe("pushPendingOnboarding", () => {
  async function pending() {
    const m = await load();
    m.fake!.signIn({ email: "ada@example.com" });
    m.useAuth.setState({ user: { id: m.fake!.state.account!.userId, email: "ada@example.com" } });
    m.useOnboarding.getState().begin();
    m.useOnboarding.getState().patch(ANSWERS);
    m.useOnboarding.getState().markPending();
    return m;
  }

  it("sends waiting answers once and marks them sent", async () => {
    const m = await pending();
    await m.pushPendingOnboarding();
    expect(m.fake!.state.onboardingSubmissions).toHaveLength(1);
    expect(m.useOnboarding.getState()).toMatchObject({ submitted: true, pendingPush: false });
    await m.pushPendingOnboarding();
    expect(m.fake!.callsOf("onboarding_submit")).toHaveLength(1);
  });

  it.each([
    ["nobody is signed in", (m: Awaited<ReturnType<typeof pending>>) => m.useAuth.setState({ user: null })],
    ["nothing is pending", (m: Awaited<ReturnType<typeof pending>>) => m.useOnboarding.setState({ pendingPush: false })],
    ["it was sent already", (m: Awaited<ReturnType<typeof pending>>) => m.useOnboarding.setState({ submitted: true })],
    ["there is no id", (m: Awaited<ReturnType<typeof pending>>) => m.useOnboarding.setState({ submissionId: null })],
  ])("sends nothing when %s", async (_name, change) => {
    const m = await pending();
    change(m);
    await m.pushPendingOnboarding();
    expect(m.fake!.callsOf("onboarding_submit")).toHaveLength(0);
  });

  it("stays pending after a failure", async () => {
    const m = await pending();
    m.fake!.reply("onboarding_submit", { kind: "offline" });
    await m.pushPendingOnboarding();
    expect(m.useOnboarding.getState()).toMatchObject({ submitted: false, pendingPush: true });
  });

  it.each([
    ["another user signed in", (m: Awaited<ReturnType<typeof pending>>) => m.useAuth.setState({ user: { id: "someone-else", email: "b@example.com" } })],
    ["another onboarding began", (m: Awaited<ReturnType<typeof pending>>) => m.useOnboarding.setState({ submissionId: "another-id" })],
  ])("does not mark the answers sent when %s meanwhile", async (_name, change) => {
    const m = await pending();
    m.fake!.hold("onboarding_submit");
    const push = m.pushPendingOnboarding();
    await Promise.resolve();
    change(m);
    m.fake!.release("onboarding_submit");
    await push;
    expect(m.fake!.callsOf("onboarding_submit")).toHaveLength(1);
    expect(m.useOnboarding.getState().submitted).toBe(false);
  });
});
