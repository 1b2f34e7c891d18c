import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { STORAGE_KEYS } from "../../../src/storage/keys";
import { useFocusSoundPlayer, type AudioLike } from "../../../src/ui/sounds/player";

// An audio element whose plays are settled by the test.
class FakeAudio implements AudioLike {
  src = "";
  loop = false;
  preload = "";
  volume = 1;
  loads = 0;
  paused = true;
  plays: Array<{ src: string; resolve: () => void; reject: () => void }> = [];
  private errorListeners: Array<() => void> = [];
  play(): Promise<void> {
    return new Promise((resolve, reject) => {
      this.plays.push({ src: this.src, resolve: () => ((this.paused = false), resolve()), reject: () => reject(new Error("NotAllowedError")) });
    });
  }
  pause() {
    this.paused = true;
  }
  load() {
    this.loads++;
  }
  removeAttribute(name: string) {
    if (name === "src") this.src = "";
  }
  addEventListener(_t: "error", l: () => void) {
    this.errorListeners.push(l);
  }
  removeEventListener(_t: "error", l: () => void) {
    this.errorListeners = this.errorListeners.filter((x) => x !== l);
  }
  fireError() {
    for (const l of this.errorListeners) l();
  }
  lastPlay() {
    return this.plays[this.plays.length - 1];
  }
}

let audios: FakeAudio[];
let user: string | null;

function mount() {
  return renderHook(() =>
    useFocusSoundPlayer({
      createAudio: () => {
        const a = new FakeAudio();
        audios.push(a);
        return a;
      },
      currentUserId: () => user,
    }),
  );
}

async function settle(fn: () => void) {
  await act(async () => {
    fn();
    await Promise.resolve();
  });
}

const stored = () => JSON.parse(localStorage.getItem(STORAGE_KEYS.focusSounds) ?? "null");

beforeEach(() => {
  vi.useFakeTimers();
  audios = [];
  user = "user-a";
});
afterEach(() => vi.useRealTimers());

async function playing(h: ReturnType<typeof mount>, id: string) {
  act(() => h.result.current.pick(id));
  await settle(() => audios[0].lastPlay().resolve());
}

describe("focus sound player", () => {
  it("plays a pick on one looping element and counts the seconds played", async () => {
    const h = mount();
    expect(h.result.current).toMatchObject({ sound: "", phase: "empty", vol: 0.55, elapsed: 0 });
    act(() => h.result.current.pick("coffee/athens"));
    expect(h.result.current.phase).toBe("loading");
    expect(audios).toHaveLength(1);
    expect(audios[0]).toMatchObject({ loop: true, preload: "auto", volume: 0.55 });
    expect(audios[0].src).toMatch(/\/Sounds\/1%20-%20Coffee%20Shops\/athens\.mp3$/);
    await settle(() => audios[0].lastPlay().resolve());
    expect(h.result.current.phase).toBe("playing");
    act(() => vi.advanceTimersByTime(3_000));
    expect(h.result.current.elapsed).toBe(3);
  });

  it("does nothing when the playing track is picked again", async () => {
    const h = mount();
    await playing(h, "coffee/athens");
    act(() => vi.advanceTimersByTime(2_000));
    act(() => h.result.current.pick("coffee/athens"));
    expect(audios[0].plays).toHaveLength(1);
    expect(audios[0].loads).toBe(1);
    expect(h.result.current).toMatchObject({ phase: "playing", elapsed: 2 });
  });

  it("reloads the paused track when picked and keeps its time; another track starts from 0", async () => {
    const h = mount();
    await playing(h, "coffee/athens");
    act(() => vi.advanceTimersByTime(5_000));
    act(() => h.result.current.toggle());
    expect(h.result.current).toMatchObject({ phase: "idle", elapsed: 5 });
    act(() => vi.advanceTimersByTime(5_000));
    expect(h.result.current.elapsed).toBe(5);
    act(() => h.result.current.pick("coffee/athens"));
    expect(audios[0].loads).toBe(2);
    expect(h.result.current).toMatchObject({ phase: "loading", elapsed: 5 });
    await settle(() => audios[0].lastPlay().resolve());
    act(() => h.result.current.pick("nature/gem_lake"));
    expect(h.result.current).toMatchObject({ sound: "nature/gem_lake", elapsed: 0 });
    expect(audios).toHaveLength(1);
  });

  it("ends with the second of two quick picks even when the first fails late", async () => {
    const h = mount();
    act(() => h.result.current.pick("coffee/athens"));
    act(() => h.result.current.pick("coffee/berlin"));
    const [first, second] = audios[0].plays;
    await settle(() => second.resolve());
    await settle(() => first.reject());
    expect(h.result.current).toMatchObject({ sound: "coffee/berlin", phase: "playing" });
  });

  it("shows an element error and tries again on toggle", async () => {
    const h = mount();
    await playing(h, "coffee/athens");
    act(() => vi.advanceTimersByTime(4_000));
    act(() => audios[0].fireError());
    expect(h.result.current.phase).toBe("error");
    act(() => vi.advanceTimersByTime(4_000));
    expect(h.result.current.elapsed).toBe(4);
    act(() => h.result.current.toggle());
    expect(h.result.current.phase).toBe("loading");
    expect(audios[0].loads).toBe(2);
    await settle(() => audios[0].lastPlay().resolve());
    expect(h.result.current).toMatchObject({ phase: "playing", elapsed: 4 });
  });

  it("fails a play the element refuses, and an unknown track", async () => {
    const h = mount();
    act(() => h.result.current.pick("coffee/athens"));
    await settle(() => audios[0].lastPlay().reject());
    expect(h.result.current.phase).toBe("error");
    act(() => h.result.current.pick("coffee/paris"));
    expect(h.result.current.phase).toBe("error");
  });

  it("cannot pick a pending track", () => {
    const h = mount();
    act(() => h.result.current.pick("coffee/reykjavik"));
    expect(h.result.current).toMatchObject({ sound: "", phase: "empty" });
    expect(audios).toHaveLength(0);
  });

  it.each([
    [1.7, 1],
    [-0.2, 0],
    [0.3, 0.3],
  ])("clamps the volume %s to %s and applies it at once", async (v, expected) => {
    const h = mount();
    await playing(h, "coffee/athens");
    act(() => h.result.current.setVol(v));
    expect(h.result.current.vol).toBe(expected);
    expect(audios[0].volume).toBe(expected);
  });

  it("turns off: source dropped, nothing chosen, time reset", async () => {
    const h = mount();
    await playing(h, "coffee/athens");
    act(() => vi.advanceTimersByTime(2_000));
    act(() => h.result.current.stop());
    expect(h.result.current).toMatchObject({ sound: "", phase: "empty", elapsed: 0 });
    expect(audios[0]).toMatchObject({ src: "", paused: true, loads: 2 });
    act(() => audios[0].fireError());
    expect(h.result.current.phase).toBe("empty");
    act(() => h.result.current.toggle());
    expect(h.result.current.phase).toBe("empty");
  });

  it("after a restart shows the last track paused with its time and counts on from it", async () => {
    const h = mount();
    await playing(h, "music/lux");
    act(() => h.result.current.setVol(0.3));
    act(() => vi.advanceTimersByTime(7_000));
    const loads = audios[0].loads;
    h.unmount();
    expect(stored()).toEqual({ sound: "music/lux", volume: 0.3, elapsed: 7 });
    // Released, not only paused: without its source and reloaded, its player and buffers go.
    expect(audios[0]).toMatchObject({ paused: true, src: "", loads: loads + 1 });

    const again = mount();
    expect(again.result.current).toMatchObject({ sound: "music/lux", phase: "idle", vol: 0.3, elapsed: 7 });
    expect(audios).toHaveLength(1);
    act(() => again.result.current.toggle());
    expect(audios).toHaveLength(2);
    await settle(() => audios[1].lastPlay().resolve());
    act(() => vi.advanceTimersByTime(2_000));
    expect(again.result.current).toMatchObject({ phase: "playing", elapsed: 9 });
  });

  it.each([
    ["not JSON", "{oops"],
    ["an unknown sound", JSON.stringify({ sound: "coffee/paris", volume: "loud", elapsed: 9 })],
  ])("restores nothing from %s", (_n, raw) => {
    localStorage.setItem(STORAGE_KEYS.focusSounds, raw);
    const h = mount();
    expect(h.result.current).toMatchObject({ sound: "", phase: "empty", vol: 0.55, elapsed: 0 });
  });

  it("writes nothing once another account has signed in", async () => {
    const h = mount();
    await playing(h, "coffee/athens");
    expect(stored()).toMatchObject({ sound: "coffee/athens" });
    // The account switch wipes the key; the closing player must not write it back.
    localStorage.removeItem(STORAGE_KEYS.focusSounds);
    user = "user-b";
    act(() => h.result.current.setVol(0.9));
    h.unmount();
    expect(stored()).toBeNull();
    const next = mount();
    expect(next.result.current).toMatchObject({ sound: "", phase: "empty" });
  });
});

describe("sound context", () => {
  it("refuses a reader outside the provider", async () => {
    const { useSoundCtx } = await import("../../../src/ui/sounds/SoundProvider");
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => renderHook(() => useSoundCtx())).toThrow("useSoundCtx must be used within a SoundProvider");
  });
});
