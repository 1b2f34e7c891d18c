// The page's door to native code. Inside the desktop program the shell injects `window.__KELVANE__`
// before any page script runs; every command goes through `invokeCommand` and every event through
// `listenEvent`. Outside the program (a plain browser during development) the object is absent and
// callers fall back to their defaults (see commands.ts).
import { shellBridge, type Unlisten } from "./shell/bridge";

export { shellBridge, type PageSettings, type ShellBridge, type ShellEvent, type Unlisten } from "./shell/bridge";

// Read once at load: the bridge is injected before the page's scripts, or never.
export const inNativeShell: boolean = shellBridge() !== undefined;

export const NOT_IN_SHELL = "not running inside the desktop program";

// The error text of a rejected command: the shell rejects with the command's error string; a
// thrown Error (a broken bridge) keeps its message.
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  if (error && typeof error === "object" && "message" in error && typeof error.message === "string") {
    return error.message;
  }
  return String(error);
}

export async function invokeCommand<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T> {
  const bridge = shellBridge();
  if (!bridge) throw NOT_IN_SHELL;
  try {
    return (await bridge.invoke(name, args ?? {})) as T;
  } catch (e) {
    // Every caller compares texts; hand on the text whatever the bridge rejected with.
    throw errorText(e);
  }
}

// The session is missing or was rejected (the cloud client's and the account commands' texts).
export function isSignedOutError(error: unknown): boolean {
  const text = errorText(error);
  return text.includes("unauthorized") || text.includes("not_authenticated") || text.includes("not signed in");
}

// The cloud client could not reach the service.
export function isNetworkError(error: unknown): boolean {
  return errorText(error).startsWith("network error");
}

// Subscribes to a native event through the shell's event module (loaded on first use).
export async function listenEvent<T>(name: string, handler: (payload: T) => void): Promise<Unlisten> {
  const { listen } = await import("./shell/event");
  return listen<T>(name, handler);
}
