import { act, fireEvent, render, screen } from "@testing-library/react";
import { createElement } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeNative } from "../../support/fakeNative";
import { insideProgram } from "../page";

function reducedMotion(): void {
  window.matchMedia = ((query: string) => ({
    matches: query.includes("reduce"),
    media: query,
    addEventListener: () => undefined,
    removeEventListener: () => undefined,
  })) as unknown as typeof window.matchMedia;
}

async function flush(ms = 0): Promise<void> {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

const FADE = 120;

async function mountFlow(fake = new FakeNative()) {
  await insideProgram(fake);
  const { OnboardingFlow } = await import("../../../src/screens/onboarding/OnboardingFlow");
  const { useOnboarding } = await import("../../../src/stores/onboarding");
  const auth = await import("../../../src/account/auth");
  const wipe = await import("../../../src/account/wipe");
  const funnel = await import("../../../src/stores/funnel");
  const onDone = vi.fn();
  const onExit = vi.fn();
  const view = render(createElement(OnboardingFlow, { onDone, onExit }));
  await flush();
  const step = () => document.querySelector("[data-screen=onboarding]")?.getAttribute("data-step");
  return { fake, useOnboarding, auth, wipe, funnel, onDone, onExit, view, step };
}

type Flow = Awaited<ReturnType<typeof mountFlow>>;

const click = async (name: string, ms = FADE) => {
  fireEvent.click(screen.getByRole("button", { name }));
  await flush(ms);
};

// From intro to the account step with profile "working".
async function toAccount(f: Flow): Promise<void> {
  await click("Click to continue");
  fireEvent.change(screen.getByPlaceholderText("Your name"), { target: { value: " Ada " } });
  await click("Continue");
  fireEvent.keyDown(window, { key: "2" });
  fireEvent.keyDown(window, { key: "0" });
  fireEvent.keyDown(window, { key: "Enter" });
  await flush(FADE);
  fireEvent.click(screen.getByRole("button", { name: "Working" }));
  await flush(430 + FADE);
  expect(f.step()).toBe("screentime");
  fireEvent.keyDown(window, { key: "ArrowUp" });
  await click("Continue");
  expect(f.step()).toBe("shock");
  await flush(5_200 + FADE);
  await click("Lock in my time");
  expect(f.step()).toBe("analysis");
  await flush(2_600 + FADE);
  await click("Let’s lock in");
  await click("I’m in", 340 + FADE);
  expect(f.step()).toBe("account");
}

async function signUp(email = "ada@example.com", password = "long enough"): Promise<void> {
  fireEvent.change(screen.getByLabelText("Email"), { target: { value: email } });
  fireEvent.change(screen.getByLabelText("Password"), { target: { value: password } });
  fireEvent.click(screen.getByRole("button", { name: "Create my account" }));
  await flush(FADE);
}

describe("the onboarding flow", { timeout: 120_000 }, () => {
  beforeEach(() => {
    vi.useFakeTimers();
    reducedMotion();
  });
  afterEach(() => {
    vi.useRealTimers();
    delete (window as { matchMedia?: unknown }).matchMedia;
  });

  it("walks the steps, records each change with the flow's length and submits when the account step is left", async () => {
    const fake = new FakeNative();
    fake.on("auth_register", (a, fk) => {
      const user = fk.signIn({ email: String(a.email), emailVerified: true });
      return { id: user.id, email: user.email, emailVerified: true };
    });
    const f = await mountFlow(fake);
    expect(f.useOnboarding.getState().submissionId).toMatch(/-/);
    await toAccount(f);
    expect(f.useOnboarding.getState().answers).toEqual({ displayName: "Ada", age: 20, profile: "working", university: null, selfReportedDailyHours: 7 });
    await signUp();
    expect(f.step()).toBe("permissions");
    expect(fake.state.onboardingSubmissions).toEqual([expect.objectContaining({ clientSubmissionId: f.useOnboarding.getState().submissionId, age: 20 })]);
    expect(f.useOnboarding.getState()).toMatchObject({ submitted: true, pendingPush: false });
    // The permission step: notifications asked, the helper already running, then the browsers.
    await click("Allow notifications");
    await click("Continue");
    await click("Finish setup", 400);
    expect(f.onDone).toHaveBeenCalledTimes(1);
    const tracks = fake.state.funnelTracks as Array<{ seq: number; screenTotal: number; completedAt: string | null; steps: Array<{ step: string }> }>;
    const last = tracks[tracks.length - 1];
    expect(last.seq).toBe(12);
    expect(last.screenTotal).toBe(12);
    expect(last.completedAt).not.toBeNull();
    expect(last.steps.map((s) => s.step)).toEqual(["intro", "name", "age", "profile", "screentime", "shock", "calc", "analysis", "plan", "commit", "account", "permissions"]);
  });

  it("ignores advances while a transition runs", async () => {
    const f = await mountFlow();
    fireEvent.click(screen.getByRole("button", { name: "Click to continue" }));
    fireEvent.keyDown(window, { key: "Enter" });
    await flush(FADE);
    expect(f.step()).toBe("name");
    fireEvent.change(screen.getByPlaceholderText("Your name"), { target: { value: "Ada" } });
    fireEvent.click(screen.getByRole("button", { name: "Continue" }));
    // The age step is entering: no key reaches it yet.
    fireEvent.keyDown(window, { key: "1" });
    await flush(FADE);
    expect(f.step()).toBe("age");
    expect(screen.getByRole("status").textContent).toBe("Type your age");
    expect(f.funnel.currentFunnelRun()!.seq).toBe(2);
  });

  it("keeps the answers and the submission id across a new account's wipe, through verification", async () => {
    const fake = new FakeNative();
    localStorage.setItem("kelvane.lastUserId.v1", "someone-before");
    const f = await mountFlow(fake);
    f.auth.setAccountSwitchHandler(f.wipe.wipeAccountData);
    await toAccount(f);
    const id = f.useOnboarding.getState().submissionId;
    await signUp();
    // The address is not verified yet: the code form takes the step's place.
    expect(screen.getByRole("heading", { name: "Check your email" })).toBeTruthy();
    const box = screen.getByLabelText("Digit 1 of 6");
    fireEvent.paste(box, { clipboardData: { getData: () => "123456" } });
    await flush(FADE);
    expect(f.step()).toBe("permissions");
    expect(f.useOnboarding.getState()).toMatchObject({ submissionId: id, answers: { displayName: "Ada", age: 20 } });
    expect(fake.state.onboardingSubmissions).toEqual([expect.objectContaining({ clientSubmissionId: id, displayName: "Ada" })]);
  });

  it.each([
    ["offline", { kind: "offline" }],
    ["an error", { kind: "error", message: "boom", permanent: false }],
  ])("leaves the answers pending when the submission comes back %s", async (_name, reply) => {
    const fake = new FakeNative();
    fake.reply("onboarding_submit", reply);
    fake.on("auth_register", (a, fk) => {
      const user = fk.signIn({ email: String(a.email) });
      return { id: user.id, email: user.email, emailVerified: true };
    });
    const f = await mountFlow(fake);
    await toAccount(f);
    await signUp();
    expect(f.step()).toBe("permissions");
    expect(f.useOnboarding.getState()).toMatchObject({ pendingPush: true, submitted: false });
  });

  it("ends on the age gate when the service refuses the age: the new account deleted, then signed out", async () => {
    const fake = new FakeNative();
    fake.reply("onboarding_submit", { kind: "ageBelowMinimum", minAge: 16 });
    fake.on("auth_register", (a, fk) => {
      const user = fk.signIn({ email: String(a.email) });
      return { id: user.id, email: user.email, emailVerified: true };
    });
    const f = await mountFlow(fake);
    await toAccount(f);
    await signUp();
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Kelvane is for 16 and over");
    expect(screen.getByText(/come back when you’re 16\./).textContent).not.toContain("{n}");
    const userId = f.auth.useAuth.getState().user?.id;
    expect(f.useOnboarding.getState()).toMatchObject({
      submissionId: null,
      pendingPush: false,
      answers: { displayName: "" },
      refusedMinAge: 16,
      refusedUserId: userId,
      refusalDeleted: true,
    });
    expect(fake.callsOf("account_delete")).toHaveLength(1);
    expect(fake.state.users.some((u) => u.id === userId)).toBe(false);
    await click("Sign out", 0);
    const order = fake.calls.map((c) => c.command).filter((c) => c === "account_delete" || c === "auth_logout");
    expect(order).toEqual(["account_delete", "auth_logout"]);
    expect(f.onExit).toHaveBeenCalledWith();
    expect(f.useOnboarding.getState().refusedMinAge).toBeNull();
  });

  it("says in words when the refused account could not be deleted, keeps no false sentence and tries again", async () => {
    const fake = new FakeNative();
    fake.reply("onboarding_submit", { kind: "ageBelowMinimum", minAge: 16 });
    fake.on("auth_register", (a, fk) => {
      const user = fk.signIn({ email: String(a.email) });
      return { id: user.id, email: user.email, emailVerified: true };
    });
    fake.fail("account_delete", "network error: connection refused");
    const f = await mountFlow(fake);
    await toAccount(f);
    await signUp();
    expect(screen.getByRole("status").textContent).toBe("The account you just made could not be deleted, so it still exists. Try again.");
    expect(screen.getByRole("alert").textContent).toContain("Couldn't reach Kelvane.");
    expect(screen.queryByText(/Nothing you entered has been kept/)).toBeNull();
    expect(f.useOnboarding.getState()).toMatchObject({ refusedMinAge: 16, refusalDeleted: false });
    fake.restore("account_delete");
    await click("Try again", 0);
    expect(screen.getByRole("status").textContent).toContain("Nothing you entered has been kept.");
    expect(fake.callsOf("account_delete")).toHaveLength(2);
    expect(f.useOnboarding.getState().refusalDeleted).toBe(true);
  });
});

describe("the account step", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    reducedMotion();
  });
  afterEach(() => {
    vi.useRealTimers();
    delete (window as { matchMedia?: unknown }).matchMedia;
  });

  async function mountStep(fake = new FakeNative()) {
    await insideProgram(fake);
    const { AccountStep } = await import("../../../src/screens/onboarding/AccountStep");
    const onAdvance = vi.fn();
    const onExit = vi.fn();
    render(createElement(AccountStep, { active: true, onAdvance, onExit }));
    return { fake, onAdvance, onExit };
  }
  const submit = async (email: string, password: string) => {
    fireEvent.change(screen.getByLabelText("Email"), { target: { value: email } });
    fireEvent.change(screen.getByLabelText("Password"), { target: { value: password } });
    fireEvent.keyDown(screen.getByLabelText("Password"), { key: "Enter" });
    await flush();
  };
  const alert = () => screen.queryByRole("alert")?.textContent ?? null;

  it.each([
    ["no at sign", "ada.example.com", "long enough", "Enter a valid email address."],
    ["a space", "ada @example.com", "long enough", "Enter a valid email address."],
    ["no dot after the at sign", "ada@example", "long enough", "Enter a valid email address."],
    ["a short password", "ada@example.com", "1234567", "Password must be at least 8 characters."],
    ["spaces are not trimmed off the password", " ada@example.com ", "       ", "Password must be at least 8 characters."],
  ])("refuses %s without asking the service", async (_name, email, password, text) => {
    const { fake, onAdvance } = await mountStep();
    await submit(email, password);
    expect(alert()).toBe(text);
    expect(fake.callsOf("auth_register")).toHaveLength(0);
    expect(onAdvance).not.toHaveBeenCalled();
  });

  it("an address already taken (any case) offers to log in with it instead", async () => {
    const fake = new FakeNative();
    fake.fail("auth_register", "An account with this email ALREADY EXISTS.");
    const { onExit } = await mountStep(fake);
    await submit("  ada@example.com ", "long enough");
    expect(fake.callsOf("auth_register")).toEqual([{ email: "ada@example.com", password: "long enough" }]);
    expect(alert()).toBe("That email already has an account.");
    fireEvent.click(screen.getByRole("button", { name: "Log in instead" }));
    expect(onExit).toHaveBeenCalledWith("ada@example.com");
  });

  it.each([
    ["the network", "network error: connection refused", "Couldn't reach Kelvane. Try again."],
    ["the service", "Password too weak", "Password too weak"],
    ["nothing said", "", "Something went wrong. Please try again."],
  ])("shows what %s says, and typing clears it", async (_name, error, text) => {
    const fake = new FakeNative();
    fake.fail("auth_register", error);
    await mountStep(fake);
    await submit("ada@example.com", "long enough");
    expect(alert()).toBe(text);
    expect((screen.getByRole("button", { name: "Create my account" }) as HTMLButtonElement).disabled).toBe(false);
    fireEvent.change(screen.getByLabelText("Email"), { target: { value: "ada@example.org" } });
    expect(alert()).toBeNull();
  });
});
