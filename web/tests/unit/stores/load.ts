// Loads the local-data stores afresh, as a page load does, over what the test put in storage.
import { outsideProgram } from "../page";

export async function loadStores() {
  outsideProgram();
  const stores = await import("../../../src/stores");
  const wipe = await import("../../../src/account/wipe");
  return { ...stores, wipeAccountData: wipe.wipeAccountData };
}

export function stored(key: string): unknown {
  const text = localStorage.getItem(key);
  return text === null ? null : JSON.parse(text);
}

export function seed(entries: Record<string, unknown>): void {
  for (const [key, value] of Object.entries(entries)) {
    localStorage.setItem(key, typeof value === "string" ? value : JSON.stringify(value));
  }
}

export const envelope = (state: unknown) => ({ state, version: 0 });
