// Mounts the whole page (crash boundary, root gate, workspace) on a fake program, in strict mode as
// the boot does.
import { act, render } from "@testing-library/react";
import { createElement, StrictMode } from "react";
import { FakeNative } from "../../support/fakeNative";
import { insideProgram, outsideProgram } from "../page";

export interface Mounted {
  fake: FakeNative | null;
  engine: typeof import("../../../src/blocking/focusEngine");
  auth: typeof import("../../../src/account/auth");
  onboarding: typeof import("../../../src/stores/onboarding");
  unmount(): void;
}

// Lets pending promises and React updates settle.
export async function settle(rounds = 5): Promise<void> {
  for (let i = 0; i < rounds; i++) {
    await act(async () => {
      await Promise.resolve();
    });
  }
}

// The screens' chunks are in before the mount unless `lazy` is set (the page fetches them beside
// its first render; module loading under the test runner takes longer than the rounds `settle` waits).
export async function mountApp(
  options: { fake?: FakeNative | null; lazy?: boolean; before?: (m: Omit<Mounted, "unmount">) => void } = {},
): Promise<Mounted> {
  let fake: FakeNative | null = null;
  if (options.fake === null) outsideProgram();
  else fake = await insideProgram(options.fake ?? new FakeNative());
  const engine = await import("../../../src/blocking/focusEngine");
  const auth = await import("../../../src/account/auth");
  const onboarding = await import("../../../src/stores/onboarding");
  await import("../../../src/stores");
  options.before?.({ fake, engine, auth, onboarding });
  if (!options.lazy) await (await import("../../../src/app/screens")).preloadScreens();
  const { AppRoutes } = await import("../../../src/app/AppRoutes");
  const { CrashBoundary } = await import("../../../src/app/CrashBoundary");
  const view = render(createElement(StrictMode, null, createElement(CrashBoundary, null, createElement(AppRoutes))));
  await settle();
  return { fake, engine, auth, onboarding, unmount: view.unmount };
}
