import { describe, expect, it } from "vitest";
import { insideProgram } from "../page";
import { FakeNative } from "../../support/fakeNative";

async function catalog() {
  return import("../../../src/model/sounds");
}

describe("sound catalogue", () => {
  it("holds six categories of 42 tracks, 30 of them playable", async () => {
    const { SOUND_CATALOG, availableSoundCount } = await catalog();
    expect(SOUND_CATALOG.map((c) => c.id)).toEqual(["coffee", "offices", "nature", "music", "brain", "pomodoro"]);
    const all = SOUND_CATALOG.flatMap((c) => c.sounds);
    expect(all).toHaveLength(42);
    expect(all.filter((s) => s.pending)).toHaveLength(12);
    expect(availableSoundCount).toBe(30);
    expect(new Set(all.map((s) => s.id)).size).toBe(42);
  });

  it("addresses a track under the sound host with its folder encoded", async () => {
    const fake = new FakeNative();
    fake.settings.soundHost = "http://127.0.0.1:8123";
    await insideProgram(fake);
    const { soundById, soundUrl } = await catalog();
    expect(soundById("coffee/athens")?.sound.url).toBe("http://127.0.0.1:8123/Sounds/1%20-%20Coffee%20Shops/athens.mp3");
    expect(soundUrl("5 - Brainwave", "pando")).toBe("http://127.0.0.1:8123/Sounds/5%20-%20Brainwave/pando.mp3");
  });

  it("finds tracks by id and nothing for an empty or unknown one", async () => {
    const { soundById } = await catalog();
    expect(soundById("nature/gem_lake")).toMatchObject({ sound: { name: "Gem Lake" }, category: { name: "Nature" } });
    expect(soundById("coffee/reykjavik")?.sound.pending).toBe(true);
    expect(soundById("coffee/athens")?.sound).not.toHaveProperty("pending");
    for (const id of ["", "coffee", "coffee/paris", null, undefined]) expect(soundById(id)).toBeNull();
  });

  it.each([
    [0, "0:00"],
    [59.9, "0:59"],
    [61, "1:01"],
    [4503, "75:03"],
    [-5, "0:00"],
    [Number.NaN, "0:00"],
  ])("formatElapsed(%s) is %s", async (s, text) => {
    const { formatElapsed } = await catalog();
    expect(formatElapsed(s)).toBe(text);
  });
});
