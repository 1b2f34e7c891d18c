// Cold start of the real program beside the least a WebKitGTK window can be
// (bench/minimal_window.c), started in turns RUNS times each, each program start with a fresh HOME
// (a first start), and as many later starts in one HOME started before: the time from the spawn to
// the page's first render (the page notes the wall-clock time of its first render in its test
// handle, present because the program is started with its test control socket; the minimal window
// prints the time its page's script ran; its start is the same with a fresh HOME or not). Prints
// the medians and ratios, then the memory of the minimal window and its web processes once its page
// has shown (resident and proportional, as the whole-product road's figure is read), for
// bench/page_bench.sh to compare.
//
//   node bench/page_start.mjs <kelvane> <minimal-window> [runs] [another-kelvane]
// With another build's program (page_bench.sh: BEFORE=path), that one is started in the same turns
// too, for figures before and after a change from one run. With FLOOR_DIR (a built
// bench/react_floor), the minimal window also opens that bare React page, served on loopback, in
// the same turns: how much of the program's start any React page pays, and how much is the
// program's own.
import { spawn } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { connect } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { serveFolder } from "./serve_folder.mjs";

const [program, minimal, runsText, before] = process.argv.slice(2);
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

async function end(child) {
  try {
    process.kill(-child.pid, "SIGKILL");
  } catch {}
  await sleep(300);
}

// `home`: the HOME of an earlier start (a later start of a user's program); a fresh one otherwise.
async function programOnce(program, home) {
  const dir = mkdtempSync(join(tmpdir(), "kelvane-bench-"));
  const sock = join(dir, "control.sock");
  const spawnedAt = Date.now();
  const child = spawn(program, [`--test-control=${sock}`], {
    env: { ...process.env, HOME: home ?? join(dir, "home") },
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
    await end(child);
    rmSync(dir, { recursive: true, force: true });
  }
}

// Starts the minimal window (on `uri` when given); resolves with the child and the time from its
// spawn to its script.
function startMinimal(stay, uri) {
  return new Promise((ok, fail) => {
    const spawnedAt = Date.now();
    const args = [...(stay ? ["--stay"] : []), ...(uri ? ["--uri", uri] : [])];
    const child = spawn(minimal, args, { detached: true, stdio: ["ignore", "pipe", "ignore"] });
    let out = "";
    const timer = setTimeout(() => fail(new Error("the minimal window never showed its page")), 60_000);
    child.stdout.setEncoding("utf8");
    child.stdout.on("data", (d) => {
      out += d;
      if (out.includes("\n")) {
        clearTimeout(timer);
        ok({ child, ms: Number(out.trim()) - spawnedAt });
      }
    });
    child.on("error", fail);
  });
}

async function minimalOnce(uri) {
  const { child, ms } = await startMinimal(false, uri);
  await end(child);
  return ms;
}

// Resident and proportional KiB of the processes of one process group (the window and its web
// engine's processes).
function footprint(group) {
  let rss = 0;
  let pss = 0;
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      if (Number(fields[2]) !== group) continue;
      const rollup = readFileSync(`/proc/${name}/smaps_rollup`, "utf8");
      rss += Number(/^Rss:\s+(\d+)/m.exec(rollup)?.[1] ?? 0);
      pss += Number(/^Pss:\s+(\d+)/m.exec(rollup)?.[1] ?? 0);
    } catch {
      // gone meanwhile
    }
  }
  return { rss, pss };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const programTimes = [];
const minimalTimes = [];
const beforeTimes = [];
const floorTimes = [];
const floor = process.env.FLOOR_DIR ? await serveFolder(process.env.FLOOR_DIR) : null;
const floorUri = floor ? `http://127.0.0.1:${floor.address().port}/` : null;
// A user's later starts find the program's folders, its store and the web engine's caches from the
// first: one HOME started twice beforehand, then once in each turn.
const laterHome = mkdtempSync(join(tmpdir(), "kelvane-bench-later-"));
const laterTimes = [];
await programOnce(program, laterHome);
await programOnce(program, laterHome);
// In turns, so all see the same load of the machine.
for (let i = 0; i < runs; i++) {
  minimalTimes.push(await minimalOnce());
  programTimes.push(await programOnce(program));
  laterTimes.push(await programOnce(program, laterHome));
  if (before) beforeTimes.push(await programOnce(before));
  if (floorUri) floorTimes.push(await minimalOnce(floorUri));
}
floor?.close();
const p = median(programTimes);
const m = median(minimalTimes);
console.log(`cold start to first render (real window, Xvfb): median ${p} ms over ${runs} starts [${programTimes.join(", ")}]`);
console.log(`cold start of the minimal WebKitGTK window: median ${m} ms [${minimalTimes.join(", ")}]`);
console.log(`cold start ratio, program / minimal window: ${(p / m).toFixed(2)}`);
const l = median(laterTimes);
console.log(`later cold start (the HOME of earlier starts): median ${l} ms [${laterTimes.join(", ")}], ratio to the minimal window ${(l / m).toFixed(2)}`);
rmSync(laterHome, { recursive: true, force: true });
if (floorUri) {
  const f = median(floorTimes);
  console.log(`cold start of a bare React root in the minimal window: median ${f} ms [${floorTimes.join(", ")}], ratio to the minimal window ${(f / m).toFixed(2)}; program / bare React root: ${(p / f).toFixed(2)}`);
}
if (before) {
  const b = median(beforeTimes);
  console.log(`cold start of ${before}: median ${b} ms [${beforeTimes.join(", ")}], ratio to the minimal window ${(b / m).toFixed(2)}`);
}

const { child } = await startMinimal(true);
await sleep(3000);
const { rss, pss } = footprint(child.pid);
await end(child);
console.log(`minimal window's memory (window and web processes): ${(rss / 1024).toFixed(1)} MiB resident, ${(pss / 1024).toFixed(1)} MiB proportional`);
