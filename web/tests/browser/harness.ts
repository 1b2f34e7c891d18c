// Runs the built page (web/dist) in Debian's Chromium, served on loopback, with the fake program
// injected before the page's scripts. Every request that would leave 127.0.0.1 is refused and
// recorded, and so is every console error and uncaught error: `Session.verify()` fails on either.
import { createReadStream, existsSync, statSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { extname, join, normalize, resolve } from "node:path";
import { chromium, type Browser, type BrowserContext, type Locator, type Page } from "playwright-core";
import { afterAll, afterEach, beforeAll } from "vitest";
import type { FakeKnobs } from "../support/fakeNative";

export const WEB_DIR = resolve(import.meta.dirname, "../..");
export const DIST_DIR = join(WEB_DIR, "dist");
export const FAKE_BUNDLE = join(import.meta.dirname, ".build", "fake.js");

const CHROMIUM = process.env.KELVANE_CHROMIUM ?? "/usr/bin/chromium";

const TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".gif": "image/gif",
  ".mp4": "video/mp4",
  ".json": "application/json",
};

// The focus sounds the build made (tools/make-sounds.mjs), served under /Sounds as the sound host
// serves them; every request for one is recorded, as the path the page asked for.
export const SOUNDS_DIR = process.env.KELVANE_SOUNDS_DIR ?? resolve(WEB_DIR, "../build/sounds");
export const soundRequests: string[] = [];

const PIXEL_PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==",
  "base64",
);

function serveDist(): Promise<Server> {
  const server = createServer((req, res) => {
    const raw = new URL(req.url ?? "/", "http://127.0.0.1").pathname;
    const path = decodeURIComponent(raw);
    if (path.startsWith("/Sounds/")) {
      soundRequests.push(raw);
      const sound = normalize(join(SOUNDS_DIR, path.slice("/Sounds/".length)));
      if (!sound.startsWith(SOUNDS_DIR + "/") || !existsSync(sound) || !statSync(sound).isFile()) {
        res.writeHead(404).end();
        return;
      }
      res.writeHead(200, { "content-type": "audio/mpeg", "content-length": statSync(sound).size, "accept-ranges": "none" });
      createReadStream(sound).pipe(res);
      return;
    }
    if (path === "/tuto.html") {
      // The product site's tutorial page, for a test that points the web host here.
      res.writeHead(200, { "content-type": "text/html; charset=utf-8" }).end('<!doctype html><html lang="en"><title>Tutorial</title><p>Tutorial</p></html>');
      return;
    }
    if (path.startsWith("/ip3/")) {
      // The favicon service: one transparent pixel for every site.
      res.writeHead(200, { "content-type": "image/png" }).end(PIXEL_PNG);
      return;
    }
    const file = normalize(join(DIST_DIR, path === "/" ? "index.html" : path));
    if (!file.startsWith(DIST_DIR) || !existsSync(file) || !statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" });
    createReadStream(file).pipe(res);
  });
  return new Promise((ok) => server.listen(0, "127.0.0.1", () => ok(server)));
}

export interface SessionOptions {
  // Knobs of the fake set before the page loads.
  knobs?: Partial<FakeKnobs>;
  // A function run against the fake before the page loads, e.g. `(f) => f.hold("device_info")`.
  setup?: string;
  // Installs the page clock (fake Date and timers) before the page loads.
  clock?: boolean;
  // No fake: the page as a plain browser sees it, outside the program.
  outside?: boolean;
}

export class Session {
  readonly externalRequests: string[] = [];
  readonly consoleErrors: string[] = [];

  constructor(
    readonly context: BrowserContext,
    readonly page: Page,
    readonly url: string,
  ) {}

  /** Pastes a mailed code into the code boxes, as a user pasting it from the mail would. */
  async pasteCode(code: string): Promise<void> {
    await this.page.getByLabel("Digit 1 of 6").focus();
    await this.page.evaluate((text) => {
      const box = document.activeElement!;
      const data = new DataTransfer();
      data.setData("text", text);
      box.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
    }, code);
  }

  async open(): Promise<void> {
    await this.page.goto(this.url);
  }

  // A restart of the program: the page loads afresh and the fake keeps its state and knobs, as the
  // program keeps its store and keychain (its call log starts empty).
  async restart(): Promise<void> {
    const kept = await this.page.evaluate(() => {
      const f = window.__KELVANE_FAKE__;
      return f ? JSON.stringify({ state: f.state, knobs: f.knobs }) : null;
    });
    if (kept !== null) {
      await this.context.addInitScript((text) => {
        const f = window.__KELVANE_FAKE__;
        if (!f) return;
        const { state, knobs } = JSON.parse(text);
        Object.assign(f.state, state);
        Object.assign(f.knobs, knobs);
      }, kept);
    }
    await this.page.reload();
  }

  // The fake's call log.
  calls(command?: string): Promise<Array<{ command: string; args: Record<string, unknown> }>> {
    return this.page.evaluate(
      (c) => window.__KELVANE_FAKE__!.calls.filter((r) => c === undefined || r.command === c),
      command,
    );
  }

  // Fails when the page reached for the outside world or logged an error.
  verify(): void {
    if (this.externalRequests.length) throw new Error(`requests left the machine: ${this.externalRequests.join(", ")}`);
    if (this.consoleErrors.length) throw new Error(`console errors: ${this.consoleErrors.join("\n")}`);
  }
}

export class Harness {
  private constructor(
    private readonly browser: Browser,
    private readonly server: Server,
  ) {}

  static async start(): Promise<Harness> {
    if (!existsSync(join(DIST_DIR, "index.html"))) throw new Error("web/dist is missing: run `npm run build` first");
    if (!existsSync(FAKE_BUNDLE)) throw new Error("the fake bundle is missing (global setup builds it)");
    const server = await serveDist();
    const browser = await chromium.launch({
      executablePath: CHROMIUM,
      args: [
        "--no-sandbox",
        "--disable-gpu",
        "--disable-dev-shm-usage",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--mute-audio",
      ],
    });
    return new Harness(browser, server);
  }

  get origin(): string {
    return `http://127.0.0.1:${(this.server.address() as AddressInfo).port}`;
  }

  async session(options: SessionOptions = {}): Promise<Session> {
    const context = await this.browser.newContext({ viewport: { width: 1440, height: 900 } });
    const page = await context.newPage();
    const session = new Session(context, page, `${this.origin}/index.html`);
    await context.route("**/*", (route) => {
      const url = new URL(route.request().url());
      if (url.hostname === "127.0.0.1" && url.port === new URL(this.origin).port) return route.continue();
      if (url.protocol === "data:" || url.protocol === "blob:") return route.continue();
      session.externalRequests.push(route.request().url());
      return route.abort("blockedbyclient");
    });
    page.on("console", (msg) => {
      if (msg.type() === "error" && !/ERR_BLOCKED_BY_CLIENT/.test(msg.text())) session.consoleErrors.push(msg.text());
    });
    page.on("pageerror", (e) => session.consoleErrors.push(`uncaught: ${e.stack ?? e.message}`));
    if (options.clock) {
      // Time stands still until the test moves it.
      await page.clock.install({ time: new Date("2026-03-29T00:30:00Z") });
      await page.clock.pauseAt(new Date("2026-03-29T00:30:01Z"));
    }
    if (!options.outside) {
      await context.addInitScript({ path: FAKE_BUNDLE });
      // The sound and favicon hosts are this loopback server.
      await context.addInitScript((origin) => {
        // Frames inside the page (the tutorial's) have no fake.
        if (!window.__KELVANE_FAKE__) return;
        window.__KELVANE_FAKE__.settings.soundHost = origin;
        window.__KELVANE_FAKE__.settings.faviconHost = origin;
      }, this.origin);
      if (options.knobs) {
        await context.addInitScript((knobs) => Object.assign(window.__KELVANE_FAKE__!.knobs, knobs), options.knobs);
      }
      if (options.setup) {
        await context.addInitScript(`(${options.setup})(window.__KELVANE_FAKE__);`);
      }
    }
    return session;
  }

  async close(): Promise<void> {
    await this.browser.close();
    await new Promise((ok) => this.server.close(ok));
  }
}

// The hooks of a spec file: one browser for the file, and each test's session closed and checked
// (nothing left the machine, no console error) after the test. `session` makes a session without
// loading the page; `open` also loads it.
export function browserSuite() {
  let harness: Harness | undefined;
  let current: Session | null = null;
  beforeAll(async () => {
    harness = await Harness.start();
  });
  afterAll(async () => {
    await harness?.close();
  });
  afterEach(async () => {
    const s = current;
    current = null;
    if (!s) return;
    await s.context.close();
    s.verify();
  });
  const session = async (options: SessionOptions = {}): Promise<Session> => {
    if (!harness) throw new Error("the browser is not started");
    current = await harness.session(options);
    return current;
  };
  const open = async (options: SessionOptions = {}): Promise<Session> => {
    const s = await session(options);
    await s.open();
    return s;
  };
  return { session, open };
}

// The window sizes the program opens at and the smallest it can be made.
export const WINDOW_SIZES = [
  { width: 1440, height: 900 },
  { width: 1080, height: 700 },
] as const;

// The controls of a dialog that a user cannot see as the dialog opens: a control counts as seen
// when it lies whole inside the window and inside every box that clips it. A part of the dialog
// that scrolls on its own while other controls of the dialog stay put (a list, a form between a
// fixed heading and fixed buttons) may hold controls out of view as long as that part itself is in
// the window; a dialog that scrolls as a whole may not, or its buttons end up below the window's
// edge. No part of a dialog may scroll sideways. Answers one "name: why" line per control not seen, and one for the dialog itself when it
// leaves the window.
export async function controlsOutOfView(dialog: Locator): Promise<string[]> {
  return dialog.evaluate((root: Element) => {
    const vw = window.innerWidth;
    const vh = window.innerHeight;
    type Box = { left: number; top: number; right: number; bottom: number };
    const inside = (a: Box, b: Box) => a.left >= b.left - 1 && a.top >= b.top - 1 && a.right <= b.right + 1 && a.bottom <= b.bottom + 1;
    const view: Box = { left: 0, top: 0, right: vw, bottom: vh };
    const nameOf = (el: Element) =>
      (el.getAttribute("aria-label") ?? el.textContent ?? el.getAttribute("placeholder") ?? el.tagName).trim().slice(0, 40) || el.tagName;
    const clips = (el: Element) => {
      const s = getComputedStyle(el);
      return s.overflowX !== "visible" || s.overflowY !== "visible";
    };
    const scrolls = (el: Element) => {
      const s = getComputedStyle(el);
      const y = /auto|scroll/.test(s.overflowY) && el.scrollHeight > el.clientHeight + 1;
      const x = /auto|scroll/.test(s.overflowX) && el.scrollWidth > el.clientWidth + 1;
      return x || y;
    };
    const out: string[] = [];
    const dialogBox = root.getBoundingClientRect();
    if (!inside(dialogBox, view)) out.push(`${root.getAttribute("aria-label") ?? "dialog"}: the dialog leaves the window`);
    // Nothing in a dialog is wider than its box: a sideways scroll bar hides a part of every row.
    for (const el of [root, ...root.querySelectorAll("*")]) {
      if (/auto|scroll/.test(getComputedStyle(el).overflowX) && el.scrollWidth > el.clientWidth + 1) {
        out.push(`${el === root ? (root.getAttribute("aria-label") ?? "dialog") : nameOf(el)}: scrolls sideways`);
      }
    }
    const controls = [...root.querySelectorAll<HTMLElement>("button, input, select, textarea, a[href], [role=switch], [role=radio], [role=checkbox]")].filter((el) => {
      if (el instanceof HTMLInputElement && el.type === "hidden") return false;
      const r = el.getBoundingClientRect();
      return r.width > 2 && r.height > 2 && getComputedStyle(el).visibility !== "hidden" && !el.closest("[aria-hidden=true]");
    });
    for (const el of controls) {
      let scroller: Element | null = null;
      for (let a = el.parentElement; a && a !== document.documentElement; a = a.parentElement) {
        if (scrolls(a)) {
          scroller = a;
          break;
        }
      }
      // Scrolling on its own: inside the dialog, with some control of the dialog outside it.
      const own = scroller !== null && scroller !== root && root.contains(scroller) && controls.some((c) => !scroller.contains(c));
      if (scroller && own) {
        if (!inside(scroller.getBoundingClientRect(), view)) out.push(`${nameOf(el)}: its scrolling part leaves the window`);
        continue;
      }
      const box = el.getBoundingClientRect();
      if (!inside(box, view)) {
        out.push(`${nameOf(el)}: outside the window`);
        continue;
      }
      if (!inside(box, dialogBox)) {
        out.push(`${nameOf(el)}: sticks out of its dialog`);
        continue;
      }
      for (let a = el.parentElement; a && a !== document.documentElement; a = a.parentElement) {
        if (clips(a) && !inside(box, a.getBoundingClientRect())) {
          out.push(`${nameOf(el)}: cut off by its container`);
          break;
        }
      }
    }
    return out;
  });
}
