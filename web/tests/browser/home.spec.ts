// Home on the fake program, in Chromium, offline: a focus started from the Lock in dialog and armed
// only once the helper acknowledges it, the two ways arming fails, and invitations that could not
// reach every device.
import { describe, expect, it } from "vitest";
import { browserSuite, type Session, type SessionOptions } from "./harness";

const suite = browserSuite();

const fake = <T>(s: Session, fn: string): Promise<T> => s.page.evaluate(`(${fn})(window.__KELVANE_FAKE__)`) as Promise<T>;
const heading = (s: Session) => s.page.getByRole("heading", { level: 1 }).textContent();

// A returning, signed-in user with the tutorials seen.
const SIGNED_IN = `
  localStorage.setItem("kelvane.onboarding.v2", JSON.stringify({ state: { submitted: true }, version: 0 }));
  localStorage.setItem("kelvane.tuto.home.v1", "1");
  f.signIn({ id: "user-a", email: "a@example.com" });`;
// The same with one list: an app and a site.
const SIGNED_IN_WITH_A_LIST = `${SIGNED_IN}
  localStorage.setItem("kelvane.blocklists.v2", JSON.stringify({ version: 0, state: { lists: [{ id: "bl-1", name: "Deep work",
    count: "1 app blocked", bg: "#f4e7d6", fg: "#b08646", color: "sand", label: "D",
    apps: [{ label: "S", fg: "#5a7db8", hasIcon: false, chipBg: "#dce8f3" }, { label: "E", fg: "#54a078", hasIcon: false, chipBg: "#ddefdc", domain: "example.com" }],
    bundleIds: ["com.tinyspeck.slackmacgap"], domains: ["example.com"], appKeys: ["com.tinyspeck.slackmacgap"] }] } }));`;

async function open(options: SessionOptions & { extra?: string } = {}): Promise<Session> {
  const s = await suite.open({ ...options, setup: `(f) => { ${SIGNED_IN_WITH_A_LIST} ${options.extra ?? ""} }` });
  await s.page.getByRole("heading", { name: "Lock in", level: 1 }).waitFor();
  return s;
}

async function startFromTheDialog(s: Session, hardLock: boolean): Promise<void> {
  const dialog = s.page.getByRole("dialog", { name: "Lock in" });
  if ((await dialog.count()) === 0) await s.page.getByRole("button", { name: "Start Focus" }).click();
  await dialog.waitFor();
  const hard = dialog.getByRole("switch", { name: "Hard lock-in" });
  if ((await hard.getAttribute("aria-checked")) !== String(hardLock)) await hard.click();
  await dialog.getByRole("button", { name: "Start Focus" }).click();
}

const activeSessionId = (s: Session) =>
  s.page.evaluate(() => (window.__KELVANE_TEST__!.stores.focusSession as { getState(): { active: { id: string } | null } }).getState().active?.id ?? null);

describe("starting a focus from Home", () => {
  it("a list made in the editor, a hard lock prepared, acknowledged at the third projection, sealed with its id, guarding the window", async () => {
    const s = await suite.session({
      clock: true,
      knobs: { helperAck: 3, installedApps: [{ bundleId: "com.tinyspeck.slackmacgap", name: "Slack", path: "/Applications/Slack.app", icon: null }] },
      setup: `(f) => { ${SIGNED_IN} }`,
    });
    await s.open();
    await s.page.getByRole("button", { name: "Add a blocklist and start focus" }).click();
    const editor = s.page.getByRole("dialog", { name: "New blocklist" });
    await editor.getByLabel("Blocklist name").fill("Deep work");
    await editor.getByRole("button", { name: "Continue" }).click();
    await editor.getByRole("button", { name: "Slack" }).click();
    await editor.getByRole("button", { name: "Continue" }).click();
    await editor.getByLabel("Add website by domain").fill("https://www.Example.com/x");
    await editor.getByRole("button", { name: "Add", exact: true }).click();
    await editor.getByRole("button", { name: "Create blocklist" }).click();
    // The new list is picked in the dialog that opens by itself.
    const dialog = s.page.getByRole("dialog", { name: "Lock in" });
    expect(await dialog.getByRole("radio", { name: /Deep work/ }).getAttribute("aria-checked")).toBe("true");
    const stored = await s.page.evaluate(() => JSON.parse(localStorage.getItem("kelvane.blocklists.v2")!).state.lists[0]);
    expect(stored).toMatchObject({ name: "Deep work", bundleIds: ["com.tinyspeck.slackmacgap"], domains: ["example.com"] });
    await startFromTheDialog(s, true);
    await s.page.getByText("Preparing focus protection…").waitFor();
    expect(await fake<number>(s, `(f) => f.state.projections`)).toBeLessThan(3);
    expect(await activeSessionId(s)).toBeNull();
    for (let i = 0; i < 8 && (await activeSessionId(s)) === null; i++) await s.page.clock.runFor(250);
    const id = await activeSessionId(s);
    expect(id).not.toBeNull();
    expect(await fake<number>(s, `(f) => f.state.projections`)).toBeGreaterThanOrEqual(3);
    await s.page.getByRole("region", { name: "Focus session" }).waitFor();
    expect(await s.page.getByText("Preparing focus protection…").count()).toBe(0);
    const sealed = (await s.calls("set_hard_locks")).map((c) => c.args.locks as Array<{ instanceId: string; kind: string }>);
    expect(sealed.some((locks) => locks.length === 1 && locks[0].instanceId === id && locks[0].kind === "manual")).toBe(true);
    const config = await fake<{ owners: Array<{ instanceId: string; apps: string[]; domains: string[]; hard: boolean }> }>(s, `(f) => f.state.config`);
    expect(config.owners).toEqual([expect.objectContaining({ instanceId: id, apps: ["com.tinyspeck.slackmacgap"], domains: ["example.com"], hard: true })]);
    await expect.poll(() => fake<boolean>(s, `(f) => f.state.closeGuard`)).toBe(true);
  });

  it("a helper that never acknowledges: the error line after 32 projections and the projection withdrawn", async () => {
    const s = await open({ clock: true, knobs: { helperAck: "never" } });
    await startFromTheDialog(s, true);
    await s.page.getByText("Preparing focus protection…").waitFor();
    const error = s.page.getByTestId("session-error");
    for (let i = 0; i < 40 && (await error.count()) === 0; i++) await s.page.clock.runFor(250);
    expect(await error.textContent()).toBe("The blocking helper did not confirm this session. Retry after checking Permissions.");
    expect(await activeSessionId(s)).toBeNull();
    expect((await s.calls("apply_block")).length).toBeGreaterThanOrEqual(32);
    expect(await fake<unknown>(s, `(f) => f.state.config`)).toBeNull();
    expect((await s.calls("stop_blocking")).length).toBeGreaterThan(0);
    expect(await heading(s)).toBe("Lock in");
    expect(await fake<boolean>(s, `(f) => f.state.closeGuard`)).toBe(false);
  });

  it("a helper without owner projections: its message at once, nothing projected", async () => {
    const s = await open({ knobs: { helperAck: "unsupported" } });
    await startFromTheDialog(s, false);
    await expect.poll(() => s.page.getByTestId("session-error").textContent()).toBe("Update or enable the blocking helper, then retry.");
    expect(await fake<unknown>(s, `(f) => f.state.config`)).toBeNull();
    expect(await activeSessionId(s)).toBeNull();
  });

  it("invitations that could not reach two devices warn, and retrying sends them again", async () => {
    const s = await open({
      extra: `
        f.state.devices = [
          { id: "d-0", deviceId: f.knobs.deviceInfo.deviceId, name: "Test Mac", platform: "macos" },
          { id: "d-1", deviceId: "phone-1", name: "Ada's phone", platform: "ios" },
          { id: "d-2", deviceId: "tablet-1", name: "Ada's tablet", platform: "ipados" },
        ];
        f.on("focus_invite_send", (a) => {
          f.state.sentInvites.push(a.input);
          return { invited: 2, delivery: a.input.target_device_ids.map((deviceId, i) => ({ deviceId, status: i === 0 ? "push_failed" : "unavailable" })) };
        });`,
    });
    await s.page.getByRole("button", { name: "Start Focus" }).click();
    const dialog = s.page.getByRole("dialog", { name: "Lock in" });
    await dialog.getByText("This Mac").waitFor();
    expect(await dialog.getByRole("button", { name: /Ada's phone/ }).getAttribute("aria-pressed")).toBe("true");
    await startFromTheDialog(s, false);
    const warning = s.page.getByTestId("invite-warning");
    await expect.poll(() => warning.textContent()).toContain(
      "Notifications could not reach 2 selected devices. Open Kelvane on those devices and check notification permissions.",
    );
    const id = await activeSessionId(s);
    const sent = await fake<Array<{ session_id: string; target_device_ids: string[]; hard_lock: boolean }>>(s, `(f) => f.state.sentInvites`);
    expect(sent).toEqual([expect.objectContaining({ session_id: id, target_device_ids: ["phone-1", "tablet-1"], hard_lock: false })]);
    await warning.getByRole("button", { name: "Retry invitations" }).click();
    await expect.poll(() => fake<number>(s, `(f) => f.state.sentInvites.length`)).toBe(2);
    await s.page.getByRole("button", { name: "Dismiss" }).click();
    expect(await warning.count()).toBe(0);
  });

  it("a preset over a soft block later today: the overlap question, the override for today, the run", async () => {
    // The page's clock stands at 01:30 (Paris) on a Sunday; the block runs from 10:00 to 11:00 today.
    const s = await open({
      clock: true,
      extra: `
        const day = new Date().getDay();
        localStorage.setItem("kelvane.schedules.v2", JSON.stringify({ events: [{ id: "e-soft", title: "Gym", bl: "bl-1", hard: false, day,
          start: 600, end: 660, enabled: true, overrides: [] }], active: true }));`,
    });
    await s.page.getByRole("button", { name: /Digital detox/ }).click();
    await s.page.getByRole("button", { name: "Start now instead" }).click();
    const question = s.page.getByRole("alertdialog", { name: "This time is already taken" });
    expect(await question.textContent()).toContain("“Gym” is scheduled during this window. Override for today only — your schedule returns tomorrow.");
    await question.getByRole("button", { name: "Override for today" }).click();
    const dialog = s.page.getByRole("dialog", { name: "Lock in" });
    expect(await dialog.getByRole("button", { name: "Pick a blocklist" }).isDisabled()).toBe(true);
    await dialog.getByRole("radio", { name: /Deep work/ }).click();
    await startFromTheDialog(s, false);
    await s.page.getByRole("region", { name: "Running · Digital detox" }).waitFor();
    const events = await s.page.evaluate(() => JSON.parse(localStorage.getItem("kelvane.schedules.v2")!).events as Array<{ overrides: Array<{ skipOccKey: string; until: number }> }>);
    expect(events[0].overrides).toEqual([{ skipOccKey: expect.stringMatching(/^\d{8}$/), until: expect.any(Number) }]);
    const runs = await s.page.evaluate(() => JSON.parse(localStorage.getItem("kelvane.focus-runs.v1")!).state.runs as Array<{ name: string; hard: boolean }>);
    expect(runs).toEqual([expect.objectContaining({ name: "Digital detox", hard: false })]);
    await expect.poll(() => fake<string[]>(s, `(f) => (f.state.config?.owners ?? []).map((o) => o.kind)`)).toEqual(["run"]);
  });
});
