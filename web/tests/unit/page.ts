// Loads page modules afresh, inside the program (with a fake bridge on the window) or outside it:
// the page decides once, at load, which of the two it is in.
import { vi } from "vitest";
import { FakeNative } from "../support/fakeNative";

export async function insideProgram(fake = new FakeNative()): Promise<FakeNative> {
  vi.resetModules();
  fake.install(window);
  return fake;
}

export function outsideProgram(): void {
  vi.resetModules();
  delete (window as { __KELVANE__?: unknown }).__KELVANE__;
}
