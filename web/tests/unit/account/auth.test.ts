import { describe, expect, it } from "vitest";
import type { FakeNative } from "../../support/fakeNative";
import { insideProgram, outsideProgram } from "../page";

async function loadAuth(fake?: FakeNative) {
  const f = await insideProgram(fake);
  const auth = await import("../../../src/account/auth");
  const wipes: string[] = [];
  auth.setAccountSwitchHandler(() => {
    // The previous account is still the visible one while its data is wiped.
    wipes.push(auth.useAuth.getState().user?.id ?? "nobody");
  });
  return { fake: f, auth, wipes };
}

describe("account switch", () => {
  it.each([
    ["another account after a sign-out", "user-a", true],
    ["the same account again", "user-b", false],
    ["the first account ever on this page", null, false],
  ])("signing in with %s", async (_label, last, wiped) => {
    const { fake, auth, wipes } = await loadAuth();
    fake.addUser({ id: "user-b", email: "b@example.com", password: "pw" });
    if (last) localStorage.setItem("kelvane.lastUserId.v1", last);
    await auth.useAuth.getState().signIn("  b@example.com ", "pw");
    expect(wipes.length).toBe(wiped ? 1 : 0);
    expect(auth.useAuth.getState().user?.id).toBe("user-b");
    expect(localStorage.getItem("kelvane.lastUserId.v1")).toBe("user-b");
  });

  it("wipes the previous account's data before the new user shows, and never on sign-out", async () => {
    const { fake, auth, wipes } = await loadAuth();
    fake.addUser({ id: "user-a", email: "a@example.com", password: "pw" });
    fake.addUser({ id: "user-b", email: "b@example.com", password: "pw" });
    await auth.useAuth.getState().signIn("a@example.com", "pw");
    await auth.useAuth.getState().signOut();
    expect(auth.useAuth.getState().user).toBeNull();
    expect(localStorage.getItem("kelvane.lastUserId.v1")).toBe("user-a");
    expect(wipes).toEqual([]);
    await auth.useAuth.getState().signIn("b@example.com", "pw");
    expect(wipes).toEqual(["nobody"]);
  });

  it("holds an unverified address for verification without adopting the user", async () => {
    const { auth } = await loadAuth();
    const marks: string[] = [];
    auth.setUnverifiedMarks({ markUnverified: (id) => marks.push(`mark ${id}`), clearUnverified: () => marks.push("clear") });
    await auth.useAuth.getState().signUp(" new@example.com", "secret");
    const pending = auth.useAuth.getState().pendingVerify;
    expect(pending?.user.email).toBe("new@example.com");
    expect(auth.useAuth.getState().user).toBeNull();
    auth.useAuth.getState().confirmVerified();
    expect(auth.useAuth.getState().user?.email).toBe("new@example.com");
    expect(auth.useAuth.getState().pendingVerify).toBeNull();
    expect(marks).toEqual([`mark ${pending?.user.id}`, "clear"]);
  });

  it("passes sign-in failures to the caller", async () => {
    const { auth } = await loadAuth();
    await expect(auth.useAuth.getState().signIn("who@example.com", "x")).rejects.toBe("Invalid email or password");
  });
});

describe("signing out", () => {
  it("stays signed in when native code refuses because a study room's hard lock runs", async () => {
    const { fake, auth } = await loadAuth();
    fake.signIn({ id: "user-a", email: "a@example.com" });
    await auth.useAuth.getState().hydrate();
    fake.fail("auth_logout", "hard_lock_active");
    await expect(auth.useAuth.getState().signOut()).rejects.toBe("hard_lock_active");
    expect(auth.useAuth.getState().user?.id).toBe("user-a");
  });

  it("signs out the page whatever else goes wrong", async () => {
    const { fake, auth } = await loadAuth();
    fake.signIn({ id: "user-a", email: "a@example.com" });
    await auth.useAuth.getState().hydrate();
    fake.fail("auth_logout", "network error: offline");
    await auth.useAuth.getState().signOut();
    expect(auth.useAuth.getState().user).toBeNull();
  });

  it("follows the cloud's sign-out event through the registered handler", async () => {
    const { fake, auth } = await loadAuth();
    fake.signIn({ id: "user-a", email: "a@example.com" });
    await auth.useAuth.getState().hydrate();
    auth.onCloudSignedOut(() => auth.useAuth.getState().handleCloudSignedOut());
    auth.onEmailNotVerified(() => undefined);
    await expect.poll(() => fake.listenerCount("cloud-signed-out")).toBe(1);
    await expect.poll(() => fake.listenerCount("email-not-verified")).toBe(1);
    fake.emit("cloud-signed-out", "unauthorized");
    expect(auth.useAuth.getState().user).toBeNull();
    // Registering another handler replaces the first and does not listen twice.
    auth.onCloudSignedOut(() => undefined);
    expect(fake.listenerCount("cloud-signed-out")).toBe(1);
  });
});

describe("hydrate and the legacy token", () => {
  it("reads the signed-in account once", async () => {
    const { fake, auth } = await loadAuth();
    fake.signIn({ id: "user-a", email: "a@example.com" });
    await auth.useAuth.getState().hydrate();
    await auth.useAuth.getState().hydrate();
    expect(auth.useAuth.getState()).toMatchObject({ hasHydrated: true, user: { id: "user-a", email: "a@example.com" } });
    expect(fake.callsOf("auth_status")).toHaveLength(1);
  });

  const legacy = (state: object) => JSON.stringify({ state, version: 0 });

  it.each([
    ["no stored record", null, null, false, null],
    ["unreadable JSON", "{oops", null, false, "{oops"],
    ["no token", legacy({ lastUserId: "user-a" }), null, false, null],
    ["a token the service takes", legacy({ token: "token-user-a", lastUserId: "user-a" }), null, true, null],
    ["a token refused", legacy({ token: "token-bad" }), "unauthorized", false, null],
    ["a token while offline", legacy({ token: "token-user-a" }), "network error: offline", false, "kept"],
  ])("with %s", async (_label, stored, failure, adopted, left) => {
    const { fake, auth } = await loadAuth();
    fake.addUser({ id: "user-a", email: "a@example.com" });
    if (failure) fake.fail("auth_adopt_token", failure);
    if (stored !== null) localStorage.setItem("kelvane.auth.v1", stored);
    expect(await auth.adoptLegacyToken()).toBe(adopted);
    const remaining = localStorage.getItem("kelvane.auth.v1");
    expect(remaining).toBe(left === "kept" ? stored : left);
  });

  it("carries over the last user id only when none is stored", async () => {
    const { auth } = await loadAuth();
    localStorage.setItem("kelvane.auth.v1", JSON.stringify({ state: { lastUserId: "old" } }));
    await auth.adoptLegacyToken();
    expect(localStorage.getItem("kelvane.lastUserId.v1")).toBe("old");
    localStorage.setItem("kelvane.auth.v1", JSON.stringify({ state: { lastUserId: "older" } }));
    await auth.adoptLegacyToken();
    expect(localStorage.getItem("kelvane.lastUserId.v1")).toBe("old");
  });

  it.each([
    ["a signed-out answer", false, null, "answered", true],
    ["a signed-out answer not in yet", false, null, "held", false],
    ["a signed-out answer with an older page's token to adopt", false, JSON.stringify({ state: { token: "token-user-a" } }), "answered", false],
    ["a signed-in answer", true, null, "answered", false],
    ["a signed-out answer hydration already took", false, null, "hydrated", false],
  ] as const)("foresees a signed-out hydration from the early status only with %s", async (_label, signedIn, stored, stage, expected) => {
    const { fake, auth } = await loadAuth();
    if (signedIn) fake.signIn({ id: "user-a", email: "a@example.com" });
    if (stored !== null) localStorage.setItem("kelvane.auth.v1", stored);
    if (stage === "held") fake.hold("auth_status");
    const early = auth.readAuthStatusEarly();
    if (stage !== "held") await early;
    if (stage === "hydrated") await auth.useAuth.getState().hydrate();
    expect(auth.hydratesSignedOut()).toBe(expected);
  });

  it("adopts a legacy token while hydrating and then reads the account", async () => {
    const { fake, auth } = await loadAuth();
    fake.addUser({ id: "user-a", email: "a@example.com" });
    localStorage.setItem("kelvane.auth.v1", JSON.stringify({ state: { token: "token-user-a" } }));
    await auth.useAuth.getState().hydrate();
    expect(auth.useAuth.getState().user?.id).toBe("user-a");
    expect(fake.callsOf("auth_status")).toHaveLength(2);
  });

  it("is signed out outside the program, without touching storage", async () => {
    outsideProgram();
    const auth = await import("../../../src/account/auth");
    localStorage.setItem("kelvane.auth.v1", JSON.stringify({ state: { token: "t" } }));
    expect(await auth.readAuthStatus()).toEqual({ authenticated: false, userId: null, email: null });
    expect(await auth.adoptLegacyToken()).toBe(false);
    expect(localStorage.getItem("kelvane.auth.v1")).not.toBeNull();
  });
});
