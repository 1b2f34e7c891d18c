// The real desktop program, started with a HOME of its own and its test control socket, driven the
// way tests/e2e/shell drives it. It needs a display (ctest runs this suite under a virtual one).
// Its world is of its own too: a simulated Mac holding only the opener and the search tool (no
// launchd, so nothing outlives the program's process group) and one browser, and the local cloud
// service on a free loopback port, named in Settings.json, so that commands with side effects
// (System Settings panes, update checks) stay on this machine.
import { execFileSync, spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, symlinkSync } from "node:fs";
import { connect, type Socket } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";

export const PROGRAM = process.env.KELVANE_BINARY ?? "";
// The build's other programs sit beside the desktop program.
const tool = (name: string) => join(dirname(PROGRAM), name);

const sleep = (ms: number) => new Promise((ok) => setTimeout(ok, ms));

export class RealProgram {
  private child: ChildProcess | null = null;
  private cloud: ChildProcess | null = null;
  private socket: Socket | null = null;
  private buffered = "";
  private waiting: Array<(line: string) => void> = [];
  readonly dir = mkdtempSync(join(tmpdir(), "kelvane-contract-"));
  private readonly sock = join(this.dir, "control.sock");
  readonly home = join(this.dir, "home");
  readonly macRoot = join(this.dir, "mac");

  private macsimctl(...args: string[]): string {
    return execFileSync(tool("macsimctl"), ["--root", this.macRoot, ...args], { encoding: "utf8" });
  }

  // The simulated Mac: `open` (System Settings panes are only recorded) and `mdfind`, and Google
  // Chrome installed in a folder of /Applications, where the search finds it and the list of
  // applications to block (the folders' top level) does not.
  private makeMac(): void {
    const tools = join(this.dir, "tools");
    mkdirSync(tools);
    for (const name of ["open", "mdfind"]) symlinkSync(tool(name), join(tools, name));
    this.macsimctl("install-tools", "--from", tools);
    const browsers = join(this.macRoot, "Applications", "Browsers");
    mkdirSync(browsers, { recursive: true });
    this.macsimctl("make-app", "Google Chrome.app", "--id", "com.google.Chrome", "--name", "Google Chrome", "--folder", browsers);
  }

  // The local cloud service on a free port, and Settings.json pointing the program at it.
  private async startCloud(deadline: number): Promise<void> {
    const state = join(this.dir, "cloud");
    mkdirSync(state);
    const log = openSync(join(this.dir, "cloud.out"), "w");
    this.cloud = spawn(tool("kelvane-cloud"), ["--state", state, "--port", "0"], { detached: true, stdio: ["ignore", log, log] });
    const facts = join(state, "service.json");
    while (!existsSync(facts)) {
      if (this.cloud.exitCode !== null) throw new Error(`kelvane-cloud ended with status ${this.cloud.exitCode}`);
      if (Date.now() > deadline) throw new Error("the local cloud service never started");
      await sleep(50);
    }
    const { port, caCertificate } = JSON.parse(readFileSync(facts, "utf8")) as { port: number; caCertificate: string };
    const support = join(this.home, "Library", "Application Support", "in.kelvane.desktop");
    mkdirSync(support, { recursive: true });
    execFileSync(tool("kelvane-cloud"), [
      "settings",
      join(support, "Settings.json"),
      `cloudBaseUrl=https://127.0.0.1:${port}/api`,
      `cloudRootCertificate=${caCertificate}`,
    ]);
  }

  async start(): Promise<void> {
    const deadline = Date.now() + 60_000;
    this.makeMac();
    await this.startCloud(deadline);
    const out = openSync(join(this.dir, "kelvane.out"), "w");
    this.child = spawn(PROGRAM, [`--test-control=${this.sock}`], {
      env: { ...process.env, HOME: this.home, KELVANE_MAC_ROOT: this.macRoot },
      detached: true,
      stdio: ["ignore", out, out],
    });
    await this.waitReady(deadline);
  }

  // What the simulated Mac's opener recorded of System Settings.
  openedSettings(): string {
    const log = join(this.macRoot, "var", "log", "opened-settings.log");
    return existsSync(log) ? readFileSync(log, "utf8") : "";
  }

  private async connect(deadline: number): Promise<Socket> {
    for (;;) {
      try {
        return await new Promise<Socket>((ok, fail) => {
          const s = connect(this.sock, () => ok(s));
          s.once("error", fail);
        });
      } catch {
        if (this.child && this.child.exitCode !== null) throw new Error(`kelvane ended with status ${this.child.exitCode}`);
        if (Date.now() > deadline) throw new Error("the control socket never opened");
        await sleep(100);
      }
    }
  }

  async call(request: object): Promise<unknown> {
    if (!this.socket) {
      const s = await this.connect(Date.now() + 60_000);
      s.setEncoding("utf8");
      s.on("data", (chunk: string) => {
        this.buffered += chunk;
        let nl: number;
        while ((nl = this.buffered.indexOf("\n")) >= 0) {
          const line = this.buffered.slice(0, nl);
          this.buffered = this.buffered.slice(nl + 1);
          this.waiting.shift()?.(line);
        }
      });
      this.socket = s;
    }
    const line = await new Promise<string>((ok) => {
      this.waiting.push(ok);
      this.socket!.write(JSON.stringify(request) + "\n");
    });
    const answer = JSON.parse(line) as { ok: boolean; value?: unknown; error?: string };
    if (!answer.ok) throw new Error(`control error: ${answer.error}`);
    return answer.value;
  }

  eval(js: string): Promise<unknown> {
    return this.call({ op: "eval", js });
  }

  private async waitReady(deadline: number): Promise<void> {
    while ((await this.eval("return document.readyState === 'complete' && typeof window.__KELVANE__ === 'object'")) !== true) {
      if (Date.now() > deadline) throw new Error("the page did not load");
      await sleep(100);
    }
  }

  // The reply or the refusal text of one command, as the page sees it.
  invoke(command: string, args: unknown): Promise<{ ok: boolean; value: unknown }> {
    return this.eval(
      `try { return { ok: true, value: await window.__KELVANE__.invoke(${JSON.stringify(command)}, ${JSON.stringify(args)}) }; }` +
        ` catch (e) { return { ok: false, value: String(e) }; }`,
    ) as Promise<{ ok: boolean; value: unknown }>;
  }

  stop(): void {
    this.socket?.destroy();
    for (const child of [this.child, this.cloud]) {
      try {
        if (child?.pid) process.kill(-child.pid, "SIGKILL");
      } catch {
        // already gone
      }
    }
    rmSync(this.dir, { recursive: true, force: true });
  }
}
