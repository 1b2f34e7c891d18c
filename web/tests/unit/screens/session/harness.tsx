// Loads the session screens afresh over the fake program, with the focus stores of the same load,
// and mounts them inside the workspace's sound player as the workspace does.
import { act, render } from "@testing-library/react";
import type { ReactNode } from "react";
import type { FocusSession } from "../../../../src/stores/focusSession";
import type { AudioLike } from "../../../../src/ui/sounds/player";
import { FakeNative } from "../../../support/fakeNative";
import { config, loadFocus } from "../../focus/harness";

export const NOW = new Date(2026, 0, 14, 15, 0).getTime();
export const MIN = 60_000;

const audio = (): AudioLike => ({
  src: "",
  loop: false,
  preload: "",
  volume: 1,
  play: () => Promise.resolve(),
  pause() {},
  load() {},
  removeAttribute() {},
  addEventListener() {},
  removeEventListener() {},
});

export async function loadScreens(fake = new FakeNative()) {
  const focus = await loadFocus({ fake });
  const screens = {
    ...(await import("../../../../src/screens/home/session/OwnerCarousel")),
    ...(await import("../../../../src/screens/home/session/ActiveSessionView")),
    ...(await import("../../../../src/screens/home/session/OwnerCard")),
    ...(await import("../../../../src/screens/home/session/AddToSessionDialog")),
    ...(await import("../../../../src/screens/home/session/SessionCompleteView")),
  };
  const { SoundProvider } = await import("../../../../src/ui/sounds/SoundProvider");
  const runs = await import("../../../../src/stores/focusRuns");
  const schedules = await import("../../../../src/stores/schedules");
  const insights = await import("../../../../src/stores/insights");
  const blocklists = await import("../../../../src/stores/blocklists");
  const inPlayer = (element: ReactNode) => (
    <SoundProvider createAudio={audio} currentUserId={() => "user-1"}>
      {element}
    </SoundProvider>
  );
  async function mount(element: ReactNode) {
    const view = render(inPlayer(element));
    await act(async () => {});
    return { ...view, rerender: (next: ReactNode) => view.rerender(inPlayer(next)) };
  }
  // A session stored as active, as the store keeps it once armed.
  function activate(over: Partial<FocusSession> = {}, configOver: Parameters<typeof config>[0] = {}): FocusSession {
    const c = config(configOver);
    const session: FocusSession = {
      id: "s-1",
      ownerUserId: "user-1",
      origin: "manual",
      config: c,
      startedAt: NOW - 10 * MIN,
      endsAtMs: NOW + 20 * MIN,
      plannedSeconds: 30 * 60,
      pausedMs: 0,
      nextBreakAtSeconds: (c.bevery || 60) * 60,
      ...over,
    };
    if (!focus.saveSessionState({ active: session })) throw new Error("the session could not be stored");
    return session;
  }
  return { ...focus, ...screens, runs, schedules, insights, blocklists, mount, activate };
}

export type Screens = Awaited<ReturnType<typeof loadScreens>>;
export { config };
