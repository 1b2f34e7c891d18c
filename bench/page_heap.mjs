// What the page itself keeps, screen by screen: the page (web/dist) in Debian's Chromium with the
// fake program the browser tests use, signed in with every tutorial seen, going through each screen
// of the workspace by its route and back to Home. After each screen both collectors run twice, then
// the live script heap and the number of elements in the document are printed. The real window's
// web process is measured by the whole-product road (bench/page_bench.sh); this tells how much of
// that the page's own objects are. TOURS=n goes round n times: a heap that keeps growing from one
// round to the next is a leak. Offline: every request off 127.0.0.1 is refused.
//
//   node bench/page_heap.mjs        (after `make build`; web/node_modules has Vite and playwright-core)
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { serveFolder } from "./serve_folder.mjs";

const web = fileURLToPath(new URL("../web/", import.meta.url));
const dist = join(web, "dist");
const fromWeb = createRequire(join(web, "package.json"));
const playwright = await import(pathToFileURL(fromWeb.resolve("playwright-core")).href);
const chromium = playwright.chromium ?? playwright.default.chromium;
const { build } = await import(pathToFileURL(fromWeb.resolve("vite")).href);

const ROUTES = ["/schedules", "/insights", "/devices", "/study-room", "/sounds", "/profile", "/permissions", "/"];

// The fake program as one classic script, as the browser tests build it.
const out = mkdtempSync(join(tmpdir(), "kelvane-heap-"));
await build({
  configFile: false,
  logLevel: "warn",
  build: { outDir: out, emptyOutDir: true, minify: false, lib: { entry: join(web, "tests/browser/fakeEntry.ts"), formats: ["iife"], name: "KelvaneFake", fileName: () => "fake.js" } },
});
const fake = readFileSync(join(out, "fake.js"), "utf8");
rmSync(out, { recursive: true, force: true });

const server = await serveFolder(dist);

const browser = await chromium.launch({ executablePath: process.env.KELVANE_CHROMIUM ?? "/usr/bin/chromium", args: ["--no-sandbox"] });
try {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  await context.route((url) => url.hostname !== "127.0.0.1", (route) => route.abort());
  const seen = ["home", ...ROUTES.map((r) => r.slice(1)).filter(Boolean)];
  await context.addInitScript({
    content: `${fake}
      Object.defineProperty(window, "__KELVANE_TEST_CONTROL__", { value: true });
      localStorage.setItem("kelvane.onboarding.v2", JSON.stringify({ state: { submitted: true }, version: 0 }));
      for (const id of ${JSON.stringify(seen)}) localStorage.setItem("kelvane.tuto." + id + ".v1", "1");
      window.__KELVANE_FAKE__.signIn({ id: "user-a", email: "a@example.com" });`,
  });
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  await cdp.send("HeapProfiler.enable");
  const report = async (label) => {
    await cdp.send("HeapProfiler.collectGarbage");
    await cdp.send("HeapProfiler.collectGarbage");
    const { usedSize } = await cdp.send("Runtime.getHeapUsage");
    const elements = await page.evaluate(() => document.getElementsByTagName("*").length);
    console.log(`page heap at ${label}: ${(usedSize / 1048576).toFixed(1)} MiB live, ${elements} elements`);
  };
  await page.goto(`http://127.0.0.1:${server.address().port}/`);
  await page.getByRole("heading", { level: 1 }).first().waitFor();
  await page.waitForTimeout(1500);
  await report("Home");
  const tours = Number(process.env.TOURS ?? 1);
  for (let tour = 1; tour <= tours; tour++) {
    for (const route of ROUTES) {
      await page.evaluate((r) => {
        location.hash = `#${r}`;
      }, route);
      await page.waitForTimeout(1200);
      if (tour === tours || route === "/") await report(`${route === "/" ? "Home again" : route}${tours > 1 ? ` (round ${tour})` : ""}`);
    }
  }
  const errors = await page.evaluate(() => window.__KELVANE_TEST__?.consoleErrors ?? []);
  if (errors.length > 0) {
    console.error(`the page reported errors on the way: ${errors.join("; ")}`);
    process.exitCode = 1;
  }
} finally {
  await browser.close();
  server.close();
}
