// Loads the focus modules afresh inside the program (over the fake) or outside it, with a user
// signed in and this Mac's identity known, as the workspace has them.
import { vi } from "vitest";
import type { SessionConfig } from "../../../src/stores/focusSession";
import { FakeNative } from "../../support/fakeNative";
import { insideProgram, outsideProgram } from "../page";

export const USER = { id: "user-1", email: "ada@example.com" };
export const DEVICE = "mac-6f1c2b7e-0d5a-4c1e-9a53-2b8f4d7c9e10";

export interface LoadOptions {
  inside?: boolean;
  signedIn?: boolean;
  fake?: FakeNative;
}

export async function loadFocus(opts: LoadOptions = {}) {
  const inside = opts.inside !== false;
  let fake: FakeNative | null = null;
  if (inside) {
    fake = await insideProgram(opts.fake ?? new FakeNative());
    fake.now = () => Date.now();
  } else outsideProgram();
  const auth = await import("../../../src/account/auth");
  const device = await import("../../../src/account/device");
  const wipe = await import("../../../src/account/wipe");
  const session = await import("../../../src/stores/focusSession");
  const blocking = await import("../../../src/blocking/projection");
  const invites = await import("../../../src/stores/focusInvites");
  const room = await import("../../../src/stores/studyRoom");
  const stores = await import("../../../src/stores");
  if (fake && opts.signedIn !== false) {
    fake.signIn(USER);
    auth.useAuth.setState({ user: { ...USER } });
  }
  if (fake) await device.loadDeviceIdentity();
  return {
    fake: fake!,
    auth,
    device,
    wipe,
    ...session,
    ...blocking,
    ...invites,
    ...room,
    ...stores,
    session: () => session.useFocusSession.getState(),
  };
}

export type Focus = Awaited<ReturnType<typeof loadFocus>>;

export function config(over: Partial<SessionConfig> = {}): SessionConfig {
  return {
    name: "Deep work",
    apps: [{ label: "Slack", fg: "#000", hasIcon: false, chipBg: "#fff" }],
    blockedCount: 2,
    totalMin: 30,
    breaksOn: true,
    blen: 5,
    bevery: 60,
    hardLock: false,
    devCount: 1,
    sound: "none",
    blId: "bl-1",
    bundleIds: ["com.tinyspeck.slackmacgap"],
    domains: ["x.com"],
    ...over,
  };
}

export function storedSession(): unknown {
  const text = localStorage.getItem("kelvane.session.v2");
  return text === null ? null : JSON.parse(text);
}

// Local storage refuses every write of `key` (all keys when none is given) until restored.
export function refuseWrites(key?: string) {
  const original = Storage.prototype.setItem;
  return vi.spyOn(Storage.prototype, "setItem").mockImplementation(function (this: Storage, k: string, v: string) {
    if (key === undefined || k === key) throw new DOMException("quota", "QuotaExceededError");
    return original.call(this, k, v);
  });
}

// Lets every settled promise and pending timer of `ms` run.
export async function elapse(ms = 0): Promise<void> {
  await vi.advanceTimersByTimeAsync(ms);
}
