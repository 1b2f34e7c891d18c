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

// How the program names the kind of a JSON value in its argument errors.
function kindName(v: unknown): string {
  if (v === null || v === undefined) return "null";
  if (Array.isArray(v)) return "array";
  switch (typeof v) {
    case "boolean":
      return "boolean";
    case "number":
      return !Number.isInteger(v) ? "number with a fraction" : v < 0 ? "integer" : "unsigned integer";
    case "string":
      return "string";
    default:
      return "object";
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
  // What opening the Login Items settings answers: null when the settings opened, else what to do
  // instead (the simulated Mac, which has no System Settings window, names its terminal command).
  loginItemsSettingsAnswer: string | null;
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
    loginItemsSettingsAnswer:
      "This simulated Mac has no System Settings window. Approve Kelvane's background item from a terminal: macsimctl login-items approve",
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
    devices: [] as Args[],
    deviceMax: 3 as number | null,
    feedback: [] as Args[],
    // What the helper counted (BlockStats.json).
    blockStats: { updatedAtMs: 0, apps: {} as Record<string, number>, domains: {} as Record<string, number> },
    onboardingSubmissions: [] as unknown[],
    funnelTracks: [] as unknown[],
    sessionEnds: [] as string[],
    invites: [] as Args[],
    acceptedInvites: [] as Args[],
    sentInvites: [] as Args[],
    outbox: [] as Array<{ owner: string; event: Args }>,
    delivered: [] as Args[],
    room: null as Args | null,
    roomBlocklistId: null as string | null,
    // This Mac's protection for the room while armed, and the last one that finished.
    roomLocal: null as { id: string; roomId: unknown; startedAtMs: number; endsAtMs: number; hardLock: boolean } | null,
    roomCompleted: null as Args | null,
    roomNotifications: true,
    // Rooms other people host, by invite code, for preview and join.
    rooms: {} as Record<string, Args>,
  };
  private overrides = new Map<string, Handler>();
  private held = new Map<string, Array<() => void>>();
  private listeners = new Map<string, Listener[]>();
  private nextListenerId = 1;
  now: () => number = () => Date.now();
  // The page settings the program hands to the page (hosts of outside services).
  settings = { webDomain: "kelvane.app", faviconHost: "icons.kelvane.app", soundHost: "sounds.kelvane.app" };
  // Hosts `open_url` opens: the product's web domain and its "www." form.
  linkHosts: string[] = ["kelvane.app", "www.kelvane.app"];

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
    const fake = this;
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
      // Read when the page reads it, so a test may point a host at a loopback server first.
      get settings() {
        return Object.freeze({ ...fake.settings });
      },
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

const OWN_IDS = ["in.kelvane.desktop", "in.kelvane.desktop.helper", "in.kelvane.desktop.app"];

const ROOM_SIGN_IN = "Sign in to focus with friends.";

// A running room ends at its shared end; this Mac's protection then becomes the completed session.
function settleRoom(f: FakeNative): void {
  const room = f.state.room;
  if (!room || room.status !== "active" || !(Date.parse(String(room.endsAt)) <= f.now())) return;
  room.status = "ended";
  const local = f.state.roomLocal;
  if (local) f.state.roomCompleted = { ...local, endedAtMs: local.endsAtMs };
  f.state.roomLocal = null;
}

function roomView(f: FakeNative): Args {
  const account = f.state.account;
  settleRoom(f);
  return {
    room: f.state.room ? structuredClone(f.state.room) : null,
    blocklistId: f.state.roomBlocklistId,
    error: null,
    pendingLeave: false,
    localSession: f.state.roomLocal ? { ...f.state.roomLocal } : null,
    completedSession: f.state.roomCompleted ? { ...f.state.roomCompleted } : null,
    accountId: account?.userId ?? null,
  };
}

function roomAccount(f: FakeNative): { userId: string; email: string } {
  if (!f.state.account) throw ROOM_SIGN_IN;
  f.cloud();
  return f.state.account;
}

function openRoom(f: FakeNative): Args {
  if (!f.state.room) throw "Join or create a room first.";
  if (f.state.room.status !== "waiting") throw "This room has already started or ended.";
  return f.state.room;
}

function validCode(code: unknown): string {
  const c = typeof code === "string" ? code.replace(/[\s-]/g, "").toUpperCase() : "";
  if (!/^[A-Z0-9]{8}$/.test(c)) throw "Enter the 8-character invite code.";
  return c;
}

function me(f: FakeNative, displayName: unknown, role: "host" | "member"): Args {
  return {
    id: f.state.account!.userId,
    displayName: typeof displayName === "string" && displayName ? displayName : f.state.account!.email.split("@")[0],
    ready: false,
    role,
    isMe: true,
  };
}

// ---- default command bodies ----

const COMMANDS: Record<string, Handler> = {
  // application shell
  open_url: (a, f) => {
    const url = arg("open_url", a, "url", "string") as string;
    if (new TextEncoder().encode(url).length > 2048) throw "url is too long";
    if (/[\u0000-\u001f\u007f-\u009f]/.test(url)) throw "url contains control characters";
    let parsed: URL;
    try {
      parsed = new URL(url);
    } catch {
      throw "url is not a valid absolute URL";
    }
    if (parsed.protocol !== "https:") throw "only https URLs are allowed";
    // The authority as a reader of the generic syntax sees it (up to the first "/", "?" or "#").
    const authority = /^\s*[^:]*:[\\/]*([^/?#]*)/.exec(url)?.[1] ?? "";
    if (parsed.username || parsed.password || authority.split("@").length > 2) throw "url must not carry credentials";
    if (authority.includes("\\")) throw "url has an ambiguous host";
    if (/^[\d.]+$/.test(parsed.hostname) || parsed.hostname.startsWith("[")) throw "url must name a host, not an address";
    if (parsed.port && parsed.port !== "443") throw "url names an unexpected port";
    if (!f.linkHosts.includes(parsed.hostname)) throw "url host is not one we open";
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
    const at = dataUrl.indexOf("base64,");
    if (at < 0) throw "not a base64 data URL";
    let bytes: string;
    try {
      bytes = atob(dataUrl.slice(at + "base64,".length));
    } catch {
      throw "bad image data: invalid base64";
    }
    if (!bytes.startsWith("\x89PNG\r\n\x1a\n")) throw "bad image data: not a PNG image";
    const stem = filename.replace(/[^A-Za-z0-9.-]/g, "").replace(/(\.png)+$/i, "");
    return `/Users/test/Downloads/${stem || "-2"}.png`;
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
    if (config.protocolVersion === 2) {
      const owners = config.owners;
      if (!Array.isArray(owners)) throw "missing owners";
      const ids = new Set<unknown>();
      for (const o of owners as Args[]) {
        const end = o.endsAtMs as number;
        const resume = o.resumeAtMs as number | undefined;
        const ok =
          typeof o.instanceId === "string" &&
          o.instanceId !== "" &&
          !ids.has(o.instanceId) &&
          Number.isFinite(end) &&
          (resume === undefined || (Number.isFinite(resume) && resume >= 0 && resume <= end)) &&
          (o.mode === "blocklist" || o.mode === "allowlist");
        if (!ok) throw "invalid owner projection";
        ids.add(o.instanceId);
      }
    }
    const apps = ((config.apps as string[]) ?? []).filter((id) => !OWN_IDS.includes(id));
    if (config.hardLock && config.mode === "blocklist" && apps.length === 0 && !(config.domains as string[])?.length && !config.adult) {
      throw "no_targets: a hard-locked block with nothing to block is refused";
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
  block_stats: (_a, f) => structuredClone(f.state.blockStats),
  // As the program: the installed browsers only.
  automation_status: (_a, f) =>
    BROWSERS.filter(([bundleId]) => f.knobs.automation[bundleId].installed).map(([bundleId, name]) => ({
      bundleId,
      name,
      ...f.knobs.automation[bundleId],
    })),
  request_automation: (a, f) => {
    f.state.automationProbe = arg("request_automation", a, "bundleIds", "array") as string[];
    return null;
  },
  open_automation_settings: () => null,
  list_installed_apps: (_a, f) => f.knobs.installedApps,

  // helper installation and updates
  helper_status: (_a, f) => f.knobs.helperStatus,
  install_helper: (_a, f) => f.knobs.helperStatus,
  open_login_items_settings: (_a, f) => f.knobs.loginItemsSettingsAnswer,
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
    if (f.state.users.some((u) => u.email === email)) throw "An account with this email already exists.";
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
    // The verification commands say it in words of their own when no session is stored.
    if (!f.state.account) throw "not signed in";
    const account = f.signedIn();
    f.cloud();
    return { alreadyVerified: false, email: account.email, expiresInMinutes: 15 };
  },
  auth_verify_email: (a, f) => {
    const code = arg("auth_verify_email", a, "code", "string") as string;
    if (!f.state.account) throw "not signed in";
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
  // The service forgets the account: a later sign-in with its address is refused.
  account_delete: (_a, f) => {
    const account = f.signedIn();
    f.cloud();
    f.state.users = f.state.users.filter((u) => u.id !== account.userId);
    f.state.account = null;
    return null;
  },

  // this Mac
  device_info: (_a, f) => f.knobs.deviceInfo,
  register_device_cmd: (_a, f) => {
    // Signed out there is nothing to register: the program answers null without a request.
    if (!f.state.account) return null;
    f.cloud();
    f.state.devicesRegistered += 1;
    return null;
  },
  device_list: (_a, f) => {
    f.signedIn();
    f.cloud();
    return { devices: f.state.devices, max: 3, this_device_id: f.knobs.deviceInfo.deviceId };
  },
  device_remove: (a, f) => {
    const id = arg("device_remove", a, "deviceId", "string") as string;
    f.signedIn();
    if (!/^[A-Za-z0-9._-]{1,200}$/.test(id)) throw "invalid device id";
    f.cloud();
    f.state.devices = f.state.devices.filter((d) => d.id !== id && d.deviceId !== id);
    return null;
  },
  unpair_device: (_a, f) => {
    f.signedIn();
    f.cloud();
    f.state.devices = f.state.devices.filter((d) => d.deviceId !== f.knobs.deviceInfo.deviceId);
    return null;
  },

  // feedback, onboarding, funnel, session end
  feedback_list: (a, f) => {
    const sort = arg("feedback_list", a, "sort", "string") === "new" ? "new" : "top";
    f.signedIn();
    f.cloud();
    const requests = [...f.state.feedback].sort((x, y) =>
      sort === "new" ? String(y.createdAt).localeCompare(String(x.createdAt)) : Number(y.voteCount) - Number(x.voteCount),
    );
    return { requests };
  },
  feedback_vote: (a, f) => {
    const id = arg("feedback_vote", a, "id", "string") as string;
    f.signedIn();
    f.cloud();
    const item = f.state.feedback.find((r) => r.id === id);
    if (!item) throw "Not found";
    if (!item.hasVoted) item.voteCount = Number(item.voteCount) + 1;
    item.hasVoted = true;
    return { voteCount: item.voteCount, hasVoted: true };
  },
  feedback_unvote: (a, f) => {
    const id = arg("feedback_unvote", a, "id", "string") as string;
    f.signedIn();
    f.cloud();
    const item = f.state.feedback.find((r) => r.id === id);
    if (item?.hasVoted) {
      item.voteCount = Number(item.voteCount) - 1;
      item.hasVoted = false;
    }
    return null;
  },
  feedback_report: (a, f) => {
    arg("feedback_report", a, "id", "string");
    arg("feedback_report", a, "reason", "string");
    f.signedIn();
    f.cloud();
    return null;
  },
  feedback_submit: (a, f) => {
    const title = arg("feedback_submit", a, "title", "string") as string;
    const body = arg("feedback_submit", a, "body", "string") as string;
    f.signedIn();
    f.cloud();
    f.state.feedback.push({
      id: `fb-${f.state.feedback.length + 1}`,
      title,
      body,
      voteCount: 1,
      hasVoted: true,
      createdAt: new Date(f.now()).toISOString(),
    });
    return null;
  },
  onboarding_submit: (a, f) => {
    const body = arg("onboarding_submit", a, "body", "any");
    if (!f.state.account) return { kind: "error", message: "not_authenticated", permanent: false };
    if (f.knobs.cloudError?.startsWith("network error")) return { kind: "offline" };
    f.state.onboardingSubmissions.push(body);
    return { kind: "ok", record: null };
  },
  funnel_track: (a, f) => {
    const body = arg("funnel_track", a, "body", "any");
    if (f.knobs.cloudError !== null) return false;
    f.state.funnelTracks.push(body);
    return true;
  },
  focus_session_end: (a, f) => {
    const id = arg("focus_session_end", a, "sessionId", "string") as string;
    if (!f.state.account) return null;
    f.cloud();
    f.state.sessionEnds.push(id);
    return null;
  },

  // invitations between the user's own devices
  focus_invites_pending: (_a, f) => (f.state.account ? f.state.invites : []),
  focus_invite_send: (a, f) => {
    const input = arg("focus_invite_send", a, "input", "object") as Args;
    const targets = Array.isArray(input.target_device_ids) ? [...new Set(input.target_device_ids as string[])] : [];
    if (targets.length === 0) return { delivery: [], invited: 0 };
    if (targets.length > 50) throw "Choose at most 50 devices for this session.";
    f.signedIn();
    f.cloud();
    f.state.sentInvites.push(input);
    return { delivery: targets.map((id) => ({ deviceId: id, status: "sent" })), invited: targets.length };
  },
  focus_invite_accept: (a, f) => {
    const id = arg("focus_invite_accept", a, "id", "string") as string;
    f.signedIn();
    f.cloud();
    // Accepting again answers the same invitation: the session store re-accepts it before arming.
    const invite = f.state.invites.find((i) => i.id === id) ?? f.state.acceptedInvites.find((i) => i.id === id);
    if (!invite) throw "Invitation not found";
    f.state.invites = f.state.invites.filter((i) => i.id !== id);
    f.state.acceptedInvites = [...f.state.acceptedInvites.filter((i) => i.id !== id), invite];
    return { invite: { ...invite, status: "accepted" } };
  },
  focus_invite_decline: (a, f) => {
    const id = arg("focus_invite_decline", a, "id", "string") as string;
    f.signedIn();
    f.cloud();
    f.state.invites = f.state.invites.filter((i) => i.id !== id);
    return null;
  },

  // the focus-event outbox
  focus_event_enqueue_v2: (a, f) => {
    const owner = arg("focus_event_enqueue_v2", a, "ownerUserId", "string") as string;
    const event = arg("focus_event_enqueue_v2", a, "event", "any") as Args;
    if (!f.state.account || f.state.account.userId !== owner) throw "account_changed";
    const id = event && typeof event === "object" ? event.clientEventId : undefined;
    if (typeof id !== "string" || id.length === 0 || id.length > 256) throw "missing_event_id";
    if (event.deviceId !== f.knobs.deviceInfo.deviceId) throw "device_mismatch";
    const same = f.state.outbox.find((o) => o.owner === owner && o.event.clientEventId === id);
    if (same) {
      if (JSON.stringify(same.event) !== JSON.stringify(event)) throw "event_id_conflict";
      return null;
    }
    f.state.outbox.push({ owner, event: structuredClone(event) });
    return null;
  },
  focus_events_flush_v2: (_a, f) => {
    const account = f.state.account;
    if (!account) throw "not_authenticated";
    f.cloud();
    const mine = f.state.outbox.filter((o) => o.owner === account.userId);
    f.state.outbox = f.state.outbox.filter((o) => o.owner !== account.userId);
    f.state.delivered.push(...mine.map((o) => o.event));
    return mine.length;
  },

  // study rooms
  friend_focus_state: (_a, f) => {
    // As the program does: signed out, the view is empty rather than an error.
    if (!f.state.account)
      return { room: null, blocklistId: null, error: null, pendingLeave: false, localSession: null, completedSession: null, accountId: null };
    return roomView(f);
  },
  friend_focus_refresh: (_a, f) => {
    roomAccount(f);
    return roomView(f);
  },
  friend_focus_create: (a, f) => {
    const input = arg("friend_focus_create", a, "input", "object") as Args;
    roomAccount(f);
    if (f.state.config && f.blockingStatus().active) throw "session_busy: finish the current focus first";
    if (f.state.room) throw "Leave or close your current room first.";
    const minutes = input.durationMinutes;
    if (typeof minutes !== "number" || !Number.isInteger(minutes) || minutes < 15 || minutes > 779) {
      throw "Choose a duration between 15 and 779 minutes.";
    }
    const name = typeof input.name === "string" ? input.name : null;
    if ((name && [...name].length > 40) || (typeof input.displayName === "string" && [...input.displayName].length > 40)) {
      throw "Names must be 40 characters or fewer.";
    }
    const now = f.now();
    f.state.room = {
      id: `room-${now}`,
      inviteCode: "KLVN2345",
      name,
      durationMinutes: minutes,
      hardLock: input.hardLock === true,
      status: "waiting",
      startsAt: null,
      endsAt: null,
      expiresAt: new Date(now + 3_600_000).toISOString(),
      members: [me(f, input.displayName, "host")],
      me: { isHost: true, ready: false },
    };
    f.state.roomBlocklistId = null;
    return roomView(f);
  },
  friend_focus_preview: (a, f) => {
    const code = validCode(arg("friend_focus_preview", a, "code", "string"));
    f.cloud();
    const room = f.state.rooms[code];
    if (!room) throw "Invitation not found";
    return {
      code,
      name: room.name ?? null,
      durationMinutes: room.durationMinutes,
      hardLock: room.hardLock,
      memberCount: (room.members as unknown[]).length,
      capacity: 4,
    };
  },
  friend_focus_join: (a, f) => {
    const input = arg("friend_focus_join", a, "input", "object") as Args;
    const code = validCode(input.code);
    roomAccount(f);
    if (f.state.room) throw "Leave or close your current room first.";
    const room = f.state.rooms[code];
    if (!room) throw "Invitation not found";
    if (room.hardLock && input.acceptedHardLock !== true) throw "Hard Lock consent is required on this Mac.";
    const joined = structuredClone(room);
    (joined.members as Args[]).push(me(f, input.displayName, "member"));
    joined.me = { isHost: false, ready: false };
    f.state.room = joined;
    return roomView(f);
  },
  friend_focus_ready: (a, f) => {
    const ready = arg("friend_focus_ready", a, "ready", "boolean") as boolean;
    arg("friend_focus_ready", a, "blocklistId", "any");
    arg("friend_focus_ready", a, "targets", "any");
    roomAccount(f);
    const room = openRoom(f);
    const targets = a.targets as { apps?: unknown[]; domains?: unknown[] } | null;
    if (ready && !targets) throw "Choose a private blocklist first.";
    if (ready && !(targets?.apps?.length || targets?.domains?.length)) throw "no_targets";
    if (ready && !f.knobs.helperStatus.running) throw "helper_unavailable: update or enable the Mac blocking helper";
    room.me = { ...(room.me as Args), ready };
    for (const m of room.members as Args[]) if (m.isMe) m.ready = ready;
    f.state.roomBlocklistId = ready ? ((a.blocklistId as string | null) ?? null) : null;
    return roomView(f);
  },
  friend_focus_start: (_a, f) => {
    roomAccount(f);
    const room = openRoom(f);
    const members = room.members as Args[];
    if (!(room.me as Args).isHost || members.length < 2 || members.length > 4 || !members.every((m) => m.ready)) {
      throw "Only the host can start after everyone is ready (2–4 people).";
    }
    const now = f.now();
    room.status = "active";
    room.startsAt = new Date(now).toISOString();
    room.endsAt = new Date(now + Number(room.durationMinutes) * 60_000).toISOString();
    // This Mac readied with a private list, so its protection arms with the room.
    if (f.state.roomBlocklistId) {
      const endsAtMs = Date.parse(String(room.endsAt));
      f.state.roomLocal = { id: `rs-${now}`, roomId: room.id, startedAtMs: now, endsAtMs, hardLock: room.hardLock === true };
    }
    return roomView(f);
  },
  friend_focus_leave: (_a, f) => {
    if (!f.state.account) throw ROOM_SIGN_IN;
    if (!f.state.room) throw "No room is open.";
    if (f.state.room.status === "active" && f.state.room.hardLock && Date.parse(String(f.state.room.endsAt)) > f.now()) {
      throw "A Hard Lock room cannot be left before the shared timer ends.";
    }
    if (f.state.roomLocal) f.state.roomCompleted = { ...f.state.roomLocal, endedAtMs: f.now() };
    f.state.roomLocal = null;
    f.state.room = null;
    f.state.roomBlocklistId = null;
    const view = roomView(f);
    f.emit("friend-focus-changed", view);
    return view;
  },
  friend_focus_notification_preference: (a, f) => {
    if (typeof a.enabled === "boolean") f.state.roomNotifications = a.enabled;
    return f.state.roomNotifications;
  },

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
