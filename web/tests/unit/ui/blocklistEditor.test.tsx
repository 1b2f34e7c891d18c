import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { Blocklist } from "../../../src/model/records";
import { FakeNative } from "../../support/fakeNative";
import { insideProgram } from "../page";

const SCAN = [
  { bundleId: "com.tinyspeck.slackmacgap", name: "Slack", path: "/Applications/Slack.app", icon: null },
  { bundleId: "com.spotify.client", name: "Spotify", path: "/Applications/Spotify.app", icon: null },
  { bundleId: "com.figma.Desktop", name: "Figma", path: "/Applications/Figma.app", icon: null },
];

async function setup(opts: { fail?: boolean; hold?: boolean; initial?: Blocklist } = {}) {
  const fake = await insideProgram(new FakeNative());
  fake.knobs.installedApps = SCAN;
  if (opts.fail) fake.fail("list_installed_apps", "scan failed");
  if (opts.hold) fake.hold("list_installed_apps");
  const { BlocklistEditor } = await import("../../../src/ui/blocklist/BlocklistEditor");
  const onClose = vi.fn();
  const onCreate = vi.fn();
  const onSave = vi.fn();
  const ui = (open: boolean, initial = opts.initial) => (
    <BlocklistEditor open={open} initial={initial} onClose={onClose} onCreate={onCreate} onSave={onSave} />
  );
  const view = render(ui(true));
  return { fake, onClose, onCreate, onSave, rerender: (open: boolean, initial?: Blocklist) => view.rerender(ui(open, initial)) };
}

const button = (name: string | RegExp) => screen.getByRole("button", { name });
const enter = (el: Element) => fireEvent.keyDown(el, { key: "Enter" });
const field = (name: string) => screen.getByRole("textbox", { name });

async function toWebsites(name = "Focus") {
  fireEvent.change(field("Blocklist name"), { target: { value: name } });
  enter(field("Blocklist name"));
  await screen.findByText("Pick apps to block");
  enter(field("Search apps"));
  await screen.findByText("Add websites");
}

describe("block-list editor", () => {
  it("makes a list from a scanned app and a typed address, and hands it to onCreate", async () => {
    const { onCreate, onClose, onSave } = await setup();
    expect(screen.getByRole("dialog", { name: "New blocklist" })).toBeTruthy();
    expect(document.activeElement).toBe(field("Blocklist name"));
    expect(screen.getByText("Step 1 of 3")).toBeTruthy();
    expect(button("Back")).toHaveProperty("disabled", true);
    expect(button("Continue")).toHaveProperty("disabled", true);
    fireEvent.change(field("Blocklist name"), { target: { value: "   " } });
    enter(field("Blocklist name"));
    expect(screen.queryByText("Pick apps to block")).toBeNull();

    fireEvent.change(field("Blocklist name"), { target: { value: "Deep work" } });
    fireEvent.click(button("Continue"));
    expect(await screen.findByText("3 apps on this Mac")).toBeTruthy();
    fireEvent.click(button("Spotify"));
    expect(button("Spotify").getAttribute("aria-pressed")).toBe("true");
    expect(screen.getByText("1 chosen")).toBeTruthy();
    fireEvent.click(button("Continue"));

    const domain = field("Add website by domain");
    fireEvent.change(domain, { target: { value: "https://www.Example.com/x" } });
    enter(domain);
    expect(domain).toHaveProperty("value", "");
    const rows = screen.getByRole("list", { name: "Blocked websites" });
    expect(within(rows).getByText("example.com")).toBeTruthy();
    // Enter in the empty field now creates the list.
    enter(domain);
    expect(onSave).not.toHaveBeenCalled();
    expect(onCreate).toHaveBeenCalledTimes(1);
    expect(onCreate.mock.calls[0][0]).toMatchObject({
      name: "Deep work",
      count: "2 sites & apps blocked",
      bundleIds: ["com.spotify.client"],
      domains: ["example.com"],
      appKeys: ["com.spotify.client"],
    });
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("shows both domain errors, clears them on typing and ignores a repeated domain", async () => {
    await setup();
    await toWebsites();
    const domain = field("Add website by domain");
    fireEvent.click(button("Add"));
    expect(screen.getByRole("alert").textContent).toBe("Enter a domain to block.");
    fireEvent.change(domain, { target: { value: "localhost" } });
    expect(screen.queryByRole("alert")).toBeNull();
    enter(domain);
    expect(screen.getByRole("alert").textContent).toBe("That doesn’t look like a valid domain - try example.com");
    expect(domain.getAttribute("aria-invalid")).toBe("true");
    expect(screen.getByText(/No sites added yet/)).toBeTruthy();

    fireEvent.change(domain, { target: { value: "reddit.com" } });
    fireEvent.click(button("Add"));
    fireEvent.change(domain, { target: { value: "REDDIT.com/r/x" } });
    fireEvent.click(button("Add"));
    expect(domain).toHaveProperty("value", "");
    expect(within(screen.getByRole("list", { name: "Blocked websites" })).getAllByRole("listitem")).toHaveLength(1);
    // The popular site and the typed one are the same entry.
    expect(button(/^Reddit/).getAttribute("aria-pressed")).toBe("true");
    fireEvent.click(button(/^Social/));
    expect(within(screen.getByRole("list", { name: "Blocked websites" })).getAllByRole("listitem")).toHaveLength(8);
    fireEvent.click(button(/^Social/));
    expect(screen.getByText(/No sites added yet/)).toBeTruthy();
  });

  it("cannot finish with nothing chosen, and says why", async () => {
    const { onCreate } = await setup();
    await toWebsites();
    const line = "Pick at least one app or site — a blocklist that blocks nothing can’t start a focus.";
    expect(screen.getByText(line)).toBeTruthy();
    expect(button("Create blocklist")).toHaveProperty("disabled", true);
    enter(field("Add website by domain"));
    expect(onCreate).not.toHaveBeenCalled();
    fireEvent.click(button(/^Amazon/));
    expect(screen.queryByText(line)).toBeNull();
    fireEvent.click(button("Back"));
    expect(await screen.findByText("Pick apps to block")).toBeTruthy();
  });

  it("filters apps by name and says when nothing matches", async () => {
    await setup();
    fireEvent.change(field("Blocklist name"), { target: { value: "x" } });
    enter(field("Blocklist name"));
    await screen.findByText("3 apps on this Mac");
    fireEvent.change(field("Search apps"), { target: { value: "  FI " } });
    expect(screen.getByRole("button", { name: "Figma" })).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Slack" })).toBeNull();
    fireEvent.change(field("Search apps"), { target: { value: "zzz" } });
    expect(screen.getByText("No apps match “zzz”.")).toBeTruthy();
    fireEvent.click(button("Clear search"));
    expect(screen.getByRole("button", { name: "Slack" })).toBeTruthy();
  });

  it("shimmers while scanning and offers the catalogue, logos included, when the scan fails", async () => {
    const { fake } = await setup({ hold: true, fail: true });
    fireEvent.change(field("Blocklist name"), { target: { value: "x" } });
    enter(field("Blocklist name"));
    expect(screen.getByText("Scanning your apps…")).toBeTruthy();
    expect(screen.getAllByTestId("app-shimmer")).toHaveLength(15);
    await act(async () => fake.release("list_installed_apps"));
    expect(await screen.findByText("19 apps on this Mac")).toBeTruthy();
    const logo = button("Instagram").querySelector("img");
    expect(logo?.getAttribute("src")).toBe("/logos/instagram.svg");
  });

  it("keeps a list's scanned apps when it is renamed while the scan fails", async () => {
    // The list as a successful scan made it.
    const first = await setup();
    fireEvent.change(field("Blocklist name"), { target: { value: "Work" } });
    enter(field("Blocklist name"));
    fireEvent.click(await screen.findByRole("button", { name: "Slack" }));
    fireEvent.click(button("Continue"));
    fireEvent.click(button(/^YouTube/));
    fireEvent.click(button("Create blocklist"));
    const stored: Blocklist = { id: "l1", ...first.onCreate.mock.calls[0][0] };
    first.rerender(false);

    const { onSave } = await setup({ fail: true, initial: stored });
    expect(screen.getByRole("dialog", { name: "Edit blocklist" })).toBeTruthy();
    expect(field("Blocklist name")).toHaveProperty("value", "Work");
    fireEvent.change(field("Blocklist name"), { target: { value: "Work hours" } });
    enter(field("Blocklist name"));
    await screen.findByText("19 apps on this Mac");
    fireEvent.click(button("Continue"));
    fireEvent.click(button("Save changes"));
    const { id: _id, ...unchanged } = stored;
    expect(onSave).toHaveBeenCalledWith({ ...unchanged, name: "Work hours", label: "W" });
  });

  it("ignores a scan that answers after the dialog closed, and starts afresh on every opening", async () => {
    const { fake, rerender } = await setup({ hold: true });
    let calls = 0;
    // The first opening's scan would list three apps, the second's one.
    fake.on("list_installed_apps", () => (calls++ === 0 ? SCAN : SCAN.slice(0, 1)));
    fireEvent.change(field("Blocklist name"), { target: { value: "Old" } });
    rerender(false);
    rerender(true);
    expect(field("Blocklist name")).toHaveProperty("value", "");
    expect(screen.getByText("Step 1 of 3")).toBeTruthy();
    await act(async () => fake.release("list_installed_apps"));
    expect(calls).toBe(2);
    fireEvent.change(field("Blocklist name"), { target: { value: "New" } });
    enter(field("Blocklist name"));
    expect(await screen.findByText("1 app on this Mac")).toBeTruthy();
  });

  it("closes from the close button and the backdrop without handing anything back", async () => {
    const { onClose, onCreate } = await setup();
    fireEvent.click(button("Close"));
    const backdrop = screen.getByTestId("blocklist-editor-backdrop");
    fireEvent.mouseDown(backdrop);
    fireEvent.click(backdrop);
    fireEvent.click(screen.getByRole("dialog"));
    // A press in the name field released over the backdrop keeps the dialog.
    fireEvent.mouseDown(field("Blocklist name"));
    fireEvent.click(backdrop);
    expect(onClose).toHaveBeenCalledTimes(2);
    expect(onCreate).not.toHaveBeenCalled();
  });
});
