// The fake program against the real command table, for every command the program builds today:
// the same reply keys and the same refusal texts. A command the fake answers differently would let
// a page test pass against behaviour the program does not have.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { FakeNative } from "../support/fakeNative";
import { PROGRAM, RealProgram } from "./realProgram";

function projection() {
  const endsAtMs = Date.now() + 3_600_000;
  return {
    protocolVersion: 2,
    owners: [{ instanceId: "manual", kind: "manual", apps: [], domains: ["example.com"], mode: "blocklist", hard: false, endsAtMs }],
    sessionId: "contract-session",
    apps: [],
    domains: ["example.com"],
    mode: "blocklist",
    hardLock: false,
    adult: false,
    endsAtMs,
  };
}

function hardLock() {
  const now = Date.now();
  return {
    instanceId: "manual-contract",
    label: "Deep work",
    kind: "manual",
    apps: [],
    domains: ["example.com"],
    sealedAtMs: now,
    endsAtMs: now + 3_600_000,
  };
}

type Case = [label: string, command: string, args: Record<string, unknown>, compare: "value" | "keys" | "refusal"];

const CASES: Case[] = [
  ["the idle blocking status", "blocking_status", {}, "keys"],
  ["the hard-lock view", "hard_lock_state", {}, "keys"],
  ["empty block statistics", "block_stats", {}, "value"],
  ["the feedback board signed out", "feedback_list", { sort: "top" }, "refusal"],
  ["a vote signed out", "feedback_vote", { id: "idea-1" }, "refusal"],
  ["an idea without its description", "feedback_submit", { title: "Dark mode" }, "refusal"],
  ["no installed applications", "list_installed_apps", {}, "value"],
  ["the close guard", "set_close_guard", { locked: false }, "value"],
  ["a close guard given as text", "set_close_guard", { locked: "true" }, "refusal"],
  ["a close guard without its flag", "set_close_guard", {}, "refusal"],
  ["no hard locks", "set_hard_locks", { locks: [] }, "value"],
  ["one hard lock", "set_hard_locks", { locks: [hardLock()] }, "value"],
  ["the view of one hard lock", "hard_lock_state", {}, "keys"],
  ["the notification permission", "notification_permission_status", {}, "keys"],
  ["asking for the notification permission", "request_notification_permission", {}, "keys"],
  ["hard locks given as a map", "set_hard_locks", { locks: {} }, "refusal"],
  ["no schedule windows", "set_schedule_windows", { windows: [] }, "value"],
  ["releasing every hard lock", "release_all_hard_locks", { reason: "account-switch" }, "value"],
  ["releasing without a reason", "release_all_hard_locks", {}, "refusal"],
  ["a projection of one owner", "apply_block", { config: projection() }, "keys"],
  ["a hard-locked projection with nothing to block", "apply_block", { config: { ...projection(), owners: [], apps: [], domains: [], hardLock: true } }, "refusal"],
  ["stopping the projection", "stop_blocking", {}, "value"],
  ["stopping with nothing to stop", "stop_blocking", {}, "value"],
  ["bringing the window forward", "show_window", {}, "value"],
  ["automation probes given as text", "request_automation", { bundleIds: "com.apple.Safari" }, "refusal"],
  ["the installed browsers' Automation permission", "automation_status", {}, "keys"],
  ["the Automation pane", "open_automation_settings", {}, "value"],
  ["an http link", "open_url", { url: "http://kelvane.app/faq" }, "refusal"],
  ["a link to another host", "open_url", { url: "https://example.com/" }, "refusal"],
  ["a link to an address", "open_url", { url: "https://127.0.0.1/" }, "refusal"],
  ["a link on another port", "open_url", { url: "https://kelvane.app:8443/" }, "refusal"],
  ["a link with credentials", "open_url", { url: "https://me:pw@kelvane.app/" }, "refusal"],
  ["a link with a control character", "open_url", { url: "https://kelvane.app/\u0007" }, "refusal"],
  ["an image that is not a data URL", "save_png", { dataUrl: "hello", filename: "card.png" }, "refusal"],
  ["an image that is not a PNG", "save_png", { dataUrl: "data:image/png;base64,IyEvYmluL3No", filename: "y.sh" }, "refusal"],
  ["a link whose host readers see differently", "open_url", { url: "https://kelvane.app\\@evil.example/" }, "refusal"],
  ["no pending invitations while signed out", "focus_invites_pending", {}, "value"],
  ["an invitation to no device", "focus_invite_send", { input: { session_id: "s1", session_name: null, duration_seconds: 1500, ends_at: null, hard_lock: false, target_device_ids: [] } }, "value"],
  ["an invitation while signed out", "focus_invite_send", { input: { session_id: "s1", session_name: "Deep work", duration_seconds: 1500, ends_at: null, hard_lock: false, target_device_ids: ["mac-b"] } }, "refusal"],
  ["accepting while signed out", "focus_invite_accept", { id: "i1" }, "refusal"],
  ["declining while signed out", "focus_invite_decline", { id: "i1" }, "refusal"],
  ["a finished session for an account not signed in", "focus_event_enqueue_v2", { ownerUserId: "u1", event: { clientEventId: "e1" } }, "refusal"],
  ["flushing while signed out", "focus_events_flush_v2", {}, "refusal"],
  // The account, signed out (nothing reaches the cloud service: every call stops at the missing
  // session or at its arguments).
  ["the signed-out account", "auth_status", {}, "value"],
  ["signing in without a password", "auth_login", { email: "a@example.com" }, "refusal"],
  ["signing up with a password given as a number", "auth_register", { email: "a@example.com", password: 12345678 }, "refusal"],
  ["adopting without a token", "auth_adopt_token", {}, "refusal"],
  ["signing out while signed out", "auth_logout", {}, "value"],
  ["asking for a code while signed out", "auth_verify_email_request", {}, "refusal"],
  ["a code while signed out", "auth_verify_email", { code: "123456" }, "refusal"],
  ["a password reset without an address", "auth_password_reset_request", {}, "refusal"],
  ["deleting the account while signed out", "account_delete", {}, "refusal"],
  ["the onboarding answers without their body", "onboarding_submit", {}, "refusal"],
  ["a funnel run without its body", "funnel_track", {}, "refusal"],
  ["a session end without its id", "focus_session_end", {}, "refusal"],
  ["withdrawing a vote while signed out", "feedback_unvote", { id: "idea-1" }, "refusal"],
  ["a report without its reason", "feedback_report", { id: "idea-1" }, "refusal"],
  // Devices.
  ["this Mac's identity", "device_info", {}, "keys"],
  ["registering while signed out", "register_device_cmd", {}, "refusal"],
  ["the device list while signed out", "device_list", {}, "refusal"],
  ["removing a device with a bad id", "device_remove", { deviceId: "../x" }, "refusal"],
  ["removing a device while signed out", "device_remove", { deviceId: "mac-b" }, "refusal"],
  ["unpairing while signed out", "unpair_device", {}, "refusal"],
  // Study rooms, signed out.
  ["the room state while signed out", "friend_focus_state", {}, "value"],
  ["refreshing the room while signed out", "friend_focus_refresh", {}, "refusal"],
  ["creating a room without its input", "friend_focus_create", {}, "refusal"],
  ["previewing an invitation without its code", "friend_focus_preview", {}, "refusal"],
  ["joining without the input", "friend_focus_join", {}, "refusal"],
  ["being ready without the flag", "friend_focus_ready", {}, "refusal"],
  ["starting a room while signed out", "friend_focus_start", {}, "refusal"],
  ["leaving a room while signed out", "friend_focus_leave", {}, "refusal"],
  ["the room alerts while signed out", "friend_focus_notification_preference", {}, "refusal"],
  // Updates, the helper, the login item, notifications and System Settings.
  ["the update status", "update_status", {}, "keys"],
  ["checking for updates", "check_for_updates", {}, "keys"],
  ["the helper status", "helper_status", {}, "keys"],
  ["installing the helper", "install_helper", {}, "keys"],
  ["the open-at-login item", "app_login_item_status", {}, "value"],
  ["the open-at-login item given as text", "set_app_login_item", { enabled: "yes" }, "refusal"],
  ["a notification without its body", "notify", { title: "Kelvane" }, "refusal"],
  ["the Notifications pane", "open_notification_settings", {}, "value"],
  ["the Login Items pane", "open_login_items_settings", {}, "value"],
  ["the program's version", "plugin:app|version", {}, "keys"],
  ["an unknown command", "no_such_command", {}, "refusal"],
  ["a framework command outside the permission table", "plugin:dialog|message", {}, "refusal"],
];

const sortedKeys = (v: unknown): unknown =>
  Array.isArray(v)
    ? v.map(sortedKeys)
    : v && typeof v === "object"
      ? Object.keys(v).sort()
      : typeof v;

describe.skipIf(!PROGRAM)("the fake program against the real command table", () => {
  let real: RealProgram;
  const fake = new FakeNative();

  beforeAll(async () => {
    real = new RealProgram();
    await real.start();
  }, 120_000);
  afterAll(() => real?.stop());

  it.each(CASES)("%s (%s)", async (_label, command, args, compare) => {
    const actual = await real.invoke(command, args);
    let expected: { ok: boolean; value: unknown };
    try {
      expected = { ok: true, value: await fake.invoke(command, args) };
    } catch (e) {
      expected = { ok: false, value: String(e) };
    }
    expect(expected.ok, `fake: ${JSON.stringify(expected.value)}`).toBe(actual.ok);
    if (compare === "keys") expect(sortedKeys(expected.value)).toEqual(sortedKeys(actual.value));
    else expect(expected.value).toEqual(actual.value);
  });

  it("keeps the side effects of those commands in the test's own world", async () => {
    // The update check reached the local cloud service (which has nothing newer), and the Automation
    // pane was opened in the simulated Mac only.
    const checked = await real.invoke("check_for_updates", {});
    expect(checked).toMatchObject({ ok: true, value: { stage: "idle", error: null, available: null } });
    expect(real.openedSettings()).toContain("Privacy_Automation");
  });
});
