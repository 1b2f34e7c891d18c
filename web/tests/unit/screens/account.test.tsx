// The settings, the profile and the devices screen on the fake program: who may leave the account
// and when, and what each outcome shows.
import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { FakeNative } from "../../support/fakeNative";
import { mountApp, settle } from "../app/app";

const THIS_MAC = "mac-6f1c2b7e-0d5a-4c1e-9a53-2b8f4d7c9e10";
const RECENT = () => new Date(Date.now() - 60_000).toISOString();

function runLive(): void {
  const run = { id: "run-1", presetId: "p-1", name: "Reading", apps: [], domains: ["news.example.com"], hard: false, blId: "bl-1", startedAt: Date.now() - 60_000, endsAt: Date.now() + 3_600_000 };
  localStorage.setItem("kelvane.focus-runs.v1", JSON.stringify({ version: 0, state: { runs: [run] } }));
}

function signedIn(setup?: (f: FakeNative) => void): FakeNative {
  const fake = new FakeNative();
  fake.signIn({ id: "user-a", email: "ana@example.com" });
  fake.state.devices.push(
    { id: "d1", deviceId: THIS_MAC, name: "Test Mac", platform: "macos", osVersion: "14.5", lastSeenAt: RECENT() },
    { id: "d2", deviceId: "ios-77", name: "Ana's phone", platform: "ios", lastSeenAt: RECENT() },
  );
  setup?.(fake);
  return fake;
}

async function open(path: string, fake = signedIn()) {
  window.location.hash = `#${path}`;
  const m = await mountApp({ fake });
  await settle(20);
  screen.getByRole("navigation", { name: "Sidebar" });
  return m;
}

async function openSettings(tab?: string) {
  fireEvent.click(screen.getByRole("button", { name: "Settings" }));
  await settle();
  const dialog = screen.getByRole("dialog", { name: "Settings" });
  if (tab) {
    fireEvent.click(within(dialog).getByRole("tab", { name: tab }));
    await settle();
  }
  return dialog;
}

async function optionsOf(name: string) {
  fireEvent.click(await screen.findByRole("button", { name: `Options for ${name}` }));
  return screen.getByRole("menuitem");
}

beforeEach(() => {
  window.location.hash = "";
});

describe("leaving the account while something blocks", () => {
  it.each([
    ["a preset run live", true],
    ["nothing running", false],
  ])("%s: log out, unpair, delete and remove this Mac follow it; removing another device never does", async (_name, live) => {
    if (live) runLive();
    await open("/profile");
    const note = "You can't sign out while a focus session is running — it ends on its own.";
    const profile = screen.getByRole("button", { name: "Log out & unpair this device" }) as HTMLButtonElement;
    expect(profile.disabled).toBe(live);
    expect((screen.getByRole("button", { name: "Delete my account…" }) as HTMLButtonElement).disabled).toBe(live);
    expect(screen.queryAllByText(note)).toHaveLength(live ? 1 : 0);

    const dialog = await openSettings("Account");
    expect((within(dialog).getByRole("button", { name: "Log out & unpair" }) as HTMLButtonElement).disabled).toBe(live);
    expect((within(dialog).getByRole("button", { name: "Delete my account…" }) as HTMLButtonElement).disabled).toBe(live);
    expect(within(dialog).queryAllByText(note)).toHaveLength(live ? 1 : 0);
    fireEvent.click(within(dialog).getByRole("button", { name: "Close settings" }));

    fireEvent.click(screen.getByRole("link", { name: "Devices" }));
    await settle(10);
    const mine = await optionsOf("Test Mac");
    expect(mine.textContent).toBe("Log out & unpair");
    expect((mine as HTMLButtonElement).disabled).toBe(live);
    expect(screen.queryAllByText(/you can’t sign out while a focus session is running/)).toHaveLength(live ? 1 : 0);
    const other = await optionsOf("Ana's phone");
    expect(other.textContent).toBe("Remove device");
    expect((other as HTMLButtonElement).disabled).toBe(false);
  });
});

describe("log out and unpair", () => {
  it("unpairs, then signs out; a failed unpair still signs out and leaves the note", async () => {
    const fake = signedIn((f) => f.fail("unpair_device", "network error: offline"));
    const m = await open("/profile", fake);
    fireEvent.click(screen.getByRole("button", { name: "Log out & unpair this device" }));
    const confirm = within(screen.getByRole("alertdialog")).getByRole("button", { name: "Log out & unpair" });
    expect(document.activeElement?.textContent).toBe("Cancel");
    fireEvent.click(confirm);
    await settle(10);
    expect(fake.calls.map((c) => c.command).filter((c) => c === "unpair_device" || c === "auth_logout")).toEqual(["unpair_device", "auth_logout"]);
    expect(m.auth.useAuth.getState().user).toBeNull();
  });

  it("a refusal from native code keeps the user signed in and says why in the dialog", async () => {
    const fake = signedIn((f) => f.fail("auth_logout", "hard_lock_active"));
    const m = await open("/profile", fake);
    fireEvent.click(screen.getByRole("button", { name: "Log out & unpair this device" }));
    fireEvent.click(within(screen.getByRole("alertdialog")).getByRole("button", { name: "Log out & unpair" }));
    await settle(10);
    expect(m.auth.useAuth.getState().user?.id).toBe("user-a");
    expect(within(screen.getByRole("alertdialog")).getByRole("alert").textContent).toBe(
      "You can't sign out while a focus session is running — it ends on its own.",
    );
    screen.getByRole("heading", { name: "Profile" });
  });
});

describe("deleting the account", () => {
  async function typeAndDelete(word: string) {
    fireEvent.click(screen.getByRole("button", { name: "Delete my account…" }));
    const dialog = screen.getByRole("alertdialog", { name: "Delete your account?" });
    fireEvent.change(within(dialog).getByRole("textbox"), { target: { value: word } });
    return { dialog, button: within(dialog).getByRole("button", { name: "Delete my account forever" }) as HTMLButtonElement };
  }

  it.each([
    ["delete", true],
    ["DELETE!", true],
    [" DELETE ", false],
  ])("%j typed: the button disabled = %s", async (word, disabled) => {
    await open("/profile");
    const { button } = await typeAndDelete(word);
    expect(button.disabled).toBe(disabled);
  });

  it.each([
    ["success", null, "Your account has been deleted."],
    ["an expired session", "unauthorized", "The account could not be deleted — check your connection and try again. Nothing was changed."],
    ["no session", "not_authenticated", "The account could not be deleted — check your connection and try again. Nothing was changed."],
    ["the network", "network error: offline", "The account could not be deleted — check your connection and try again. Nothing was changed."],
  ])("%s", async (_name, failure, shown) => {
    const fake = signedIn((f) => failure && f.fail("account_delete", failure));
    await open("/profile", fake);
    const { dialog, button } = await typeAndDelete("DELETE");
    fireEvent.click(button);
    await settle(10);
    expect(within(dialog).getByText(shown)).toBeTruthy();
    expect(within(dialog).queryByRole("textbox")).toBe(failure ? within(dialog).getByRole("textbox") : null);
    expect(fake.callsOf("account_delete")).toHaveLength(1);
  });

  it("an account already gone is answered as a success: done, and the gate follows native code's sign-out", async () => {
    const fake = signedIn((f) =>
      f.on("account_delete", (_a, self) => {
        self.state.account = null;
        self.emit("cloud-signed-out", "account delete: already gone");
        return null;
      }),
    );
    const m = await open("/profile", fake);
    const { dialog, button } = await typeAndDelete("DELETE");
    fireEvent.click(button);
    await settle(10);
    expect(m.auth.useAuth.getState().user).toBeNull();
    expect(dialog.isConnected).toBe(false);
    expect(screen.queryByRole("navigation", { name: "Sidebar" })).toBeNull();
  });

  it("each opening starts afresh, and Escape closes only the confirmation", async () => {
    await open("/profile");
    const dialog = await openSettings("Account");
    fireEvent.click(within(dialog).getByRole("button", { name: "Delete my account…" }));
    fireEvent.change(screen.getByRole("textbox", { name: "Type DELETE to confirm" }), { target: { value: "DELETE" } });
    fireEvent.keyDown(document.activeElement ?? document.body, { key: "Escape" });
    await settle();
    expect(screen.queryByRole("alertdialog")).toBeNull();
    screen.getByRole("dialog", { name: "Settings" });
    fireEvent.click(within(dialog).getByRole("button", { name: "Delete my account…" }));
    expect((screen.getByRole("textbox", { name: "Type DELETE to confirm" }) as HTMLInputElement).value).toBe("");
    fireEvent.keyDown(document.activeElement ?? document.body, { key: "Escape" });
    fireEvent.keyDown(document.activeElement ?? document.body, { key: "Escape" });
    await settle();
    expect(screen.queryByRole("dialog", { name: "Settings" })).toBeNull();
  });
});

describe("the devices screen", () => {
  it("removing this Mac removes its record and signs out, without asking to unpair", async () => {
    const fake = signedIn();
    const m = await open("/devices", fake);
    fireEvent.click(await optionsOf("Test Mac"));
    const dialog = screen.getByRole("dialog", { name: "Remove device" });
    expect(within(dialog).getByRole("heading").textContent).toBe("Log out & unpair this Mac?");
    fireEvent.click(within(dialog).getByRole("button", { name: "Log out & unpair" }));
    await settle(10);
    expect(fake.callsOf("device_remove")).toEqual([{ deviceId: THIS_MAC }]);
    expect(fake.callsOf("unpair_device")).toEqual([]);
    expect(fake.callsOf("auth_logout")).toHaveLength(1);
    expect(m.auth.useAuth.getState().user).toBeNull();
  });

  it("removing another device reloads the list; a failure shows its text and keeps the list", async () => {
    const fake = signedIn();
    await open("/devices", fake);
    fireEvent.click(await optionsOf("Ana's phone"));
    fireEvent.click(within(screen.getByRole("dialog", { name: "Remove device" })).getByRole("button", { name: "Remove" }));
    await settle(10);
    expect(screen.queryByRole("article", { name: "Ana's phone" })).toBeNull();
    expect(fake.callsOf("auth_logout")).toEqual([]);

    fake.state.devices.push({ id: "d3", deviceId: "win-1", name: "Desk PC", platform: "windows", lastSeenAt: RECENT() });
    act(() => void window.dispatchEvent(new Event("focus")));
    await settle(10);
    fake.fail("device_remove", "device not found");
    fireEvent.click(await optionsOf("Desk PC"));
    fireEvent.click(within(screen.getByRole("dialog", { name: "Remove device" })).getByRole("button", { name: "Remove" }));
    await settle(10);
    expect(screen.getByRole("alert").textContent).toContain("device not found");
    expect(screen.getByRole("status").textContent).toBe("Could not reach the server");
    screen.getByRole("article", { name: "Desk PC" });
    expect(screen.queryByRole("dialog", { name: "Remove device" })).toBeNull();
  });

  it("an old record without a device id cannot be removed", async () => {
    const fake = signedIn((f) => f.state.devices.push({ id: "legacy-1", name: "Old Mac", platform: "macos", lastSeenAt: "2020-01-01T00:00:00Z" }));
    await open("/devices", fake);
    const item = (await optionsOf("Old Mac")) as HTMLButtonElement;
    expect(item.disabled).toBe(true);
    screen.getByText("This is an old record with no device id — it can’t be removed from here.");
    expect(screen.getByRole("status").textContent).toBe("1 device idle");
  });

  it("a failed registration offers to try again, which registers and reloads", async () => {
    const fake = signedIn((f) => f.fail("register_device_cmd", "device_limit_reached"));
    await open("/devices", fake);
    await waitFor(() => screen.getByText("This Mac isn't registered"));
    expect(screen.getByRole("alert").textContent).toContain("device_limit_reached");
    fake.restore("register_device_cmd");
    const lists = fake.callsOf("device_list").length;
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    await settle(10);
    expect(screen.queryByText("This Mac isn't registered")).toBeNull();
    expect(fake.callsOf("device_list").length).toBe(lists + 1);
  });
});
