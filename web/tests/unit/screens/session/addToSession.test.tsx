import { act, fireEvent, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { addSite, catalogOptions, offeredApps, type AppOption } from "../../../../src/screens/home/session/addTargets";
import type { InstalledApp } from "../../../../src/bridge/types";
import { FakeNative } from "../../../support/fakeNative";
import { loadScreens, NOW, type Screens } from "./harness";

const app = (bundleId: string, name: string): InstalledApp => ({ bundleId, name, path: `/Applications/${name}.app`, icon: null });

describe("what may be added", () => {
  it("offers only apps with an identifier that is neither blocked, the program's own nor seen before", () => {
    const options: AppOption[] = [
      { key: "a", name: "Chat", bundleId: "com.example.chat" },
      { key: "b", name: "Chat again", bundleId: "com.example.chat" },
      { key: "c", name: "Mail", bundleId: "com.apple.mail" },
      { key: "d", name: "Kelvane", bundleId: "in.kelvane.desktop" },
      { key: "e", name: "X" },
    ];
    expect(offeredApps(options, ["com.apple.mail"]).map((o) => o.key)).toEqual(["a"]);
    expect(catalogOptions().find((o) => o.name === "Slack")?.key).toBe("com.tinyspeck.slackmacgap");
    expect(catalogOptions().find((o) => o.name === "Reddit")?.key).toBe("reddit");
  });

  it.each([
    ["a typed address is cleaned", "https://www.News.example.org/today", [], [], { ok: true, listed: ["news.example.org"] }],
    ["nonsense is refused", "not a site", [], [], { ok: false, error: "That doesn’t look like a website address." }],
    ["a blocked domain is refused", "example.com", ["example.com"], [], { ok: false, error: "This session already blocks that site." }],
    ["so is a sub-domain of one", "mail.example.com", ["example.com"], [], { ok: false, error: "This session already blocks that site." }],
    ["a parent replaces listed sub-domains", "example.com", [], ["a.example.com", "b.org", "b.a.example.com"], { ok: true, listed: ["b.org", "example.com"] }],
    ["a site a listed domain covers changes nothing", "a.example.com", [], ["example.com"], { ok: true, listed: ["example.com"] }],
    ["a look-alike is not a sub-domain", "badexample.com", ["example.com"], [], { ok: true, listed: ["badexample.com"] }],
  ])("%s", (_name, typed, blocked, listed, expected) => {
    expect(addSite(typed, blocked, listed)).toEqual(expected);
  });
});

describe("the add dialog", () => {
  let m: Screens;
  const onAdded = vi.fn();
  const onClose = vi.fn();

  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "setTimeout", "clearTimeout", "Date"] });
    vi.setSystemTime(NOW);
    onAdded.mockReset();
    onClose.mockReset();
  });
  afterEach(() => vi.useRealTimers());

  async function open(installed: InstalledApp[] | "fails") {
    const fake = new FakeNative();
    if (installed === "fails") fake.fail("list_installed_apps", "scan failed");
    else fake.knobs.installedApps = installed;
    m = await loadScreens(fake);
    m.activate({}, { bundleIds: ["com.tinyspeck.slackmacgap"], domains: ["example.com"] });
    await m.mount(<m.AddToSessionDialog open onClose={onClose} onAdded={onAdded} />);
    await act(async () => {});
    return screen.getByRole("dialog", { name: "Add to this session" });
  }

  const tiles = (d: HTMLElement) => within(d).queryAllByRole("button", { pressed: false }).concat(within(d).queryAllByRole("button", { pressed: true })).map((b) => b.textContent);

  it.each([
    ["an empty scan", [] as InstalledApp[]],
    ["a failed scan", "fails" as const],
  ])("offers the catalogue after %s, less what the session blocks", async (_name, installed) => {
    const d = await open(installed);
    const names = tiles(d).map((t) => t!.slice(1));
    expect(names).toContain("Discord");
    expect(names).not.toContain("Slack");
    expect(names).not.toContain("Reddit");
  });

  it("blocks the picked apps and typed sites in the session, then says how many", async () => {
    const d = await open([app("com.example.chat", "Chat"), app("com.tinyspeck.slackmacgap", "Slack"), app("in.kelvane.desktop", "Kelvane")]);
    expect(tiles(d)).toEqual(["CChat"]);
    expect(within(d).getByText("Nothing selected yet")).toBeTruthy();
    expect((within(d).getByRole("button", { name: "Block 0" }) as HTMLButtonElement).disabled).toBe(true);
    await act(() => void fireEvent.click(within(d).getByRole("button", { name: /Chat/ })));
    const field = within(d).getByLabelText("Add website");
    await act(() => void fireEvent.change(field, { target: { value: "mail.example.com" } }));
    await act(() => void fireEvent.keyDown(field, { key: "Enter" }));
    expect(within(d).getByRole("alert").textContent).toBe("This session already blocks that site.");
    await act(() => void fireEvent.change(field, { target: { value: "www.news.org/x" } }));
    await act(() => void fireEvent.click(within(d).getByRole("button", { name: "Add" })));
    expect((field as HTMLInputElement).value).toBe("");
    expect(within(d).getByText("Blocks the site in Safari and Chrome while this session runs.")).toBeTruthy();
    expect(within(d).getByText("2 things to block")).toBeTruthy();
    await act(() => void fireEvent.click(within(d).getByRole("button", { name: "Block 2" })));
    const config = m.session().active!.config;
    expect(config.bundleIds).toEqual(["com.tinyspeck.slackmacgap", "com.example.chat"]);
    expect(config.domains).toEqual(["example.com", "news.org"]);
    expect(config.apps.at(-1)).toMatchObject({ domain: "news.org", label: "N" });
    expect(onAdded).toHaveBeenCalledWith(2);
    expect(onClose).toHaveBeenCalled();
  });

  it("stays open with the store's error when the session could not be saved", async () => {
    const d = await open([app("com.example.chat", "Chat")]);
    await act(() => void fireEvent.click(within(d).getByRole("button", { name: /Chat/ })));
    m.useFocusSession.setState({ addBlocked: () => m.useFocusSession.setState({ error: "Could not save this session. Free some storage and retry." }) });
    await act(() => void fireEvent.click(within(d).getByRole("button", { name: "Block 1" })));
    expect(within(d).getByRole("alert").textContent).toBe("Could not save this session. Free some storage and retry.");
    m.useFocusSession.setState({ error: null, addBlocked: () => undefined });
    await act(() => void fireEvent.click(within(d).getByRole("button", { name: "Block 1" })));
    expect(within(d).getByRole("alert").textContent).toBe("Could not save these additions. Please retry.");
    expect(onAdded).not.toHaveBeenCalled();
    expect(onClose).not.toHaveBeenCalled();
  });

  it("does nothing once the session it was opened for has gone", async () => {
    const d = await open([app("com.example.chat", "Chat")]);
    await act(() => void fireEvent.click(within(d).getByRole("button", { name: /Chat/ })));
    const addBlocked = vi.fn();
    await act(async () => m.useFocusSession.setState({ addBlocked, active: { ...m.session().active!, endsAtMs: NOW } }));
    await act(() => void fireEvent.click(within(d).getByRole("button", { name: "Block 1" })));
    expect(addBlocked).not.toHaveBeenCalled();
  });

  it("filters by name and says why nothing shows", async () => {
    const d = await open([app("com.example.chat", "Chat"), app("com.tinyspeck.slackmacgap", "Slack")]);
    const search = within(d).getByRole("textbox", { name: "Search apps" });
    await act(() => void fireEvent.change(search, { target: { value: "zzz" } }));
    expect(within(d).getByText("No unblocked apps match “zzz”.")).toBeTruthy();
    await act(() => void fireEvent.change(search, { target: { value: "CH" } }));
    expect(tiles(d)).toEqual(["CChat"]);
    await act(async () =>
      m.useFocusSession.getState().addBlocked({ apps: [{ bundleId: "com.example.chat", chip: { label: "C", fg: "#000", hasIcon: false, chipBg: "#fff" } }] }),
    );
    await act(() => void fireEvent.change(search, { target: { value: "" } }));
    expect(within(d).getByText("All available apps are already blocked in this session.")).toBeTruthy();
  });
});
