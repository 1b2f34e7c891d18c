import type React from "react";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeNative } from "../../support/fakeNative";
import { insideProgram } from "../page";

type Steps = typeof import("../../../src/screens/onboarding/steps");

async function steps(): Promise<Steps> {
  return import("../../../src/screens/onboarding/steps");
}

describe("the onboarding steps and the progress bar", () => {
  it.each([
    [null, 12],
    ["high_school", 12],
    ["working", 12],
    ["undergraduate", 13],
    ["postgraduate", 13],
    ["phd_student", 13],
  ])("profile %s → %i steps", async (profile, count) => {
    const { onboardingStepsFor } = await steps();
    const flow = onboardingStepsFor(profile);
    expect(flow).toHaveLength(count);
    expect(flow.includes("university")).toBe(count === 13);
    expect(flow[0]).toBe("intro");
    expect(flow[flow.length - 1]).toBe("permissions");
  });

  it("hides the bar on intro, shock, analysis and permissions, and counts the profile step without the university", async () => {
    const { onboardingStepsFor, stepProgress } = await steps();
    const withUni = onboardingStepsFor("phd_student");
    for (const s of ["intro", "shock", "analysis", "permissions"] as const) expect(stepProgress(s, withUni)).toBeNull();
    expect(stepProgress("name", withUni)).toBeCloseTo(1 / 9);
    expect(stepProgress("profile", withUni)).toBeCloseTo(3 / 8);
    expect(stepProgress("university", withUni)).toBeCloseTo(4 / 9);
    expect(stepProgress("account", withUni)).toBe(1);
    const working = onboardingStepsFor("working");
    expect(stepProgress("screentime", working)).toBeCloseTo(4 / 8);
    expect(stepProgress("account", working)).toBe(1);
  });

  it.each([
    [0, "onb.shock.title_every_hour", "onb.shock.sub_total", "0", 0, 0],
    [2, "onb.shock.title_fast", "onb.shock.sub_total", "730", 7, 12],
    [4, "onb.shock.title_adds_up", "onb.shock.sub_cost", "1\u202f460", 13, 24],
    [6, "onb.shock.title_lot", "onb.shock.sub_cost", "2\u202f190", 20, 37],
    [12, "onb.shock.title_lot", "onb.shock.sub_cost", "4\u202f380", 40, 73],
  ])("%i h: shock texts, hours a year, years and days to reclaim", async (h, title, sub, perYear, years, days) => {
    const { shockTexts, groupDigits } = await steps();
    const { screenTimeFigures } = await import("../../../src/model/format");
    const f = screenTimeFigures(h);
    expect(shockTexts(h)).toEqual({ title, sub });
    expect(groupDigits(f.hoursPerYear)).toBe(perYear);
    expect([f.yearsLost, f.reclaimDaysPerYear]).toEqual([years, days]);
  });

  it("maps the tank and the analysis clock", async () => {
    const { tankFillPercent, hoursAt, analysisState } = await steps();
    expect([tankFillPercent(0), tankFillPercent(6), tankFillPercent(12)]).toEqual([11, 47, 83]);
    expect([hoursAt(-20, 184), hoursAt(92, 184), hoursAt(400, 184)]).toEqual([0, 6, 12]);
    expect(analysisState(0)).toEqual({ key: "onb.analysis.p1", percent: 0 });
    expect(analysisState(900)).toEqual({ key: "onb.analysis.p2", percent: 35 });
    expect(analysisState(1_800).key).toBe("onb.analysis.p3");
    expect(analysisState(5_000).percent).toBe(100);
  });
});

const FIXTURE = [
  { n: "Ashford University", c: "United States" },
  { n: "Ecole Normale Supérieure de Lyon", c: "France" },
  { n: "École normale supérieure Paris-Saclay", c: "France" },
  { n: "ETH Zürich", c: "Switzerland" },
  { n: "Fordham University", c: "United States" },
  { n: "Henry Ford College", c: "United States" },
  ...Array.from({ length: 30 }, (_, i) => ({ n: `Oxford ${String(i).padStart(2, "0")} College`, c: "United Kingdom" })),
  { n: "University of Zurich", c: "Switzerland" },
  { n: "Zed-Ford Institute", c: "Nowhere" },
];

describe("searchUniversities", () => {
  it("folds accents and case", async () => {
    const { searchUniversities, foldForSearch } = await import("../../../src/screens/onboarding/universities");
    expect(foldForSearch("École Zürich")).toBe("ecole zurich");
    expect(searchUniversities(FIXTURE, "ecole normale").map((u) => u.n)).toEqual([
      "Ecole Normale Supérieure de Lyon",
      "École normale supérieure Paris-Saclay",
    ]);
    expect(searchUniversities(FIXTURE, "  ZURICH ").map((u) => u.n)).toEqual(["ETH Zürich", "University of Zurich"]);
  });

  it("lists word starts before inner matches, cut at 25; one character finds nothing", async () => {
    const { searchUniversities } = await import("../../../src/screens/onboarding/universities");
    const found = searchUniversities(FIXTURE, "ford").map((u) => u.n);
    expect(found).toHaveLength(25);
    // "Zed-Ford" starts a word after a hyphen, though it comes last in the list.
    expect(found.slice(0, 3)).toEqual(["Fordham University", "Henry Ford College", "Zed-Ford Institute"]);
    expect(found[3]).toBe("Ashford University");
    expect(found[24]).toBe("Oxford 20 College");
    expect(searchUniversities(FIXTURE, "f")).toEqual([]);
    expect(searchUniversities(FIXTURE, "")).toEqual([]);
  });

  it("ships a list in the loader's format, sorted, with the featured names", async () => {
    const { loadUniversities, featuredIn, FEATURED_UNIVERSITIES } = await import("../../../src/screens/onboarding/universities");
    const list = await loadUniversities();
    expect(await loadUniversities()).toBe(list);
    for (const u of list) expect(Object.keys(u)).toEqual(["n", "c"]);
    const names = list.map((u) => u.n);
    expect(names).toEqual([...names].sort((a, b) => a.localeCompare(b, "en", { sensitivity: "base" })));
    expect(featuredIn(list).map((u) => u.n)).toEqual([...FEATURED_UNIVERSITIES]);
  });
});

// The steps under reduced motion, inside the program.
function reducedMotion(): void {
  window.matchMedia = ((query: string) => ({
    matches: query.includes("reduce"),
    media: query,
    addEventListener: () => undefined,
    removeEventListener: () => undefined,
  })) as unknown as typeof window.matchMedia;
}

async function loadStep<K extends string>(file: string, name: K) {
  const fake = await insideProgram(new FakeNative());
  const mod = (await import(/* @vite-ignore */ `../../../src/screens/onboarding/${file}`)) as Record<K, (p: Record<string, unknown>) => React.ReactElement>;
  const { useOnboarding } = await import("../../../src/stores/onboarding");
  return { fake, Step: mod[name], useOnboarding };
}

async function flush(ms = 0): Promise<void> {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

describe("the age step", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    reducedMotion();
  });
  afterEach(() => {
    vi.useRealTimers();
    delete (window as { matchMedia?: unknown }).matchMedia;
  });

  const key = (k: string, target: Window | Element = window) => fireEvent.keyDown(target, { key: k });

  it("takes two digits typed anywhere: 0 then 7 is 7", async () => {
    const { Step, useOnboarding } = await loadStep("AgeStep", "AgeStep");
    const onAdvance = vi.fn();
    render(<Step active onAdvance={onAdvance} />);
    key("0");
    key("7");
    key("9");
    expect(screen.getByRole("status").textContent).toBe("Age 07");
    key("Enter");
    expect(useOnboarding.getState().answers.age).toBe(7);
    key("Enter");
    expect(onAdvance).toHaveBeenCalledTimes(1);
  });

  it("refuses one digit, and leaves keys typed in a text field alone", async () => {
    const { Step, useOnboarding } = await loadStep("AgeStep", "AgeStep");
    const onAdvance = vi.fn();
    render(
      <>
        <input aria-label="elsewhere" />
        <Step active onAdvance={onAdvance} />
      </>,
    );
    key("4", screen.getByLabelText("elsewhere"));
    expect(screen.getByRole("status").textContent).toBe("Type your age");
    key("4");
    key("Enter");
    expect(screen.getByRole("alert").textContent).toBe("Enter your age to continue.");
    key("2");
    expect(screen.queryByRole("alert")).toBeNull();
    key("Backspace");
    key("Backspace");
    expect(screen.getByRole("status").textContent).toBe("Type your age");
    expect(onAdvance).not.toHaveBeenCalled();
    expect(useOnboarding.getState().answers.age).toBeNull();
  });
});

describe("the university step", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    reducedMotion();
  });
  afterEach(() => {
    vi.useRealTimers();
    delete (window as { matchMedia?: unknown }).matchMedia;
  });

  it("shows the featured names, nothing for one character, and stores the chosen name", async () => {
    const { Step, useOnboarding } = await loadStep("UniversityStep", "UniversityStep");
    const onAdvance = vi.fn();
    render(<Step active onAdvance={onAdvance} />);
    const box = screen.getByRole("listbox");
    const names = () => [...box.querySelectorAll("[role=option] div:first-child")].map((d) => d.textContent);
    // The list is a chunk of its own: it may take a moment on a loaded machine.
    await vi.waitFor(async () => {
      await flush(50);
      expect(names().length).toBeGreaterThan(0);
    });
    expect(names()).toEqual([
      "University of California, Berkeley",
      "EPFL - EPF Lausanne",
      "Imperial College London",
    ]);
    const field = screen.getByPlaceholderText("Search your university…");
    fireEvent.change(field, { target: { value: "z" } });
    expect(box.textContent).toBe("");
    fireEvent.change(field, { target: { value: "qqq" } });
    expect(box.textContent).toBe("No university found.");
    fireEvent.change(field, { target: { value: "zurich" } });
    expect((screen.getByRole("button", { name: "Continue" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByText("ETH Zürich"));
    fireEvent.keyDown(field, { key: "Enter" });
    expect(useOnboarding.getState().answers.university).toBe("ETH Zürich");
    expect(onAdvance).toHaveBeenCalledTimes(1);
  });

  it("stays usable when the list does not load, and a later mount loads it again", async () => {
    vi.doMock("../../../src/screens/onboarding/universities.json", () => {
      throw new Error("chunk missing");
    });
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const { Step, useOnboarding } = await loadStep("UniversityStep", "UniversityStep");
    const onAdvance = vi.fn();
    const first = render(<Step active onAdvance={onAdvance} />);
    await flush(200);
    fireEvent.change(screen.getByPlaceholderText("Search your university…"), { target: { value: "zurich" } });
    await vi.waitFor(async () => {
      await flush(50);
      expect(screen.getByRole("listbox").textContent).toBe("");
    });
    fireEvent.click(screen.getByRole("button", { name: "My university isn’t listed" }));
    expect(useOnboarding.getState().answers.university).toBe("zurich");
    expect(onAdvance).toHaveBeenCalledTimes(1);
    first.unmount();
    vi.doUnmock("../../../src/screens/onboarding/universities.json");
    const { loadUniversities } = await import("../../../src/screens/onboarding/universities");
    expect((await loadUniversities()).length).toBeGreaterThan(0);
  });

  it("'isn't listed' keeps typed text of two characters or more, else none", async () => {
    const { Step, useOnboarding } = await loadStep("UniversityStep", "UniversityStep");
    render(<Step active onAdvance={() => undefined} />);
    await flush(200);
    fireEvent.change(screen.getByPlaceholderText("Search your university…"), { target: { value: "  Mountain College " } });
    fireEvent.click(screen.getByRole("button", { name: "My university isn’t listed" }));
    expect(useOnboarding.getState().answers.university).toBe("Mountain College");
  });
});

describe("the shock scene's video", () => {
  afterEach(() => vi.unstubAllGlobals());

  const answer = (status: number) => async () => ({ ok: status === 200, status, blob: async () => new Blob(["mp4"]) }) as unknown as Response;

  async function video(shipped: boolean, respond: () => Promise<Response>) {
    const fetch = vi.fn(respond);
    vi.stubGlobal("fetch", fetch);
    const revoke = vi.fn();
    vi.stubGlobal("URL", Object.assign(class extends URL {}, { createObjectURL: () => "blob:video-1", revokeObjectURL: revoke }));
    const { useShockVideo } = await import("../../../src/screens/onboarding/storySteps");
    const { renderHook } = await import("@testing-library/react");
    const hook = renderHook(() => useShockVideo(shipped));
    await act(async () => {});
    return { hook, fetch, revoke };
  }

  it("plays from a blob of the shipped file, released when the scene goes", async () => {
    const { hook, fetch, revoke } = await video(true, answer(200));
    expect(fetch).toHaveBeenCalledWith("/onboarding/bonhomme-choque.mp4");
    expect(hook.result.current).toEqual({ src: "blob:video-1", failed: false });
    hook.unmount();
    expect(revoke).toHaveBeenCalledWith("blob:video-1");
  });

  it("empties its player when the scene goes, so the decoder does not outlive it", async () => {
    const { SceneVideo } = await import("../../../src/screens/onboarding/storySteps");
    const seen: Array<[string, string | null]> = [];
    const spy = (name: string) =>
      vi.spyOn(HTMLMediaElement.prototype, name as "pause" | "load").mockImplementation(function (this: HTMLMediaElement) {
        seen.push([name, this.getAttribute("src")]);
      });
    const pause = spy("pause");
    const load = spy("load");
    try {
      const { container, unmount } = render(<SceneVideo src="blob:video-1" loop testId="shock-video" />);
      const media = container.querySelector("video")!;
      expect(media.getAttribute("src")).toBe("blob:video-1");
      expect(seen).toEqual([]);
      unmount();
      expect(seen).toEqual([
        ["pause", "blob:video-1"],
        ["load", null],
      ]);
    } finally {
      pause.mockRestore();
      load.mockRestore();
    }
  });

  it.each([
    ["a build without the video", false, 200],
    ["a file that cannot be read", true, 404],
  ])("keeps the stand-in figure for %s", async (_name, shipped, status) => {
    const { hook, fetch } = await video(shipped, answer(status));
    expect(hook.result.current).toEqual({ src: null, failed: true });
    expect(fetch).toHaveBeenCalledTimes(shipped ? 1 : 0);
  });
});
