// The real desktop program, started with a HOME of its own and its test control socket, driven the
// way tests/e2e/shell drives it. It needs a display (ctest runs this suite under a virtual one).
import { spawn, type ChildProcess } from "node:child_process";
import { mkdtempSync, openSync, rmSync } from "node:fs";
import { connect, type Socket } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";

export const PROGRAM = process.env.KELVANE_BINARY ?? "";

const sleep = (ms: number) => new Promise((ok) => setTimeout(ok, ms));

export class RealProgram {
  private child: ChildProcess;
  private socket: Socket | null = null;
  private buffered = "";
  private waiting: Array<(line: string) => void> = [];
  readonly dir = mkdtempSync(join(tmpdir(), "kelvane-contract-"));
  private readonly sock = join(this.dir, "control.sock");

  constructor() {
    const out = openSync(join(this.dir, "kelvane.out"), "w");
    this.child = spawn(PROGRAM, [`--test-control=${this.sock}`], {
      env: { ...process.env, HOME: join(this.dir, "home") },
      detached: true,
      stdio: ["ignore", out, out],
    });
  }

  private async connect(deadline: number): Promise<Socket> {
    for (;;) {
      try {
        return await new Promise<Socket>((ok, fail) => {
          const s = connect(this.sock, () => ok(s));
          s.once("error", fail);
        });
      } catch {
        if (this.child.exitCode !== null) throw new Error(`kelvane ended with status ${this.child.exitCode}`);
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

  async waitReady(): Promise<void> {
    const deadline = Date.now() + 60_000;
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
    try {
      if (this.child.pid) process.kill(-this.child.pid, "SIGKILL");
    } catch {
      // already gone
    }
    rmSync(this.dir, { recursive: true, force: true });
  }
}
