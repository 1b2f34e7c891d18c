import { cleanup } from "@testing-library/react";
import { afterEach, beforeEach, vi } from "vitest";

// Nothing leaves the machine: a request for another host fails as an unreachable site does.
beforeEach(() => {
  const original = globalThis.fetch;
  vi.stubGlobal("fetch", (input: RequestInfo | URL, init?: RequestInit) => {
    const url = new URL(typeof input === "string" ? input : input instanceof URL ? input.href : input.url, "http://127.0.0.1/");
    if (["127.0.0.1", "localhost", "[::1]"].includes(url.hostname) && original) return original(input, init);
    return Promise.reject(new TypeError(`unit tests reach no other host (${url.hostname})`));
  });
});

afterEach(() => {
  vi.unstubAllGlobals();
  cleanup();
  localStorage.clear();
  delete (window as { __KELVANE__?: unknown }).__KELVANE__;
  delete (window as { __KELVANE_TEST_CONTROL__?: unknown }).__KELVANE_TEST_CONTROL__;
});
