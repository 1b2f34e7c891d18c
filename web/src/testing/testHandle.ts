// A handle for end-to-end tests: the stores, the console errors and the time of the first render.
// It exists only when the page runs under the test bridge or in a program started with its test
// control socket (both set `window.__KELVANE_TEST_CONTROL__` before the page's scripts run).

export interface TestHandle {
  stores: Record<string, unknown>;
  consoleErrors: string[];
  firstRenderMs: number | null;
  firstRenderAt: number | null;
  [extra: string]: unknown;
}

declare global {
  interface Window {
    __KELVANE_TEST_CONTROL__?: boolean;
    __KELVANE_TEST__?: TestHandle;
  }
}

let handle: TestHandle | null = null;

function describe(value: unknown): string {
  if (value instanceof Error) return value.stack ?? `${value.name}: ${value.message}`;
  if (typeof value === "string") return value;
  try {
    return JSON.stringify(value);
  } catch {
    return String(value);
  }
}

export function installTestHandle(): TestHandle | null {
  if (handle || typeof window === "undefined" || window.__KELVANE_TEST_CONTROL__ !== true) return handle;
  const h: TestHandle = { stores: {}, consoleErrors: [], firstRenderMs: null, firstRenderAt: null };
  const original = console.error.bind(console);
  console.error = (...args: unknown[]) => {
    h.consoleErrors.push(args.map(describe).join(" "));
    original(...args);
  };
  window.addEventListener("error", (e) => h.consoleErrors.push(`uncaught: ${describe(e.error ?? e.message)}`));
  window.addEventListener("unhandledrejection", (e) => h.consoleErrors.push(`unhandled rejection: ${describe(e.reason)}`));
  Object.defineProperty(window, "__KELVANE_TEST__", { value: h, configurable: false, writable: false });
  handle = h;
  return h;
}

// Lets tests reach a store (or any other page object) by name.
export function exposeToTests(name: string, value: unknown): void {
  if (handle) handle.stores[name] = value;
}

export function noteFirstRender(): void {
  if (handle && handle.firstRenderMs === null) {
    handle.firstRenderMs = performance.now();
    handle.firstRenderAt = Date.now();
  }
}

// A render failure on demand, so tests can reach the crash page: `stores.crash.now()` makes the
// probe below the crash boundary throw on its next render.
let crashRequested = false;
const crashListeners = new Set<() => void>();

export const crashProbeControl = {
  now(): void {
    crashRequested = true;
    for (const notify of [...crashListeners]) notify();
  },
};

export function subscribeCrashProbe(listener: () => void): () => void {
  crashListeners.add(listener);
  return () => crashListeners.delete(listener);
}

export function crashProbeRequested(): boolean {
  return crashRequested;
}
