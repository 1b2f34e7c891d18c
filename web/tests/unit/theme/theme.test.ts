import { describe, expect, it } from "vitest";
import { outsideProgram } from "../page";

describe("theme", () => {
  it.each([
    ["dark", "dark"],
    ["light", "light"],
    ["Dark", "light"],
    [null, "light"],
  ])("reads the stored theme %j as %s", async (stored, expected) => {
    outsideProgram();
    if (stored) localStorage.setItem("kelvane.theme.v1", stored);
    const { readTheme, setTheme } = await import("../../../src/theme/theme");
    expect(readTheme()).toBe(expected);
    setTheme("dark");
    expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
    expect(localStorage.getItem("kelvane.theme.v1")).toBe("dark");
  });
});
