// Starts the real program RUNS times, each with a fresh HOME, and prints the median time from the
// spawn to the page's first render (the page notes the wall-clock time of its first render in its
// test handle, present because the program is started with its test control socket).
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { connect } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";

const [program, runsText] = process.argv.slice(2);
const runs = Number(runsText ?? 7);
const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));

function ask(sock, request) {
  return new Promise((ok, fail) => {
    const s = connect(sock, () => s.write(JSON.stringify(request) + "\n"));
    let buf = "";
    s.setEncoding("utf8");
    s.on("data", (d) => {
      buf += d;
      if (buf.includes("\n")) {
        s.destroy();
        ok(JSON.parse(buf.slice(0, buf.indexOf("\n"))));
      }
    });
    s.on("error", fail);
  });
}

async function once() {
  const dir = mkdtempSync(join(tmpdir(), "kelvane-bench-"));
  const sock = join(dir, "control.sock");
  const spawnedAt = Date.now();
  const child = spawn(program, [`--test-control=${sock}`], {
    env: { ...process.env, HOME: join(dir, "home") },
    detached: true,
    stdio: "ignore",
  });
  try {
    const deadline = spawnedAt + 60_000;
    for (;;) {
      if (Date.now() > deadline) throw new Error("the page never rendered");
      try {
        const r = await ask(sock, { op: "eval", js: "return window.__KELVANE_TEST__?.firstRenderAt ?? null" });
        if (r.ok && typeof r.value === "number") return r.value - spawnedAt;
      } catch {
        // not listening yet
      }
      await sleep(20);
    }
  } finally {
    try {
      process.kill(-child.pid, "SIGKILL");
    } catch {}
    await sleep(300);
    rmSync(dir, { recursive: true, force: true });
  }
}

const times = [];
for (let i = 0; i < runs; i++) times.push(await once());
times.sort((a, b) => a - b);
const median = times[Math.floor(times.length / 2)];
console.log(`cold start to first render (real window, Xvfb): median ${median} ms over ${runs} starts [${times.join(", ")}]`);
