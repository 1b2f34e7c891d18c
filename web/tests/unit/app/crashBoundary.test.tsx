import { act, fireEvent, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { FakeNative } from "../../support/fakeNative";
import { mountApp } from "./app";

describe("the crash page", () => {
  it("replaces the window on a render failure, copies six lines of details and writes nothing", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    const fake = new FakeNative();
    fake.signIn({ id: "user-a", email: "a@example.com" });
    await mountApp({ fake });
    await screen.findByRole("navigation", { name: "Sidebar" });
    const { crashProbeControl } = await import("../../../src/testing/testHandle");
    const before = JSON.stringify({ ...localStorage });
    act(() => crashProbeControl.now());
    expect(screen.getByRole("heading", { name: "This screen stopped working" })).toBeTruthy();
    expect(screen.queryByRole("navigation", { name: "Sidebar" })).toBeNull();
    expect(screen.getByText("https://kelvane.app/help")).toBeTruthy();
    expect(errors.mock.calls.some((c) => c[0] === "[kelvane] render error")).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "Copy details" }));
    const lines = (writeText.mock.calls[0] as unknown as [string])[0].split("\n");
    expect(lines[0]).toBe(`Kelvane ${navigator.userAgent}`);
    expect(new Date(lines[1]).toISOString()).toBe(lines[1]);
    expect(lines[2]).toBe("");
    expect(lines[3]).toBe("Error: render failure requested by a test");
    // The error's stack runs on over the following lines; then a blank line and the component stack.
    const blank = lines.indexOf("", 4);
    expect(blank).toBeGreaterThan(3);
    expect(lines.slice(blank + 1).join("\n")).toContain("CrashProbe");
    expect(JSON.stringify({ ...localStorage })).toBe(before);
    expect(screen.getByRole("button", { name: "Reload Kelvane" })).toBeTruthy();
  });
});
