// Starting the page: theme first (no flash of the wrong colours), a pending onboarding record sent,
// then this Mac's identity or two seconds, whichever comes first, then the first render. The
// account's status is asked beside the identity, so the gate opens without another round trip to
// native code: on its screen at once when the answer is signed out; when it is signed in, the
// workspace's chunk comes in meanwhile.
import { createElement, StrictMode } from "react";
import { flushSync } from "react-dom";
import { createRoot, type Root } from "react-dom/client";
import { readAuthStatusEarly } from "../account/auth";
import { loadDeviceIdentity } from "../account/device";
import { currentLanguage, subscribeLanguage } from "../dictionary";
import { resumeFunnelTrack } from "../stores/funnel";
import { applyTheme, readTheme } from "../theme/theme";
import { AppRoutes } from "./AppRoutes";
import { CrashBoundary } from "./CrashBoundary";
import { prepareScreen } from "./screens";

export const IDENTITY_WAIT_MS = 2_000;

export function renderRoot(element: HTMLElement | null = document.getElementById("root")): Root {
  if (!element) throw new Error('the page has no element with id "root"');
  const root = createRoot(element);
  // In this task rather than a later one: when the gate can open on its screen at once, the window's
  // first frame shows that screen, with no frame of an empty root and no wait for another task.
  flushSync(() => root.render(createElement(StrictMode, null, createElement(CrashBoundary, null, createElement(AppRoutes)))));
  return root;
}

function followLanguage(): void {
  const apply = () => document.documentElement.setAttribute("lang", currentLanguage());
  apply();
  subscribeLanguage(apply);
}

export async function boot(): Promise<Root> {
  applyTheme(readTheme());
  followLanguage();
  // An onboarding record a previous start could not send goes out now, beside the first render.
  void resumeFunnelTrack().catch((e) => console.warn("[boot] the onboarding record was not sent:", e));
  await new Promise<void>((resolve) => {
    const timer = setTimeout(resolve, IDENTITY_WAIT_MS);
    const done = () => {
      clearTimeout(timer);
      resolve();
    };
    loadDeviceIdentity().then(done, done);
    // A signed-in start's workspace chunk comes in beside the identity.
    void readAuthStatusEarly()
      .then((status) => (status.authenticated ? prepareScreen("authed") : undefined))
      .catch(() => undefined);
  });
  return renderRoot();
}
