// The settings dialog on the fake program: what each tab reads at opening and what its controls do.
import { act, fireEvent, renderHook, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { FakeNative } from "../../support/fakeNative";
import { mountApp, settle } from "../app/app";
import { insideProgram, outsideProgram } from "../page";

function signedIn(setup?: (f: FakeNative) => void): FakeNative {
  const fake = new FakeNative();
  fake.signIn({ id: "user-a", email: "ana@example.com" });
  setup?.(fake);
  return fake;
}

async function settings(fake = signedIn(), tab?: string) {
  const m = await mountApp({ fake });
  await settle(20);
  fireEvent.click(screen.getByRole("button", { name: "Settings" }));
  await settle(10);
  const dialog = screen.getByRole("dialog", { name: "Settings" });
  if (tab) {
    fireEvent.click(within(dialog).getByRole("tab", { name: tab }));
    await settle(10);
  }
  return { m, dialog };
}

const switchOf = (dialog: HTMLElement, name: string) => within(dialog).getByRole("switch", { name }) as HTMLButtonElement;

beforeEach(() => {
  window.location.hash = "";
});

describe("the update chip", () => {
  const status = (stage: string, extra: Record<string, unknown> = {}) => ({ current: "1.0.0", stage, available: null, error: null, blockedBySession: false, ...extra });
  it.each([
    ["checking by the button", status("idle"), true, "set.checking", null],
    ["checking stage", status("checking"), false, "set.checking", null],
    ["downloading", status("downloading", { available: "1.1.0" }), false, "set.updating", { key: "set.updateready", v: "1.1.0" }],
    ["installing", status("installing"), false, "set.updating", null],
    ["available, held by a session", status("available", { available: "1.1.0", blockedBySession: true }), false, "set.updateavail", { key: "set.updatewait", v: "1.1.0" }],
    ["available", status("available", { available: "1.1.0" }), false, "set.updateavail", { key: "set.updateready", v: "1.1.0" }],
    ["error with its text", status("error", { available: "1.1.0", error: "signature mismatch" }), false, "set.checkfailed", { text: "signature mismatch" }],
    ["error without text", status("error"), false, "set.checkfailed", null],
    ["idle", status("idle"), false, "set.uptodate", null],
    ["not read yet", null, false, "set.uptodate", null],
  ])("%s", async (_name, s, checking, chip, note) => {
    outsideProgram();
    const { updateChip, updateNote } = await import("../../../src/screens/settings/updates");
    expect(updateChip(s as never, checking).key).toBe(chip);
    expect(updateNote(s as never)).toEqual(note);
  });

  it("the version card reads the status, follows its events and shows a check's reply", async () => {
    const fake = signedIn((f) => (f.knobs.updateStatus = { current: "0.2.16", stage: "idle", available: null, error: null, blockedBySession: false }));
    const { dialog } = await settings(fake);
    within(dialog).getByText("Version 0.2.16");
    within(dialog).getByText("Up to date");
    within(dialog).getByText("kelvane 0.2.16");
    act(() => fake.emit("update-event", { current: "0.2.16", stage: "available", available: "0.3.0", error: null, blockedBySession: true }));
    within(dialog).getByText("Update available");
    within(dialog).getByText("v0.3.0 installs once your focus session ends.");
    fake.knobs.updateStatus = { current: "0.2.16", stage: "error", available: null, error: "offline", blockedBySession: false };
    fake.hold("check_for_updates");
    fireEvent.click(within(dialog).getByRole("button", { name: "Check for updates" }));
    await settle();
    expect((within(dialog).getByRole("button", { name: "Checking…" }) as HTMLButtonElement).disabled).toBe(true);
    fake.release("check_for_updates");
    await settle(10);
    within(dialog).getByText("Check failed");
    within(dialog).getByText("offline");
  });

  it("an update event that arrives while another tab is shown is there when General comes back", async () => {
    const fake = signedIn((f) => (f.knobs.updateStatus = { current: "0.2.16", stage: "idle", available: null, error: null, blockedBySession: false }));
    const { dialog } = await settings(fake);
    within(dialog).getByText("Up to date");
    fireEvent.click(within(dialog).getByRole("tab", { name: "Notifications" }));
    act(() => fake.emit("update-event", { current: "0.2.16", stage: "available", available: "0.3.0", error: null, blockedBySession: false }));
    fireEvent.click(within(dialog).getByRole("tab", { name: "General" }));
    await settle();
    within(dialog).getByText("Update available");
    within(dialog).getByText("v0.3.0 will install automatically.");
  });
});

describe("the general tab", () => {
  it("open at login waits for its state, then toggles through the program; a refusal leaves it", async () => {
    // Not the first start: the program's own default for open at login is already set.
    localStorage.setItem("kelvane.loginItemDefaulted.v1", "1");
    const fake = signedIn((f) => f.hold("app_login_item_status"));
    const { dialog } = await settings(fake);
    expect(switchOf(dialog, "Open at login").disabled).toBe(true);
    fake.release("app_login_item_status");
    await settle(10);
    expect(switchOf(dialog, "Open at login").getAttribute("aria-checked")).toBe("false");
    fireEvent.click(switchOf(dialog, "Open at login"));
    await settle(10);
    expect(fake.callsOf("set_app_login_item")).toEqual([{ enabled: true }]);
    expect(switchOf(dialog, "Open at login").getAttribute("aria-checked")).toBe("true");
    fake.fail("set_app_login_item", "login item refused");
    fireEvent.click(switchOf(dialog, "Open at login"));
    await settle(10);
    expect(switchOf(dialog, "Open at login").getAttribute("aria-checked")).toBe("true");
  });

  it("the theme is stored and applied; the language turns the settings and the sidebar at once", async () => {
    const { dialog } = await settings();
    fireEvent.click(within(dialog).getByRole("button", { name: "Dark" }));
    expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
    expect(localStorage.getItem("kelvane.theme.v1")).toBe("dark");
    fireEvent.click(within(dialog).getByRole("button", { name: "English" }));
    fireEvent.click(within(dialog).getByRole("menuitemradio", { name: "Français" }));
    await settle();
    expect(within(dialog).queryByRole("menu")).toBeNull();
    within(dialog).getByRole("tab", { name: "Général" });
    within(dialog).getByText("Langue");
    screen.getByRole("link", { name: "Accueil" });
    expect(localStorage.getItem("kelvane.lang.v1")).toBe("fr");
  });
});

describe("the notifications tab", () => {
  it("a stored record lacking a key shows that key's default; a change is stored", async () => {
    localStorage.setItem("kl.notif.prefs", JSON.stringify({ state: { prefs: { nStart: false, nHalf: true, nLast5: true, nDone: true } }, version: 0 }));
    const { dialog } = await settings(signedIn(), "Notifications");
    const checked = (name: string) => switchOf(dialog, name).getAttribute("aria-checked");
    expect([checked("Session started"), checked("Halfway nudge"), checked("Weekly focus report")]).toEqual(["false", "true", "true"]);
    fireEvent.click(switchOf(dialog, "Weekly focus report"));
    expect(JSON.parse(localStorage.getItem("kl.notif.prefs")!).state.prefs).toEqual({ nStart: false, nHalf: true, nLast5: true, nDone: true, nWeekly: false });
  });

  it("Allow asks once; a failed request counts as turned off", async () => {
    const fake = signedIn((f) => f.fail("request_notification_permission", "notification centre unavailable"));
    const { dialog } = await settings(fake, "Notifications");
    within(dialog).getByText("Not asked yet");
    fireEvent.click(within(dialog).getByRole("button", { name: "Allow" }));
    await settle(10);
    within(dialog).getByText("Turned off");
    within(dialog).getByRole("button", { name: "Open Settings" });
  });

  it("a granted permission sends a test in the user's language; the state is read again on focus", async () => {
    const fake = signedIn((f) => (f.knobs.notificationStatus = "granted"));
    const { dialog } = await settings(fake, "Notifications");
    fireEvent.click(within(dialog).getByRole("button", { name: "Send a test" }));
    await settle();
    expect(fake.state.notifications).toEqual([{ title: "Kelvane", body: "Notifications are working. This is what an invite will look like." }]);
    within(dialog).getByRole("button", { name: "Send again" });
    within(dialog).getByText("Test sent — check the top-right of your screen.");
    fake.knobs.notificationStatus = "denied";
    act(() => void window.dispatchEvent(new Event("focus")));
    await settle();
    within(dialog).getByText("Turned off");
  });

  it("a test that could not be posted says so with the reason, never that it was sent", async () => {
    const fake = signedIn((f) => {
      f.knobs.notificationStatus = "granted";
      f.fail("notify", "the notification daemon did not answer");
    });
    const { dialog } = await settings(fake, "Notifications");
    fireEvent.click(within(dialog).getByRole("button", { name: "Send a test" }));
    await settle();
    expect(within(dialog).getByRole("alert").textContent).toBe("The test notification could not be shown: the notification daemon did not answer");
    expect(within(dialog).queryByText("Test sent — check the top-right of your screen.")).toBeNull();
  });

  it("the study room's alert switch: no switch before a confirmed value; a failure offers to check again", async () => {
    const fake = signedIn((f) => f.fail("friend_focus_notification_preference", "network error: offline"));
    const { dialog } = await settings(fake, "Notifications");
    await settle(10);
    expect(within(dialog).queryByRole("switch", { name: "Study Room notifications" })).toBeNull();
    const alert = within(dialog).getByRole("alert");
    expect(alert.textContent).toContain("The preference could not be saved or checked.");
    fake.restore("friend_focus_notification_preference");
    fireEvent.click(within(alert).getByRole("button", { name: "Check again" }));
    await settle(10);
    expect(switchOf(dialog, "Study Room notifications").getAttribute("aria-checked")).toBe("true");
    fireEvent.click(switchOf(dialog, "Study Room notifications"));
    await settle(10);
    expect(fake.state.roomNotifications).toBe(false);
    expect(switchOf(dialog, "Study Room notifications").getAttribute("aria-checked")).toBe("false");
  });
});

describe("the account tab", () => {
  it("shows the address, its initial and this Mac's id; each opening starts on General", async () => {
    const { dialog } = await settings(signedIn(), "Account");
    within(dialog).getByText("ana@example.com");
    within(dialog).getByText("A");
    within(dialog).getByText("mac-6f1c2b7e-0d5a-4c1e-9a53-2b8f4d7c9e10");
    fireEvent.click(within(dialog).getByRole("button", { name: "Close settings" }));
    fireEvent.click(screen.getByRole("button", { name: "Settings" }));
    await settle();
    expect(within(screen.getByRole("dialog", { name: "Settings" })).getByRole("tab", { selected: true }).textContent).toBe("General");
  });

  it("the sign-out flow keeps the note when this Mac could not leave the account", async () => {
    const fake = await insideProgram(signedIn((f) => f.fail("unpair_device", "network error: offline")));
    const { useAuth } = await import("../../../src/account/auth");
    await useAuth.getState().hydrate();
    const { useSignOutFlow } = await import("../../../src/ui/account/SignOutDialog");
    const { result } = renderHook(() => useSignOutFlow(false));
    act(() => result.current.show());
    await act(() => result.current.confirm());
    expect(result.current.note).toBe("signout.unpair_failed");
    expect(result.current.open).toBe(false);
    expect(useAuth.getState().user).toBeNull();
    expect(fake.callsOf("auth_logout")).toHaveLength(1);
  });

  it("confirming while something blocks only closes the dialog", async () => {
    const fake = await insideProgram(signedIn());
    const { useAuth } = await import("../../../src/account/auth");
    await useAuth.getState().hydrate();
    const { useSignOutFlow } = await import("../../../src/ui/account/SignOutDialog");
    const { result } = renderHook(() => useSignOutFlow(true));
    act(() => result.current.show());
    await act(() => result.current.confirm());
    expect(result.current.open).toBe(false);
    expect(fake.calls.filter((c) => c.command === "unpair_device" || c.command === "auth_logout")).toEqual([]);
    expect(useAuth.getState().user?.id).toBe("user-a");
  });
});
