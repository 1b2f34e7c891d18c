// The page's one way to local storage. The web view may refuse storage (quota, a private window
// outside the program, a broken profile): a failed or unreadable read counts as absent and a failed
// write is dropped, so every store keeps working in memory. Callers that must know whether a read
// or write happened (the open-at-login default) use `tryRead` / `tryWrite`.
import type { PersistStorage, StorageValue } from "zustand/middleware";

function storage(): Storage | null {
  try {
    return typeof window === "undefined" ? null : window.localStorage;
  } catch {
    return null;
  }
}

export type ReadResult = { ok: true; value: string | null } | { ok: false };

export function tryRead(key: string): ReadResult {
  try {
    const s = storage();
    if (!s) return { ok: false };
    return { ok: true, value: s.getItem(key) };
  } catch {
    return { ok: false };
  }
}

export function tryWrite(key: string, value: string): boolean {
  try {
    const s = storage();
    if (!s) return false;
    s.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}

export function readKey(key: string): string | null {
  const r = tryRead(key);
  return r.ok ? r.value : null;
}

export function writeKey(key: string, value: string): boolean {
  return tryWrite(key, value);
}

export function removeKey(key: string): boolean {
  try {
    const s = storage();
    if (!s) return false;
    s.removeItem(key);
    return true;
  } catch {
    return false;
  }
}

// A stored JSON value, or null when it is absent or does not parse.
export function readJson(key: string): unknown {
  const text = readKey(key);
  if (text === null) return null;
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return null;
  }
}

export function writeJson(key: string, value: unknown): boolean {
  let text: string;
  try {
    text = JSON.stringify(value);
  } catch {
    return false;
  }
  return tryWrite(key, text);
}

// The storage of every store persisted through zustand's `persist`: the envelope {state, version}
// as JSON text under the store's key. Unreadable text counts as nothing stored, so the store starts
// from its defaults instead of failing to hydrate.
export function safePersistStorage<S>(): PersistStorage<S> {
  return {
    getItem: (name) => {
      const value = readJson(name);
      if (value === null || typeof value !== "object" || Array.isArray(value)) return null;
      return value as StorageValue<S>;
    },
    setItem: (name, value) => {
      writeJson(name, value);
    },
    removeItem: (name) => {
      removeKey(name);
    },
  };
}
