import { act, fireEvent, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { beforeSignInState, openingState, signedInState } from "../../../src/app/gate";
import { FakeNative } from "../../support/fakeNative";
import { mountApp, settle } from "./app";

beforeEach(() => {
  window.location.hash = "";
});
afterEach(() => vi.useRealTimers());

const workspaceShown = () => screen.queryByRole("navigation", { name: "Sidebar" }) !== null;

describe("the gate's decision", () => {
  it.each([
    [{ submitted: false, pendingPush: false }, "onboarding"],
    [{ submitted: true, pendingPush: false }, "anon"],
    [{ submitted: false, pendingPush: true }, "anon"],
    // An age refusal whose account is deleted stays on its gate; one not deleted waits for a sign-in.
    [{ submitted: false, pendingPush: false, refusedMinAge: 16, refusedUserId: "u1", refusalDeleted: true }, "refused"],
    [{ submitted: false, pendingPush: false, refusedMinAge: 16, refusedUserId: "u1", refusalDeleted: false }, "anon"],
  ] as const)("before sign-in with %j → %s", (onboarding, expected) => {
    expect(beforeSignInState(onboarding)).toBe(expected);
  });

  it.each([
    [false, { submitted: false, pendingPush: false }, "loading"],
    [false, { submitted: true, pendingPush: false }, "loading"],
    [true, { submitted: false, pendingPush: false }, "onboarding"],
    [true, { submitted: true, pendingPush: false }, "anon"],
  ] as const)("opening with a signed-out read foreseen %s and %j → %s", (signedOut, onboarding, expected) => {
    expect(openingState(signedOut, onboarding)).toBe(expected);
  });

  it.each([
    ["u1", null, false, "authed"],
    ["u1", "u2", false, "authed"],
    ["u1", "u1", false, "verify"],
    // A running focus keeps the workspace (and its main loop) for an unverified account.
    ["u1", "u1", true, "authed"],
  ] as const)("signed in as %s, unverified mark %s, something blocking %s → %s", (id, mark, holds, expected) => {
    expect(signedInState(id, { unverifiedUserId: mark }, holds)).toBe(expected);
  });

  it.each([
    ["u1", "u1", "refused"],
    ["u1", null, "refused"],
    ["u2", "u1", "authed"],
  ] as const)("signed in as %s after an age refusal of %s → %s", (id, refused, expected) => {
    expect(signedInState(id, { unverifiedUserId: null, refusedMinAge: 16, refusedUserId: refused, refusalDeleted: false }, false)).toBe(expected);
  });
});

function signedInFake(opts: { verified?: boolean } = {}): FakeNative {
  const fake = new FakeNative();
  fake.signIn({ id: "user-a", email: "a@example.com", emailVerified: opts.verified ?? true });
  return fake;
}

describe("the root gate", () => {
  it.each([
    ["outside the program, a new installation → onboarding", null, false, "Hey, I’m Quorb."],
    ["outside the program, after onboarding → sign-in", null, true, "Welcome back"],
    ["inside, signed out, after onboarding → sign-in", "signed-out", true, "Welcome back"],
    ["inside, signed out, new installation → onboarding", "signed-out", false, "Hey, I’m Quorb."],
  ] as const)("%s", async (_name, program, submitted, heading) => {
    if (submitted) localStorage.setItem("kelvane.onboarding.v2", JSON.stringify({ state: { submitted: true }, version: 0 }));
    const m = await mountApp({ fake: program === null ? null : new FakeNative() });
    expect(await screen.findByRole("heading", { name: heading })).toBeTruthy();
    if (m.fake === null) expect(screen.queryByRole("alert")).toBeNull();
  });

  it("opens the workspace for a signed-in user, hydrating once under strict mode, and registers this Mac", async () => {
    const m = await mountApp({ fake: signedInFake() });
    await waitFor(() => expect(workspaceShown()).toBe(true));
    expect(m.fake!.callsOf("auth_status")).toHaveLength(1);
    await waitFor(() => expect(m.fake!.state.devicesRegistered).toBeGreaterThan(0));
    // The open-at-login default, once per installation.
    expect(m.fake!.callsOf("set_app_login_item")).toEqual([{ enabled: true }]);
  });

  it("shows verification first for an account marked unverified, then a fresh workspace", async () => {
    localStorage.setItem("kelvane.onboarding.v2", JSON.stringify({ state: { submitted: true, unverifiedUserId: "user-a" }, version: 0 }));
    const m = await mountApp({ fake: signedInFake({ verified: false }) });
    expect(await screen.findByRole("heading", { name: "Check your email" })).toBeTruthy();
    fireEvent.change(screen.getByLabelText("Digit 1 of 6"), { target: { value: "123456" } });
    await waitFor(() => expect(workspaceShown()).toBe(true));
    expect(m.fake!.callsOf("auth_verify_email")).toEqual([{ code: "123456" }]);
    expect(m.onboarding.useOnboarding.getState().unverifiedUserId).toBeNull();
  });

  it("after an age refusal left open by a restart: the refusal again, not the workspace; the account deleted, then sign-in refuses it", async () => {
    localStorage.setItem("kelvane.onboarding.v2", JSON.stringify({ state: { refusedMinAge: 16, refusedUserId: "user-a", refusalDeleted: false }, version: 0 }));
    const fake = signedInFake();
    // As the program: a deletion ends the session and tells the page.
    fake.on("account_delete", (_a, f) => {
      f.state.users = f.state.users.filter((u) => u.id !== "user-a");
      f.state.account = null;
      f.emit("cloud-signed-out", "account deleted by user");
      return null;
    });
    const m = await mountApp({ fake });
    expect(await screen.findByRole("heading", { name: "Kelvane is for 16 and over" })).toBeTruthy();
    await waitFor(() => expect(screen.getByRole("status").textContent).toContain("Nothing you entered has been kept."));
    expect(workspaceShown()).toBe(false);
    expect(fake.callsOf("account_delete")).toHaveLength(1);
    expect(fake.state.devicesRegistered).toBe(0);
    fireEvent.click(screen.getByRole("button", { name: "Sign out" }));
    expect(await screen.findByRole("heading", { name: "Welcome back" })).toBeTruthy();
    expect(m.onboarding.useOnboarding.getState().refusedMinAge).toBeNull();
    fireEvent.change(screen.getByLabelText("Email"), { target: { value: "a@example.com" } });
    fireEvent.change(screen.getByLabelText("Password"), { target: { value: "correct horse battery" } });
    fireEvent.click(screen.getByRole("button", { name: "Sign in" }));
    await settle(10);
    expect(workspaceShown()).toBe(false);
    expect(fake.state.account).toBeNull();
  });

  it("registers the device again on window focus and when the network returns", async () => {
    const m = await mountApp({ fake: signedInFake() });
    await waitFor(() => expect(workspaceShown()).toBe(true));
    const { REGISTRATION_CACHE_MS } = await import("../../../src/account/device");
    const before = m.fake!.callsOf("register_device_cmd").length;
    // Past the cache, so each trigger reaches the program.
    const now = Date.now();
    const clock = vi.spyOn(Date, "now").mockReturnValue(now + REGISTRATION_CACHE_MS + 1);
    act(() => void window.dispatchEvent(new Event("focus")));
    await waitFor(() => expect(m.fake!.callsOf("register_device_cmd").length).toBe(before + 1));
    clock.mockReturnValue(now + 2 * REGISTRATION_CACHE_MS + 2);
    act(() => void window.dispatchEvent(new Event("online")));
    await waitFor(() => expect(m.fake!.callsOf("register_device_cmd").length).toBe(before + 2));
  });

  describe("the sign-out handler", () => {
    it("refuses while something blocks: the banner shows, the user stays, nothing is called", async () => {
      const m = await mountApp({ fake: signedInFake() });
      await waitFor(() => expect(workspaceShown()).toBe(true));
      const projections = vi.fn();
      m.engine.focusEngine.holdsSignOut = () => true;
      m.engine.focusEngine.reconcileBlocking = projections;
      act(() => m.fake!.emit("cloud-signed-out", "unauthorized"));
      expect((await screen.findByTestId("signout-refusal")).textContent).toBe(
        "You can't sign out while a focus session is running — it ends on its own.",
      );
      expect(projections).toHaveBeenCalled();
      expect(workspaceShown()).toBe(true);
      expect(m.auth.useAuth.getState().user?.id).toBe("user-a");
      expect(m.fake!.callsOf("auth_logout")).toEqual([]);
    });

    it('on "expired" calls nothing and goes to sign-in', async () => {
      localStorage.setItem("kelvane.onboarding.v2", JSON.stringify({ state: { submitted: true }, version: 0 }));
      const m = await mountApp({ fake: signedInFake() });
      await waitFor(() => expect(workspaceShown()).toBe(true));
      const calls = m.fake!.calls.length;
      act(() => m.fake!.emit("cloud-signed-out", "unauthorized"));
      expect(await screen.findByRole("heading", { name: "Welcome back" })).toBeTruthy();
      expect(m.fake!.calls.slice(calls).map((c) => c.command)).not.toContain("auth_logout");
      expect(m.auth.useAuth.getState().user).toBeNull();
    });

    it('on "exit" from verification waits for the logout, and a hard-lock refusal keeps the user', async () => {
      localStorage.setItem("kelvane.onboarding.v2", JSON.stringify({ state: { submitted: true, unverifiedUserId: "user-a" }, version: 0 }));
      const fake = signedInFake({ verified: false });
      fake.hold("auth_logout");
      const m = await mountApp({ fake });
      fireEvent.click(await screen.findByRole("button", { name: "Use a different email address" }));
      await settle();
      // Still waiting for the logout.
      expect(screen.getByRole("heading", { name: "Check your email" })).toBeTruthy();
      fake.release("auth_logout");
      expect(await screen.findByRole("heading", { name: "Welcome back" })).toBeTruthy();
      expect(m.fake!.state.account).toBeNull();
    });

    it('a "hard_lock_active" refusal of the logout shows the refusal banner instead of signing out', async () => {
      const fake = signedInFake();
      fake.fail("auth_logout", "hard_lock_active");
      const m = await mountApp({ fake });
      await waitFor(() => expect(workspaceShown()).toBe(true));
      // The verification screen's exit is the gate's "exit" path; reach it through the unverified mark.
      m.onboarding.useOnboarding.getState().markUnverified("user-a");
      await screen.findByRole("heading", { name: "Check your email" });
      fireEvent.click(screen.getByRole("button", { name: "Use a different email address" }));
      await settle();
      expect(m.auth.useAuth.getState().user?.id).toBe("user-a");
      expect(screen.queryByRole("heading", { name: "Welcome back" })).toBeNull();
    });
  });

  describe('"email-not-verified"', () => {
    it("leaves the workspace for verification when nothing blocks", async () => {
      const m = await mountApp({ fake: signedInFake() });
      await waitFor(() => expect(workspaceShown()).toBe(true));
      act(() => m.fake!.emit("email-not-verified", null));
      expect(await screen.findByRole("heading", { name: "Check your email" })).toBeTruthy();
      expect(m.onboarding.useOnboarding.getState().unverifiedUserId).toBe("user-a");
    });

    it("keeps the workspace while something blocks, and verifies as soon as nothing does", async () => {
      const m = await mountApp({ fake: signedInFake() });
      await waitFor(() => expect(workspaceShown()).toBe(true));
      let holds = true;
      m.engine.focusEngine.holdsSignOut = () => holds;
      vi.useFakeTimers();
      act(() => m.fake!.emit("email-not-verified", null));
      await act(async () => {
        await vi.advanceTimersByTimeAsync(3_000);
      });
      expect(workspaceShown()).toBe(true);
      expect(m.onboarding.useOnboarding.getState().unverifiedUserId).toBe("user-a");
      holds = false;
      await act(async () => {
        await vi.advanceTimersByTimeAsync(1_000);
      });
      vi.useRealTimers();
      expect(await screen.findByRole("heading", { name: "Check your email" })).toBeTruthy();
    });
  });

  it("wipes the previous account's lists when another account signs in, and nothing when the same one returns", async () => {
    localStorage.setItem("kelvane.onboarding.v2", JSON.stringify({ state: { submitted: true }, version: 0 }));
    const fake = new FakeNative();
    fake.addUser({ id: "user-a", email: "a@example.com", password: "pw-a-12345" });
    fake.addUser({ id: "user-b", email: "b@example.com", password: "pw-b-12345" });
    localStorage.setItem("kelvane.lastUserId.v1", "user-a");
    const m = await mountApp({ fake });
    const lists = localStorage.getItem("kelvane.blocklists.v2");
    const signIn = async (email: string, password: string) => {
      fireEvent.change(await screen.findByLabelText("Email"), { target: { value: email } });
      fireEvent.change(screen.getByLabelText("Password"), { target: { value: password } });
      fireEvent.click(screen.getByRole("button", { name: "Sign in" }));
      await waitFor(() => expect(workspaceShown()).toBe(true));
    };
    await signIn("a@example.com", "pw-a-12345");
    expect(fake.state.releaseReasons).toEqual([]);
    expect(localStorage.getItem("kelvane.blocklists.v2")).toBe(lists);
    act(() => fake.emit("cloud-signed-out", "unauthorized"));
    await signIn("b@example.com", "pw-b-12345");
    expect(fake.state.releaseReasons).toEqual(["account-switch"]);
    expect(m.auth.useAuth.getState().user?.id).toBe("user-b");
  });

  it.each([
    ["appears after 400 ms: found by the third read", 400, "user-a", 3],
    ["never appears: four reads, then before sign-in", null, null, 4],
  ] as const)("the onboarding hand-off: a session that %s", async (_name, appearsAt, expected, reads) => {
    const fake = new FakeNative();
    await mountApp({ fake });
    const { findSessionAfterOnboarding } = await import("../../../src/app/gate");
    vi.useFakeTimers();
    const start = Date.now();
    fake.on("auth_status", () => {
      const signedIn = appearsAt !== null && Date.now() - start >= appearsAt;
      return { authenticated: signedIn, user_id: signedIn ? "user-a" : null, email: signedIn ? "a@example.com" : null };
    });
    const before = fake.callsOf("auth_status").length;
    let found: string | null | undefined;
    void findSessionAfterOnboarding(() => true).then((id) => (found = id));
    await vi.advanceTimersByTimeAsync(2_000);
    expect(found).toBe(expected);
    expect(fake.callsOf("auth_status").length - before).toBe(reads);
  });
});
