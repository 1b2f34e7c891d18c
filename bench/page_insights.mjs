// The history key at its cap, in the real window: the size of "kelvane.insights.v1" holding 10,000
// realistic finished sessions, whether the web view's local storage takes it (written, then read
// back after a restart of the program), and the time of one `record` with the history full.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { connect } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";

const [program] = process.argv.slice(2);
const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));
const dir = mkdtempSync(join(tmpdir(), "kelvane-bench-"));

function ask(sock, js) {
  return new Promise((ok, fail) => {
    const s = connect(sock, () => s.write(JSON.stringify({ op: "eval", js }) + "\n"));
    let buf = "";
    s.setEncoding("utf8");
    s.on("data", (d) => {
      buf += d;
      if (buf.includes("\n")) {
        s.destroy();
        const answer = JSON.parse(buf.slice(0, buf.indexOf("\n")));
        if (answer.ok) ok(answer.value);
        else fail(new Error(answer.error));
      }
    });
    s.on("error", fail);
  });
}

// Runs `js` in a freshly started program sharing this run's HOME, then stops the program.
async function inProgram(name, js) {
  const sock = join(dir, `${name}.sock`);
  const child = spawn(program, [`--test-control=${sock}`], { env: { ...process.env, HOME: join(dir, "home") }, detached: true, stdio: "ignore" });
  try {
    const deadline = Date.now() + 60_000;
    for (;;) {
      if (Date.now() > deadline) throw new Error("the page never rendered");
      try {
        if (typeof (await ask(sock, "return window.__KELVANE_TEST__?.firstRenderAt ?? null")) === "number") break;
      } catch {
        // not listening yet
      }
      await sleep(50);
    }
    return await ask(sock, js);
  } finally {
    // A clean exit, so that the web view writes its local storage out.
    process.kill(child.pid, "SIGTERM");
    await new Promise((ok) => (child.exitCode !== null ? ok() : child.once("exit", ok)));
    // Its web processes write local storage out as they end, a few seconds after it: killed
    // sooner, the last records would be missing for the bench alone.
    const until = Date.now() + 15_000;
    for (;;) {
      try {
        process.kill(-child.pid, 0);
      } catch {
        break;
      }
      if (Date.now() > until) break;
      await sleep(50);
    }
    try {
      process.kill(-child.pid, "SIGKILL");
    } catch {
      // the whole group is gone already
    }
  }
}

const fill = `
  const s = window.__KELVANE_TEST__.stores;
  const device = 'mac-' + crypto.randomUUID();
  const owner = crypto.randomUUID();
  const now = Date.now();
  const session = (i, startedAt) => {
    const planned = 1500 + (i % 8) * 900;
    const actual = i % 5 ? planned : Math.floor(planned * 0.6) + 17;
    const id = crypto.randomUUID();
    return { id, ownerUserId: owner, startedAt, endedAt: startedAt + actual * 1000 + 431, sourceDeviceId: device,
      clientEventId: device + ':' + id, plannedMin: planned / 60, actualMin: actual / 60, plannedSeconds: planned,
      actualSeconds: actual, completed: actual === planned, hardLock: i % 7 === 0, provenance: 'measured' };
  };
  const records = Array.from({ length: 10000 }, (_, i) => session(i, now - (i + 1) * 3 * 3600000 - 12345));
  const text = JSON.stringify({ state: { records }, version: 0 });
  s.insights.setState({ records });
  const fits = localStorage.getItem('kelvane.insights.v1') === text;
  let most = 10000;
  if (!fits) {
    // How many records the quota does take.
    let lo = 0, hi = 10000;
    while (lo < hi) {
      const mid = Math.ceil((lo + hi) / 2);
      try { localStorage.setItem('kelvane.insights.v1', JSON.stringify({ state: { records: records.slice(0, mid) }, version: 0 })); lo = mid; }
      catch { hi = mid - 1; }
    }
    most = lo;
  }
  const times = [];
  for (let i = 0; i < 21; i++) {
    const r = session(i, Date.now() + i);
    const t0 = performance.now();
    s.insights.getState().record(r);
    times.push(performance.now() - t0);
  }
  times.sort((a, b) => a - b);
  const stored = localStorage.getItem('kelvane.insights.v1');
  return { chars: text.length, perRecord: text.length / 10000, fits, most, recordMs: times[10], recordMaxMs: times[20],
    storedCount: stored ? JSON.parse(stored).state.records.length : 0, firstId: s.insights.getState().records[0].id, storedFirst: stored ? JSON.parse(stored).state.records[0].id : null, recent: s.insights.getState().records.slice(0, 22).map((r) => r.id) };
`;

try {
  const a = await inProgram("write", fill);
  const b = await inProgram(
    "read",
    "const t0 = performance.now(); const r = JSON.parse(localStorage.getItem('kelvane.insights.v1') ?? 'null'); " +
      "return { count: r?.state?.records?.length ?? 0, firstId: r?.state?.records?.[0]?.id ?? null, recent: (r?.state?.records ?? []).slice(0, 22).map((x) => x.id), parseMs: performance.now() - t0, " +
      "inStore: window.__KELVANE_TEST__.stores.insights.getState().records.length };",
  );
  const mb = (chars) => ((chars * 2) / 1024 / 1024).toFixed(2);
  console.log(
    `history key at 10,000 records: ${a.chars} characters (${Math.round(a.perRecord)} per record; ${mb(a.chars)} MiB as UTF-16)`,
  );
  console.log(
    a.fits
      ? "fits the real window's local-storage quota: written whole"
      : `does NOT fit the real window's local-storage quota: at most ${a.most} such records are taken`,
  );
  // The newest record on disk after the restart, counted back from the last one recorded.
  const lost = b.firstId === a.firstId ? 0 : a.recent.indexOf(b.firstId);
  console.log(
    `read back after a restart: ${b.count} records in storage, ${b.inStore} in the store (parse ${b.parseMs.toFixed(1)} ms); ` +
      (lost === 0
        ? "the newest record is there"
        : `the last ${lost < 0 ? "21 or more" : lost} of the 21 record() calls just before the quit were not on disk`),
  );
  console.log(`one record() with the history full: median ${a.recordMs.toFixed(1)} ms, slowest ${a.recordMaxMs.toFixed(1)} ms of 21`);
} finally {
  rmSync(dir, { recursive: true, force: true });
}
