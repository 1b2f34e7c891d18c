import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeNative } from "../../support/fakeNative";
import { insideProgram } from "../page";

const SAFARI = "com.apple.Safari";
const ARC = "company.thebrowser.Browser";
const OPERA = "com.operasoftware.Opera";

function fakeWith(setup: (f: FakeNative) => void = () => undefined): FakeNative {
  const f = new FakeNative();
  setup(f);
  return f;
}

function helperDown(f: FakeNative) {
  f.knobs.helperStatus = { ...f.knobs.helperStatus, running: false, approval: "not-registered" };
}

async function mountStep(fake: FakeNative, { active = true, lang = "en" }: { active?: boolean; lang?: "en" | "fr" } = {}) {
  await insideProgram(fake);
  const { setLanguage } = await import("../../../src/dictionary");
  setLanguage(lang);
  const { PermissionsStep } = await import("../../../src/screens/onboarding/PermissionsStep");
  const onAdvance = vi.fn();
  const view = render(<PermissionsStep active={active} onAdvance={onAdvance} />);
  await settle();
  const rerender = async (on: boolean) => {
    view.rerender(<PermissionsStep active={on} onAdvance={onAdvance} />);
    await settle();
  };
  return { onAdvance, rerender };
}

const settle = () => act(async () => {});
const heading = () => screen.getByRole("heading", { level: 1 }).textContent;
const click = async (name: string) => {
  fireEvent.click(screen.getByRole("button", { name }));
  await settle();
};
const status = () => screen.queryAllByRole("status").map((s) => s.textContent);

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("the onboarding permissions step", () => {
  it.each([
    ["undetermined", "Let Quorb nudge you at the right moment."],
    ["granted", "Keep blocking on, even with the app closed."],
    ["denied", "Keep blocking on, even with the app closed."],
  ] as const)("a notification answer of %s opens on: %s", async (answer, title) => {
    await mountStep(fakeWith((f) => (f.knobs.notificationStatus = answer)));
    expect(heading()).toBe(title);
  });

  it("walks notifications, a failed helper install, the browsers and all set, then advances once after 2,200 ms", async () => {
    const fake = fakeWith((f) => {
      helperDown(f);
      f.knobs.automation[SAFARI] = { installed: true, status: "undetermined" };
    });
    const { onAdvance } = await mountStep(fake);
    expect(screen.getByText("Click to enable")).toBeTruthy();

    await click("Allow notifications");
    expect(fake.callsOf("request_notification_permission")).toHaveLength(1);
    expect(heading()).toBe("Keep blocking on, even with the app closed.");
    // A helper that is installed but not running is not reported until the user acts.
    expect(status()).toEqual([]);

    await click("Turn on background blocking");
    expect(fake.callsOf("install_helper")).toHaveLength(1);
    expect(status()).toEqual(["Couldn’t turn it on — you can fix this later from Protection"]);
    expect(heading()).toBe("Keep blocking on, even with the app closed.");

    await click("Not now");
    expect(heading()).toBe("One more, when you actually need it.");
    expect(screen.getByText("The first time you block a website, macOS will ask whether Kelvane may control Safari.")).toBeTruthy();
    expect(status()).toEqual(["Notifications on"]);
    expect(fake.callsOf("request_automation")).toEqual([]);

    await click("Finish setup");
    expect(heading()).toBe("You’re all set!");
    await act(async () => void vi.advanceTimersByTime(2_199));
    expect(onAdvance).not.toHaveBeenCalled();
    await act(async () => void vi.advanceTimersByTime(1));
    await act(async () => void vi.advanceTimersByTime(5_000));
    expect(onAdvance).toHaveBeenCalledTimes(1);
  });

  it("shows the pending prompt while the system asks, and ignores a second press", async () => {
    const fake = fakeWith((f) => f.hold("request_notification_permission"));
    await mountStep(fake);
    await click("Allow notifications");
    await click("Allow notifications");
    expect(screen.getByText("Check the prompt")).toBeTruthy();
    expect(fake.callsOf("request_notification_permission")).toHaveLength(1);
    expect(heading()).toBe("Let Quorb nudge you at the right moment.");
    fake.release("request_notification_permission");
    await settle();
    expect(heading()).toBe("Keep blocking on, even with the app closed.");
  });

  it.each([
    ["running", () => undefined, ["Background blocking on"], false],
    [
      "awaiting approval",
      (f) => void (f.knobs.helperStatus = { ...f.knobs.helperStatus, running: false, approval: "requires-approval" }),
      ["Waiting for your OK in System Settings"],
      true,
    ],
  ] as Array<[string, (f: FakeNative) => void, string[], boolean]>)("a helper already %s offers Continue at once", async (_n, setup, lines, approval) => {
    const fake = fakeWith((f) => {
      f.knobs.notificationStatus = "granted";
      setup(f);
    });
    await mountStep(fake);
    expect(status()).toEqual(lines);
    expect(screen.queryByRole("button", { name: "Turn on background blocking" })).toBeNull();
    expect(!!screen.queryByText("macOS wants your OK — allow Kelvane under Login Items.")).toBe(approval);
    if (approval) {
      await click("Open System Settings");
      expect(fake.callsOf("open_login_items_settings")).toHaveLength(1);
    }
    expect(fake.callsOf("install_helper")).toEqual([]);
    await click("Continue");
    expect(heading()).toBe("One more, when you actually need it.");
  });

  it("a successful install moves on by itself; skipped notifications say so", async () => {
    const fake = fakeWith(helperDown);
    fake.on("install_helper", () => {
      fake.knobs.helperStatus = { ...fake.knobs.helperStatus, running: true };
      return fake.knobs.helperStatus;
    });
    await mountStep(fake);
    await click("Not now");
    expect(fake.callsOf("request_notification_permission")).toEqual([]);
    await click("Turn on background blocking");
    expect(heading()).toBe("One more, when you actually need it.");
    expect(status()).toEqual(["Notifications skipped — turn them on in Settings"]);
  });

  it.each([
    ["en", [], "…may control your browser."],
    ["en", [SAFARI], "…may control Safari."],
    ["en", [SAFARI, ARC], "…may control Safari and Arc."],
    ["en", [SAFARI, ARC, OPERA], "…may control Safari, Arc and Opera."],
    ["fr", [], "…peut contrôler ton navigateur."],
    ["fr", [SAFARI], "…peut contrôler Safari."],
    ["fr", [SAFARI, ARC], "…peut contrôler Safari et Arc."],
    ["fr", [SAFARI, ARC, OPERA], "…peut contrôler Safari, Arc et Opera."],
  ] as const)("in %s, browsers needing consent %j: %s", async (lang, ids, ending) => {
    const fake = fakeWith((f) => {
      f.knobs.notificationStatus = "denied";
      for (const id of Object.keys(f.knobs.automation)) f.knobs.automation[id] = { installed: true, status: "granted" };
      ids.forEach((id, i) => (f.knobs.automation[id] = { installed: true, status: i % 2 ? "denied" : "undetermined" }));
    });
    await mountStep(fake, { lang });
    await click(lang === "en" ? "Continue" : "Continuer");
    const sentence = screen.getByText((text) => text.startsWith(lang === "en" ? "The first time" : "La première fois"));
    expect(sentence.textContent!.endsWith(ending.slice(1))).toBe(true);
    expect(status()).toEqual([lang === "en" ? "Notifications off — turn them on in Settings" : "Notifications désactivées — active-les dans les Réglages"]);
  });

  it("all set advances after 400 ms under reduced motion", async () => {
    vi.stubGlobal("matchMedia", (query: string) => ({
      matches: query.includes("reduce"),
      media: query,
      addEventListener: () => undefined,
      removeEventListener: () => undefined,
    }));
    const { onAdvance } = await mountStep(fakeWith((f) => (f.knobs.notificationStatus = "granted")));
    await click("Continue");
    await click("Finish setup");
    await act(async () => void vi.advanceTimersByTime(399));
    expect(onAdvance).not.toHaveBeenCalled();
    await act(async () => void vi.advanceTimersByTime(1));
    expect(onAdvance).toHaveBeenCalledTimes(1);
  });

  it("reads nothing while inactive, reads on becoming active, and drops a read that returns after it stopped", async () => {
    const fake = fakeWith((f) => (f.knobs.notificationStatus = "granted"));
    const { rerender } = await mountStep(fake, { active: false });
    expect(fake.callsOf("notification_permission_status")).toEqual([]);
    fake.hold("notification_permission_status");
    await rerender(true);
    expect(fake.callsOf("notification_permission_status")).toHaveLength(1);
    await rerender(false);
    fake.release("notification_permission_status");
    await settle();
    expect(heading()).toBe("Let Quorb nudge you at the right moment.");
    await rerender(true);
    expect(fake.callsOf("notification_permission_status")).toHaveLength(2);
    expect(heading()).toBe("Keep blocking on, even with the app closed.");
  });
});
