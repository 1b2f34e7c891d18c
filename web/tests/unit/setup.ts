import { cleanup } from "@testing-library/react";
import { afterEach } from "vitest";

afterEach(() => {
  cleanup();
  localStorage.clear();
  delete (window as { __KELVANE__?: unknown }).__KELVANE__;
  delete (window as { __KELVANE_TEST_CONTROL__?: unknown }).__KELVANE_TEST_CONTROL__;
});
