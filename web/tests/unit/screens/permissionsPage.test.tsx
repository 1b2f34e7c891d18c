import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { HelperStatus } from "../../../src/bridge/types";
import { FakeNative } from "../../support/fakeNative";
import { insideProgram, outsideProgram } from "../page";

const SAFARI = "com.apple.Safari";
const CHROME = "com.google.Chrome";

const settle = () => act(async () => {});
const tick = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));

async function mountPage(fake: FakeNative | null) {
  if (fake) await insideProgram(fake);
  else outsideProgram();
  const { PermissionsPage } = await import("../../../src/screens/permissions/PermissionsPage");
  const view = render(<PermissionsPage />);
  await settle();
  return view;
}

function withHelper(over: Partial<HelperStatus>): FakeNative {
  const f = new FakeNative();
  f.knobs.helperStatus = { ...f.knobs.helperStatus, ...over };
  return f;
}

const card = () => screen.getByRole("region", { name: "Background blocking" });
const row = (name: string) => screen.getByText(name, { selector: "p" }).closest("li") as HTMLElement;

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "setTimeout", "clearTimeout"] });
});
afterEach(() => vi.useRealTimers());

describe("the Permissions card", () => {
  it.each([
    [{ running: true, approval: "enabled" }, "on", "The blocking engine is installed and runs in the background", "Running"],
    [{ running: true, approval: "requires-approval" }, "approval", "macOS is waiting for your approval under Login Items", "Open Settings"],
    [{ running: false, approval: "requires-approval" }, "approval", "macOS is waiting for your approval under Login Items", "Open Settings"],
    [{ running: false, lastError: "launchctl bootstrap failed: 5" }, "broken", "launchctl bootstrap failed: 5", "Fix"],
    [{ running: false, lastError: null }, "broken", "The blocking engine is not running — sessions will not block anything", "Fix"],
  ] as Array<[Partial<HelperStatus>, string, string, string]>)("%j → %s", async (over, state, text, control) => {
    await mountPage(withHelper(over));
    expect(card().dataset.state).toBe(state);
    expect(card().textContent).toContain(text);
    expect(within(card()).getByText(control)).toBeTruthy();
  });

  it("Open Settings opens Login Items; Fix shows the install reply at once, before the next refresh", async () => {
    const fake = withHelper({ running: false, approval: "requires-approval" });
    await mountPage(fake);
    fireEvent.click(within(card()).getByRole("button", { name: "Open Settings" }));
    await settle();
    expect(fake.callsOf("open_login_items_settings")).toHaveLength(1);

    fake.knobs.helperStatus = { ...fake.knobs.helperStatus, approval: "not-registered" };
    await tick(4_000);
    expect(card().dataset.state).toBe("broken");
    fake.reply("install_helper", { ...fake.knobs.helperStatus, running: true, approval: "enabled" });
    fireEvent.click(within(card()).getByRole("button", { name: "Fix" }));
    await settle();
    expect(fake.callsOf("install_helper")).toHaveLength(1);
    expect(card().dataset.state).toBe("on");
  });

  it("never shows outside the program, nor when the blocking status says web", async () => {
    const outside = await mountPage(null);
    expect(screen.queryByRole("region", { name: "Background blocking" })).toBeNull();
    expect(screen.getByText(/No supported browser found\. Kelvane can control Safari, Chrome, Arc, Edge, Brave and Opera\./)).toBeTruthy();
    outside.unmount();

    const web = new FakeNative();
    web.on("blocking_status", () => ({ ...web.blockingStatus(), platform: "web" }));
    await mountPage(web);
    expect(web.callsOf("helper_status")).toEqual([]);
    expect(screen.queryByRole("region", { name: "Background blocking" })).toBeNull();
    expect(screen.getByRole("list", { name: "Browsers" })).toBeTruthy();
  });

  it("a failed blocking status read ends the refresh after the browsers and keeps the last card", async () => {
    const fake = new FakeNative();
    await mountPage(fake);
    expect(card().dataset.state).toBe("on");
    fake.fail("blocking_status", "broken");
    fake.knobs.helperStatus = { ...fake.knobs.helperStatus, running: false };
    fake.knobs.automation[SAFARI] = { installed: true, status: "granted" };
    await tick(4_000);
    expect(within(row("Safari")).getByText("Allowed")).toBeTruthy();
    expect(fake.callsOf("helper_status")).toHaveLength(1);
    expect(card().dataset.state).toBe("on");
  });
});

describe("the browser list", () => {
  it("says it is checking until the first read", async () => {
    const fake = new FakeNative().hold("automation_status");
    await mountPage(fake);
    expect(screen.getByText("Checking your browsers…")).toBeTruthy();
    fake.release("automation_status");
    await settle();
    expect(screen.queryByText("Checking your browsers…")).toBeNull();
  });

  it("lists every installed browser in order, with the text and control of its status", async () => {
    const fake = new FakeNative();
    const statuses = ["granted", "denied", "undetermined", "not-running", "unknown", "something-new"];
    Object.keys(fake.knobs.automation).forEach((id, i) => (fake.knobs.automation[id] = { installed: true, status: statuses[i] }));
    await mountPage(fake);
    const rows = within(screen.getByRole("list", { name: "Browsers" })).getAllByRole("listitem");
    expect(rows.map((r) => [r.querySelector("p")?.textContent, r.dataset.status])).toEqual([
      ["Safari", "granted"],
      ["Google Chrome", "denied"],
      ["Arc", "undetermined"],
      ["Microsoft Edge", "not-running"],
      ["Brave", "unknown"],
      ["Opera", "unknown"],
    ]);
    expect(rows.map((r) => r.querySelectorAll("p")[1]?.textContent ?? null)).toEqual([
      "Kelvane can block individual sites in Safari.",
      "You said no, so Google Chrome gets closed entirely during a focus. Turn it back on below.",
      "You'll be asked the first time a focus needs to block a site in Arc. Tap Allow.",
      "Open Microsoft Edge once so macOS can report its status.",
      null,
      null,
    ]);
    expect(rows.map((r) => r.querySelector("button, span.rounded-full")?.textContent)).toEqual([
      "Allowed",
      "Open Settings",
      "Allow",
      "Allow",
      "Allow",
      "Allow",
    ]);
    expect(rows[1].style.borderColor).not.toBe(rows[0].style.borderColor);

    fireEvent.click(within(rows[3]).getByRole("button", { name: /Allow/ }));
    await settle();
    expect(fake.callsOf("request_automation")).toEqual([{ bundleIds: ["com.microsoft.edgemac"] }]);
    fireEvent.click(within(rows[1]).getByRole("button", { name: /Open Settings/ }));
    await settle();
    expect(fake.callsOf("open_automation_settings")).toHaveLength(1);
  });

  it("a browser turning denied shows the red row and the alert on the next refresh, or at once on focus; Fix it opens Automation", async () => {
    const fake = new FakeNative();
    fake.knobs.automation[SAFARI] = { installed: true, status: "undetermined" };
    fake.knobs.automation[CHROME] = { installed: true, status: "granted" };
    const view = await mountPage(fake);
    expect(screen.queryByRole("alert")).toBeNull();

    fake.knobs.automation[SAFARI].status = "denied";
    await tick(3_999);
    expect(screen.queryByRole("alert")).toBeNull();
    await tick(1);
    expect(screen.getByRole("alert").textContent).toContain("A browser is blocked entirely");
    expect(row("Safari").dataset.status).toBe("denied");

    fake.knobs.automation[SAFARI].status = "granted";
    act(() => void window.dispatchEvent(new Event("focus")));
    await settle();
    expect(screen.queryByRole("alert")).toBeNull();

    fake.knobs.automation[CHROME].status = "denied";
    act(() => void window.dispatchEvent(new Event("focus")));
    await settle();
    fireEvent.click(within(screen.getByRole("alert")).getByRole("button", { name: "Fix it" }));
    await settle();
    expect(fake.callsOf("open_automation_settings")).toHaveLength(1);
    fireEvent.click(screen.getByRole("button", { name: "Open Privacy Settings" }));
    await settle();
    expect(fake.callsOf("open_automation_settings")).toHaveLength(2);

    // Gone from the screen: no more reads, and an answer on its way changes nothing.
    fake.hold("automation_status");
    await tick(4_000);
    const reads = fake.callsOf("automation_status").length;
    view.unmount();
    fake.release("automation_status");
    await tick(12_000);
    act(() => void window.dispatchEvent(new Event("focus")));
    expect(fake.callsOf("automation_status")).toHaveLength(reads);
  });
});
