// A scriptable stand-in for the desktop program behind the page: the same bridge object the shell
// injects (`window.__KELVANE__`), answering every command the page calls with the reply shapes and
// refusal texts of the real command table, from in-memory state that tests set through knobs.
// Vitest installs it on jsdom's window; the Chromium runner injects a bundle of this file before the
// page's scripts (see tests/browser/fakeEntry.ts). No timers of its own: tests drive time.

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
type Args = Record<string, unknown>;
type Handler = (args: Args, fake: FakeNative) => unknown;

export interface CallRecord {
  command: string;
  args: Args;
}

export const PAGE_ORIGIN = "kelvane-app://localhost";

// Texts of the shell's own refusals, as the real bridge words them.
export const ipcError = {
  notFound: (command: string) => `command ${command} not found`,
  notAllowed: (command: string) => `command ${command} is not allowed for this window`,
  invalidArgs: (command: string, key: string, reason: string) =>
    `invalid args \`${key}\` for command \`${command}\`: ${reason}`,
  missingKey: (command: string, key: string) => `command ${command} missing required key ${key}`,
};

function kindName(v: unknown): string {
  if (v === null || v === undefined) return "null";
  if (Array.isArray(v)) return "a sequence";
  switch (typeof v) {
    case "boolean":
      return "a boolean";
    case "number":
      return Number.isInteger(v) ? "an integer" : "a floating-point number";
    case "string":
      return "a string";
    default:
      return "a map";
  }
}

class Refusal {
  constructor(readonly text: string) {}
}

function arg(command: string, args: Args, key: string, kind: "string" | "boolean" | "any" | "object" | "array"): unknown {
  if (!(key in args)) throw new Refusal(ipcError.invalidArgs(command, key, ipcError.missingKey(command, key)));
  const v = args[key];
  const ok =
    kind === "any" ||
    (kind === "string" && typeof v === "string") ||
    (kind === "boolean" && typeof v === "boolean") ||
    (kind === "object" && v !== null && typeof v === "object" && !Array.isArray(v)) ||
    (kind === "array" && Array.isArray(v));
  if (!ok) {
    const expected = { string: "a string", boolean: "a boolean", object: "a map", array: "a sequence", any: "" }[kind];
    throw new Refusal(ipcError.invalidArgs(command, key, `expected ${expected}, found ${kindName(v)}`));
  }
  return v;
}

export const BROWSERS: ReadonlyArray<[string, string]> = [
  ["com.apple.Safari", "Safari"],
  ["com.google.Chrome", "Google Chrome"],
  ["company.thebrowser.Browser", "Arc"],
  ["com.microsoft.edgemac", "Microsoft Edge"],
  ["com.brave.Browser", "Brave"],
  ["com.operasoftware.Opera", "Opera"],
];

export interface FakeUser {
  id: string;
  email: string;
  password: string;
  emailVerified: boolean;
}

export interface FakeKnobs {
  // Projections the helper needs before it reports the requested epoch and generation as applied;
  // "never": it never does; "unsupported": its health does not announce owner projections.
  helperAck: number | "never" | "unsupported";
  helperStatus: {
    binaryFound: boolean;
    translocated: boolean;
    agentInstalled: boolean;
    agentCurrent: boolean;
    running: boolean;
    approval: string;
    lastError: string | null;
    helperPath: string | null;
  };
  notificationStatus: "granted" | "denied" | "undetermined";
  // What the system answers when the page asks for notification permission.
  notificationAnswer: "granted" | "denied" | "undetermined";
  automation: Record<string, { installed: boolean; status: string }>;
  installedApps: Array<{ bundleId: string; name: string; path: string; icon: string | null }>;
  deviceInfo: {
    deviceId: string;
    name: string;
    model: string | null;
    osVersion: string | null;
    appVersion: string;
    hardwareBacked: boolean;
  };
  version: string;
  // Every cloud call fails with this text while set (e.g. "network error: offline").
  cloudError: string | null;
  updateStatus: {
    current: string;
    stage: string;
    available: string | null;
    error: string | null;
    blockedBySession: boolean;
  };
}

function defaultKnobs(): FakeKnobs {
  return {
    helperAck: 1,
    helperStatus: {
      binaryFound: true,
      translocated: false,
      agentInstalled: true,
      agentCurrent: true,
      running: true,
      approval: "enabled",
      lastError: null,
      helperPath: "/Applications/Kelvane.app/Contents/MacOS/kelvane-helper",
    },
    notificationStatus: "undetermined",
    notificationAnswer: "granted",
    automation: Object.fromEntries(BROWSERS.map(([id]) => [id, { installed: id === "com.apple.Safari", status: "unknown" }])),
    installedApps: [],
    deviceInfo: {
      deviceId: "mac-6f1c2b7e-0d5a-4c1e-9a53-2b8f4d7c9e10",
      name: "Test Mac",
      model: "MacBookPro18,3",
      osVersion: "14.5",
      appVersion: "0.2.16",
      hardwareBacked: true,
    },
    version: "0.2.16",
    cloudError: null,
    updateStatus: { current: "0.2.16", stage: "idle", available: null, error: null, blockedBySession: false },
  };
}

interface Listener {
  id: number;
  handler: (e: { event: string; id: number; payload: unknown }) => void;
}

export class FakeNative {
  knobs: FakeKnobs = defaultKnobs();
  readonly calls: CallRecord[] = [];
  // Native state the commands change.
  state = {
    closeGuard: false,
    badge: null as number | null,
    loginItem: false,
    config: null as Args | null,
    epoch: "1734300000000",
    generation: 0,
    projections: 0,
    hardLocks: [] as Args[],
    releasedAllBeforeMs: 0,
    releaseReasons: [] as string[],
    scheduleWindows: [] as Args[],
    automationProbe: [] as string[],
    opened: [] as string[],
    notifications: [] as Array<{ title: string; body: string }>,
    account: null as { userId: string; email: string } | null,
    users: [] as FakeUser[],
    devicesRegistered: 0,
  };
  private overrides = new Map<string, Handler>();
  private held = new Map<string, Array<() => void>>();
  private listeners = new Map<string, Listener[]>();
  private nextListenerId = 1;
  now: () => number = () => Date.now();

  // ---- scripting ----

  // Replaces a command's behaviour: return a value to reply, throw a string to refuse.
  on(command: string, handler: Handler): this {
    this.overrides.set(command, handler);
    return this;
  }
  reply(command: string, value: unknown): this {
    return this.on(command, () => value);
  }
  fail(command: string, text: string): this {
    return this.on(command, () => {
      throw text;
    });
  }
  // The command never answers until `release(command)`.
  hold(command: string): this {
    this.held.set(command, []);
    return this;
  }
  release(command: string): void {
    const waiting = this.held.get(command) ?? [];
    this.held.delete(command);
    for (const go of waiting) go();
  }
  restore(command: string): this {
    this.overrides.delete(command);
    return this;
  }

  callsOf(command: string): Args[] {
    return this.calls.filter((c) => c.command === command).map((c) => c.args);
  }

  // Sends a native event to the page's listeners.
  emit(event: string, payload: unknown = null): void {
    for (const l of [...(this.listeners.get(event) ?? [])]) {
      try {
        l.handler({ event, id: l.id, payload: structuredClone(payload) });
      } catch (e) {
        console.error(e);
      }
    }
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.length ?? 0;
  }

  signIn(user: Partial<FakeUser> & { email: string }): FakeUser {
    const u = this.addUser(user);
    this.state.account = { userId: u.id, email: u.email };
    return u;
  }

  addUser(user: Partial<FakeUser> & { email: string }): FakeUser {
    const u: FakeUser = {
      id: user.id ?? `user-${this.state.users.length + 1}`,
      email: user.email,
      password: user.password ?? "correct horse battery",
      emailVerified: user.emailVerified ?? true,
    };
    this.state.users = this.state.users.filter((x) => x.email !== u.email).concat(u);
    return u;
  }

  // ---- the bridge ----

  async invoke(command: string, rawArgs?: unknown): Promise<unknown> {
    const args = (rawArgs && typeof rawArgs === "object" && !Array.isArray(rawArgs) ? rawArgs : {}) as Args;
    this.calls.push({ command, args: structuredClone(args) });
    if (this.held.has(command)) {
      await new Promise<void>((go) => this.held.get(command)!.push(go));
    }
    try {
      const handler = this.overrides.get(command) ?? COMMANDS[command];
      if (!handler) {
        if (command.startsWith("plugin:")) throw new Refusal(ipcError.notAllowed(command));
        throw new Refusal(ipcError.notFound(command));
      }
      const value = await handler(args, this);
      return value === undefined ? null : structuredClone(value);
    } catch (e) {
      if (e instanceof Refusal) throw e.text;
      throw typeof e === "string" ? e : String((e as Error)?.message ?? e);
    }
  }

  bridge() {
    const invoke = (command: string, args?: unknown) => this.invoke(command, args);
    const listen = async (event: string, handler: Listener["handler"]) => {
      await invoke("plugin:event|listen", { event });
      const id = this.nextListenerId++;
      const list = this.listeners.get(event) ?? [];
      list.push({ id, handler });
      this.listeners.set(event, list);
      return () => unlisten(event, id);
    };
    const unlisten = async (event: string, id: number) => {
      this.listeners.set(event, (this.listeners.get(event) ?? []).filter((l) => l.id !== id));
      await invoke("plugin:event|unlisten", { event, id });
    };
    const windowOp = (op: string, args: Args = {}) => invoke(`plugin:window|${op}`, args).then(() => undefined);
    return Object.freeze({
      invoke,
      event: Object.freeze({ listen, unlisten }),
      window: Object.freeze({
        setBadgeCount: (count: number | null | undefined) => windowOp("set_badge_count", { count: count ?? null }),
        minimize: () => windowOp("minimize"),
        close: () => windowOp("close"),
        startDragging: () => windowOp("start_dragging"),
        toggleMaximize: () => windowOp("toggle_maximize"),
      }),
      app: Object.freeze({
        getVersion: () => invoke("plugin:app|version") as Promise<string>,
        getName: () => invoke("plugin:app|name") as Promise<string>,
        getIdentifier: () => invoke("plugin:app|identifier") as Promise<string>,
      }),
      process: Object.freeze({ restart: () => invoke("plugin:process|restart").then(() => undefined) }),
      settings: Object.freeze({ webDomain: "kelvane.app", faviconHost: "icons.kelvane.app", soundHost: "sounds.kelvane.app" }),
    });
  }

  // Puts the bridge (and the test flag) on a window, as the shell does before the page's scripts.
  install(target: Window): this {
    Object.defineProperty(target, "__KELVANE__", { value: this.bridge(), configurable: true, writable: true });
    Object.defineProperty(target, "__KELVANE_TEST_CONTROL__", { value: true, configurable: true, writable: true });
    return this;
  }

  // ---- helpers used by the command bodies ----

  cloud(): void {
    if (this.knobs.cloudError !== null) throw this.knobs.cloudError;
  }

  signedIn(): { userId: string; email: string } {
    if (!this.state.account) throw "not_authenticated";
    return this.state.account;
  }

  blockingStatus(): Args {
    const config = this.state.config;
    const now = this.now();
    const owners = (config?.owners as Args[] | undefined) ?? [];
    const active = config
      ? owners.length > 0
        ? owners.some((o) => Number(o.endsAtMs) > now)
        : Number(config.endsAtMs) > now
      : false;
    const ack = this.knobs.helperAck;
    const supported = this.knobs.helperStatus.running;
    const announces = supported && ack !== "unsupported";
    const applied = config !== null && announces && typeof ack === "number" && this.state.projections >= ack;
    return {
      active,
      platform: "macos",
      supported,
      appsCount: config ? (config.apps as unknown[]).length : 0,
      domainsCount: config ? (config.domains as unknown[]).length : 0,
      sessionId: config ? (config.sessionId as string) : null,
      helperVersion: supported ? this.knobs.version : null,
      ownerProjectionV2: announces,
      appliedEpoch: applied ? this.state.epoch : null,
      appliedGeneration: applied ? this.state.generation : null,
      requestedEpoch: config ? this.state.epoch : null,
      requestedGeneration: config ? this.state.generation : null,
    };
  }
}

const notYetCloud = (): never => {
  throw "not_authenticated";
};

// ---- default command bodies ----

const COMMANDS: Record<string, Handler> = {
  // application shell
  open_url: (a, f) => {
    const url = arg("open_url", a, "url", "string") as string;
    if (!/^https:\/\//.test(url)) throw "only https links can be opened";
    f.state.opened.push(url);
    return null;
  },
  show_window: () => null,
  set_close_guard: (a, f) => {
    f.state.closeGuard = arg("set_close_guard", a, "locked", "boolean") as boolean;
    return null;
  },
  save_png: (a) => {
    const dataUrl = arg("save_png", a, "dataUrl", "string") as string;
    const filename = arg("save_png", a, "filename", "string") as string;
    if (!dataUrl.includes("base64,")) throw "bad image data: not a base64 data URL";
    return `/Users/test/Downloads/${filename.replace(/[^A-Za-z0-9.-]/g, "")}`;
  },
  notification_permission_status: (_a, f) => f.knobs.notificationStatus,
  request_notification_permission: (_a, f) => {
    if (f.knobs.notificationStatus === "undetermined") f.knobs.notificationStatus = f.knobs.notificationAnswer;
    return f.knobs.notificationStatus;
  },
  open_notification_settings: () => null,
  notify: (a, f) => {
    const title = arg("notify", a, "title", "string") as string;
    const body = arg("notify", a, "body", "string") as string;
    f.state.notifications.push({ title, body });
    return null;
  },

  // blocking, hard locks, schedules
  apply_block: (a, f) => {
    const config = arg("apply_block", a, "config", "object") as Args;
    if (a.expectedOwner !== undefined && a.expectedOwner !== null) {
      if (!f.state.account || f.state.account.userId !== a.expectedOwner) throw "account_changed";
    }
    if (config.protocolVersion === 2 && (!f.knobs.helperStatus.running || f.knobs.helperAck === "unsupported")) {
      throw "Update or enable the blocking helper before starting this session.";
    }
    const { epoch: _e, generation: _g, ...rest } = config;
    const before = JSON.stringify(f.state.config);
    if (before !== JSON.stringify(rest)) f.state.generation += 1;
    f.state.config = rest;
    f.state.projections += 1;
    return f.blockingStatus();
  },
  stop_blocking: (_a, f) => {
    f.state.config = null;
    return null;
  },
  blocking_status: (_a, f) => f.blockingStatus(),
  set_hard_locks: (a, f) => {
    const locks = arg("set_hard_locks", a, "locks", "array") as Args[];
    for (const lock of locks) {
      const i = f.state.hardLocks.findIndex((l) => l.instanceId === lock.instanceId);
      if (i >= 0) f.state.hardLocks[i] = { ...f.state.hardLocks[i], ...lock, sealedAtMs: f.state.hardLocks[i].sealedAtMs };
      else if (Number(lock.endsAtMs) > f.now()) f.state.hardLocks.push({ ...lock });
    }
    return null;
  },
  release_all_hard_locks: (a, f) => {
    const reason = arg("release_all_hard_locks", a, "reason", "string") as string;
    f.state.releaseReasons.push(reason);
    f.state.hardLocks = [];
    f.state.releasedAllBeforeMs = f.now();
    return null;
  },
  hard_lock_state: (_a, f) => {
    const live = f.state.hardLocks.filter((l) => Number(l.endsAtMs) > f.now());
    const ends = live.map((l) => Number(l.endsAtMs));
    return {
      manualInstanceIds: live.filter((l) => l.kind === "manual").map((l) => l.instanceId as string),
      count: live.length,
      unlockedAtMs: 0,
      nextReleaseMs: ends.length ? Math.min(...ends) : null,
      labels: live.map((l) => l.label as string),
      unlockRemainingMs: null,
    };
  },
  set_schedule_windows: (a, f) => {
    f.state.scheduleWindows = arg("set_schedule_windows", a, "windows", "array") as Args[];
    return null;
  },
  block_stats: () => ({ updatedAtMs: 0, apps: {}, domains: {} }),
  automation_status: (_a, f) =>
    BROWSERS.map(([bundleId, name]) => ({ bundleId, name, ...f.knobs.automation[bundleId] })),
  request_automation: (a, f) => {
    f.state.automationProbe = arg("request_automation", a, "bundleIds", "array") as string[];
    return null;
  },
  open_automation_settings: () => null,
  list_installed_apps: (_a, f) => f.knobs.installedApps,

  // helper installation and updates
  helper_status: (_a, f) => f.knobs.helperStatus,
  install_helper: (_a, f) => f.knobs.helperStatus,
  open_login_items_settings: () => null,
  app_login_item_status: (_a, f) => f.state.loginItem,
  set_app_login_item: (a, f) => {
    f.state.loginItem = arg("set_app_login_item", a, "enabled", "boolean") as boolean;
    return f.state.loginItem;
  },
  update_status: (_a, f) => f.knobs.updateStatus,
  check_for_updates: (_a, f) => {
    f.emit("update-event", f.knobs.updateStatus);
    return f.knobs.updateStatus;
  },

  // account
  auth_status: (_a, f) => ({
    authenticated: f.state.account !== null,
    user_id: f.state.account?.userId ?? null,
    email: f.state.account?.email ?? null,
  }),
  auth_login: (a, f) => {
    const email = arg("auth_login", a, "email", "string") as string;
    const password = arg("auth_login", a, "password", "string") as string;
    f.cloud();
    const user = f.state.users.find((u) => u.email === email.toLowerCase() && u.password === password);
    if (!user) throw "Invalid email or password";
    f.state.account = { userId: user.id, email: user.email };
    return { id: user.id, email: user.email, emailVerified: user.emailVerified };
  },
  auth_register: (a, f) => {
    const email = (arg("auth_register", a, "email", "string") as string).toLowerCase();
    const password = arg("auth_register", a, "password", "string") as string;
    f.cloud();
    if (f.state.users.some((u) => u.email === email)) throw "Email already registered";
    const user = f.addUser({ email, password, emailVerified: false });
    f.state.account = { userId: user.id, email: user.email };
    return { id: user.id, email: user.email, emailVerified: false };
  },
  auth_adopt_token: (a, f) => {
    const token = arg("auth_adopt_token", a, "token", "string") as string;
    f.cloud();
    const user = f.state.users.find((u) => `token-${u.id}` === token);
    if (!user) throw "unauthorized";
    f.state.account = { userId: user.id, email: user.email };
    return { id: user.id, email: user.email, emailVerified: user.emailVerified };
  },
  auth_logout: (_a, f) => {
    f.state.account = null;
    return null;
  },
  auth_verify_email_request: (_a, f) => {
    const account = f.signedIn();
    f.cloud();
    return { alreadyVerified: false, email: account.email, expiresInMinutes: 15 };
  },
  auth_verify_email: (a, f) => {
    const code = arg("auth_verify_email", a, "code", "string") as string;
    const account = f.signedIn();
    f.cloud();
    if (code !== "123456") throw "Incorrect or expired code";
    const user = f.state.users.find((u) => u.id === account.userId);
    if (user) user.emailVerified = true;
    return { alreadyVerified: false, email: account.email };
  },
  auth_password_reset_request: (a, f) => {
    arg("auth_password_reset_request", a, "email", "string");
    f.cloud();
    return null;
  },
  account_delete: (_a, f) => {
    f.signedIn();
    f.cloud();
    f.state.account = null;
    return null;
  },

  // this Mac
  device_info: (_a, f) => f.knobs.deviceInfo,
  register_device_cmd: (_a, f) => {
    f.signedIn();
    f.cloud();
    f.state.devicesRegistered += 1;
    return null;
  },
  device_list: (_a, f) => {
    f.signedIn();
    f.cloud();
    return { devices: [] };
  },
  device_remove: notYetCloud,
  unpair_device: notYetCloud,

  // framework commands of the permission table the page uses
  "plugin:event|listen": () => null,
  "plugin:event|unlisten": () => null,
  "plugin:window|set_badge_count": (a, f) => {
    f.state.badge = (a.count as number | null) ?? null;
    return null;
  },
  "plugin:window|start_dragging": () => null,
  "plugin:window|toggle_maximize": () => null,
  "plugin:window|minimize": () => null,
  "plugin:window|close": () => null,
  "plugin:app|version": (_a, f) => f.knobs.version,
  "plugin:app|name": () => "Kelvane",
  "plugin:app|identifier": () => "in.kelvane.desktop",
  "plugin:process|restart": () => null,
};

export const FAKE_COMMANDS: readonly string[] = Object.keys(COMMANDS);
