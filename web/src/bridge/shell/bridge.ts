// What the shell's bridge script puts on the window object, read by the page's door (../native.ts)
// and by the shell's window, event and app interfaces beside this file.

export interface ShellEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export type Unlisten = () => Promise<void> | void;

export interface PageSettings {
  webDomain: string;
  faviconHost: string;
  soundHost: string;
}

// What the shell's bridge script puts on the window object.
export interface ShellBridge {
  invoke(command: string, args?: unknown): Promise<unknown>;
  event: {
    listen(event: string, handler: (e: ShellEvent) => void): Promise<Unlisten>;
    unlisten(event: string, id: number): Promise<void>;
  };
  window: {
    setBadgeCount(count: number | null | undefined): Promise<void>;
    minimize(): Promise<void>;
    close(): Promise<void>;
    startDragging(): Promise<void>;
    toggleMaximize(): Promise<void>;
  };
  app: {
    getVersion(): Promise<string>;
    getName(): Promise<string>;
    getIdentifier(): Promise<string>;
  };
  process: { restart(): Promise<void> };
  settings?: Readonly<Partial<PageSettings>>;
}

declare global {
  interface Window {
    __KELVANE__?: ShellBridge;
  }
}

export function shellBridge(): ShellBridge | undefined {
  return typeof window === "undefined" ? undefined : window.__KELVANE__;
}
