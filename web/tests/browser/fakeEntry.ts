// The fake program as one script that the Chromium runner injects before the page's own scripts,
// as the shell injects its bridge. Tests reach it as `window.__KELVANE_FAKE__`.
import { FakeNative } from "../support/fakeNative";

declare global {
  interface Window {
    __KELVANE_FAKE__?: FakeNative;
  }
}

if (window.top === window.self && !window.__KELVANE_FAKE__) {
  const fake = new FakeNative();
  fake.install(window);
  Object.defineProperty(window, "__KELVANE_FAKE__", { value: fake, configurable: false, writable: false });
}
