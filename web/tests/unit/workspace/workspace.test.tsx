import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeNative } from "../../support/fakeNative";
import { mountApp, settle } from "../app/app";

beforeEach(() => {
  window.location.hash = "";
});
afterEach(() => {
  vi.useRealTimers();
  Object.defineProperty(navigator, "onLine", { value: true, configurable: true });
});

function signedIn(setup?: (f: FakeNative) => void): FakeNative {
  const fake = new FakeNative();
  fake.signIn({ id: "user-a", email: "a@example.com" });
  setup?.(fake);
  return fake;
}

// Without `findBy…`: some tests run on fake timers, which its polling would wait for forever.
async function workspace(fake = signedIn()) {
  const m = await mountApp({ fake });
  await settle(20);
  screen.getByRole("navigation", { name: "Sidebar" });
  return m;
}

const heading = () => screen.getByRole("heading", { level: 1 }).textContent;

describe("the health and offline banners", () => {
  it.each([
    ["approval", { approval: "requires-approval" }, "Approve in System Settings", "open_login_items_settings"],
    ["missing", { binaryFound: false }, "Fix now", "install_helper"],
  ])("%s: the button calls only its command", async (_name, helper, button, command) => {
    const fake = signedIn((f) => Object.assign(f.knobs.helperStatus, helper));
    await workspace(fake);
    fireEvent.click(await screen.findByRole("button", { name: button }));
    await settle();
    const called = fake.calls.map((c) => c.command).filter((c) => c === "install_helper" || c === "open_login_items_settings");
    expect(called).toEqual([command]);
  });

  it.each([
    ["System Settings opened: nothing more to say", null, null],
    ["the simulated Mac: what to type instead", "This simulated Mac has no System Settings window. Approve Kelvane's background item from a terminal: macsimctl login-items approve", "macsimctl login-items approve"],
  ])("Approve in System Settings, %s", async (_name, answer, shown) => {
    const fake = signedIn((f) => Object.assign(f.knobs.helperStatus, { approval: "requires-approval" }));
    fake.reply("open_login_items_settings", answer);
    await workspace(fake);
    fireEvent.click(await screen.findByRole("button", { name: "Approve in System Settings" }));
    await settle();
    const notice = screen.queryByTestId("settings-notice");
    if (shown === null) expect(notice).toBeNull();
    else expect(notice?.textContent).toContain(shown);
  });

  it.each([
    ["offline and healthy: the amber notice", true, true, "status"],
    ["offline with a missing helper: only the health banner", true, false, "alert"],
    ["online and healthy: nothing", false, true, null],
  ])("%s", async (_name, offline, helperFound, role) => {
    Object.defineProperty(navigator, "onLine", { value: !offline, configurable: true });
    await workspace(signedIn((f) => (f.knobs.helperStatus.binaryFound = helperFound)));
    expect(screen.queryAllByText(/You're offline/).length).toBe(role === "status" ? 1 : 0);
    expect(screen.queryAllByText(/Blocking isn't installed/).length).toBe(role === "alert" ? 1 : 0);
  });

  it("follows the window's offline and online events", async () => {
    await workspace();
    expect(screen.queryByText(/You're offline/)).toBeNull();
    Object.defineProperty(navigator, "onLine", { value: false, configurable: true });
    act(() => void window.dispatchEvent(new Event("offline")));
    expect(screen.getByRole("status").textContent).toContain("You're offline");
    Object.defineProperty(navigator, "onLine", { value: true, configurable: true });
    act(() => void window.dispatchEvent(new Event("online")));
    expect(screen.queryByText(/You're offline/)).toBeNull();
  });
});

describe("navigation", () => {
  it("an unknown hash lands on Home, replacing the history entry", async () => {
    window.location.hash = "#/nowhere";
    const length = window.history.length;
    await workspace();
    await waitFor(() => expect(window.location.hash).toBe("#/"));
    expect(window.history.length).toBe(length);
    expect(heading()).toBe("Lock in");
  });

  it("the rail's links open their screens; Help opens the FAQ on the web domain", async () => {
    const fake = signedIn();
    await workspace(fake);
    fireEvent.click(screen.getByRole("link", { name: "Schedules" }));
    await waitFor(() => expect(heading()).toBe("Schedules"));
    fireEvent.click(screen.getByRole("link", { name: "Permissions" }));
    await waitFor(() => expect(heading()).toBe("Browser permissions"));
    fireEvent.click(screen.getByRole("button", { name: "Help" }));
    await settle();
    expect(fake.state.opened).toEqual(["https://kelvane.app/faq"]);
  });

  it("a help page that cannot be opened says so, with its address, until closed", async () => {
    const fake = signedIn();
    fake.fail("open_url", "could not open the link: no application handles https");
    await workspace(fake);
    fireEvent.click(screen.getByRole("button", { name: "Help" }));
    await settle();
    expect(screen.getByRole("alert").textContent).toContain(
      "The help page couldn't be opened in your browser: https://kelvane.app/faq (could not open the link: no application handles https)",
    );
    fireEvent.click(within(screen.getByRole("alert")).getByRole("button", { name: "Close" }));
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("the failed-link notice goes by itself after a few seconds, and at once when another screen opens", async () => {
    const fake = signedIn();
    fake.fail("open_url", "could not open the link: no application handles https");
    await workspace(fake);
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const { HELP_NOTICE_MS } = await import("../../../src/ui/entry/frame");
    const help = async () => {
      fireEvent.click(screen.getByRole("button", { name: "Help" }));
      await settle();
      expect(screen.getByRole("alert").textContent).toContain("The help page couldn't be opened");
    };
    await help();
    await act(async () => void (await vi.advanceTimersByTimeAsync(HELP_NOTICE_MS - 1)));
    expect(screen.queryByRole("alert")).not.toBeNull();
    await act(async () => void (await vi.advanceTimersByTimeAsync(1)));
    expect(screen.queryByRole("alert")).toBeNull();
    vi.useRealTimers();
    await help();
    fireEvent.click(screen.getByRole("link", { name: "Schedules" }));
    await waitFor(() => expect(heading()).toBe("Schedules"));
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("a browser's automation going to denied shows the window and opens Permissions", async () => {
    const fake = signedIn((f) => (f.knobs.automation["com.apple.Safari"].status = "undetermined"));
    fake.fail("show_window", "no window");
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "setTimeout", "clearTimeout"] });
    await workspace(fake);
    expect(heading()).toBe("Lock in");
    fake.knobs.automation["com.apple.Safari"].status = "denied";
    await act(async () => {
      await vi.advanceTimersByTimeAsync(6_000);
    });
    expect(fake.callsOf("show_window")).toHaveLength(1);
    expect(window.location.hash).toBe("#/permissions");
  });
});

describe("the sidebar", () => {
  it("stays collapsed after a reload", async () => {
    const first = await workspace();
    fireEvent.click(screen.getByRole("button", { name: "Hide sidebar" }));
    expect(localStorage.getItem("kelvane.sidebar.open.v1")).toBe("0");
    expect((document.querySelector(".app-root") as HTMLElement).style.getPropertyValue("--kl-rail")).toBe("64px");
    first.unmount();
    await workspace();
    expect(screen.getByRole("button", { name: "Show sidebar" }).getAttribute("aria-expanded")).toBe("false");
  });

  it("still toggles for the running page when storage refuses writes", async () => {
    await workspace();
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("quota", "QuotaExceededError");
    });
    fireEvent.click(screen.getByRole("button", { name: "Hide sidebar" }));
    expect(screen.getByRole("button", { name: "Show sidebar" })).toBeTruthy();
    expect((document.querySelector(".app-root") as HTMLElement).style.getPropertyValue("--kl-rail")).toBe("64px");
  });
});

describe("the tutorial", () => {
  it("opens by itself once, 450 ms after the screen shows, with the flag written first", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
    const m = await workspace();
    const { tutorialReach } = await import("../../../src/ui/tutorial/Tutorial");
    vi.spyOn(tutorialReach, "probe").mockResolvedValue(true);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(449);
    });
    expect(screen.queryByRole("dialog")).toBeNull();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1);
    });
    const dialog = screen.getByRole("dialog", { name: "Quick tutorial" });
    expect(localStorage.getItem("kelvane.tuto.home.v1")).toBe("1");
    expect(dialog.querySelector("iframe")!.getAttribute("src")).toBe("https://kelvane.app/tuto.html?p=desktop-home");
    // The web host's page plays its walkthrough; it may not navigate the window, open others or submit forms.
    expect(dialog.querySelector("iframe")!.getAttribute("sandbox")).toBe("allow-scripts allow-same-origin");
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    m.unmount();
    await workspace();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1_000);
    });
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("a run starting before 450 ms cancels it and hides the button until no owner is left", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
    await workspace();
    const { useFocusRuns } = await import("../../../src/stores/focusRuns");
    await act(async () => {
      await vi.advanceTimersByTimeAsync(200);
    });
    expect(screen.getByRole("button", { name: "Tuto, Watch the tutorial" })).toBeTruthy();
    const now = Date.now();
    let id = "";
    act(() => {
      id = useFocusRuns.getState().start({ presetId: "p", name: "Reading", apps: [], domains: ["a.example"], hard: false, blId: "b", startedAt: now, endsAt: now + 3_600_000 });
    });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1_000);
    });
    expect(screen.queryByRole("button", { name: "Tuto, Watch the tutorial" })).toBeNull();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(localStorage.getItem("kelvane.tuto.home.v1")).toBeNull();
    act(() => useFocusRuns.getState().end(id));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1_500);
    });
    expect(screen.getByRole("dialog", { name: "Quick tutorial" })).toBeTruthy();
  });

  it.each([
    [true, null],
    [false, "The video tutorial can't load: Kelvane's website can't be reached from this Mac right now. The short version:"],
  ])("a site that answers %s shows the frame, else says so in words with the short version", async (answers, words) => {
    // Seen already, so it opens only from its button, once the probe below is in place.
    localStorage.setItem("kelvane.tuto.home.v1", "1");
    await workspace();
    // The page's own copy of the module, loaded by the mount.
    const { tutorialReach } = await import("../../../src/ui/tutorial/Tutorial");
    const probe = vi.spyOn(tutorialReach, "probe").mockResolvedValue(answers);
    fireEvent.click(screen.getByRole("button", { name: "Tuto, Watch the tutorial" }));
    await act(async () => {});
    const dialog = screen.getByRole("dialog", { name: "Quick tutorial" });
    expect(probe).toHaveBeenCalledWith("https://kelvane.app/tuto.html?p=desktop-home");
    expect(dialog.querySelector("iframe") !== null).toBe(answers);
    const fallback = within(dialog).getByTestId("tutorial-fallback");
    if (words === null) {
      expect(fallback.textContent).toBe("Loading the tutorial…");
    } else {
      expect(fallback.textContent).toContain(words);
      expect(within(fallback).getAllByRole("listitem").map((li) => li.textContent)).toEqual([
        "Add a blocklist: the apps and websites that pull you away.",
        "Start Focus: choose how long and which blocklist. Hard lock-in keeps it sealed until the timer ends.",
        "Presets start a ready-made session now, or go into your weekly schedule.",
      ]);
    }
  });

  it("an unreadable flag counts as seen", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
    localStorage.setItem("kelvane.tuto.home.v1", "1");
    await workspace();
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    fireEvent.click(screen.getByRole("link", { name: "Schedules" }));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1_000);
    });
    expect(heading()).toBe("Schedules");
    expect(screen.queryByRole("dialog")).toBeNull();
    vi.restoreAllMocks();
    expect(localStorage.getItem("kelvane.tuto.schedules.v1")).toBeNull();
  });
});
