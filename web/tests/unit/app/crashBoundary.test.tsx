import { render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { CrashBoundary } from "../../../src/app/CrashBoundary";

function Broken(): never {
  throw new Error("the store is corrupt");
}

describe("CrashBoundary", () => {
  it("shows a way back instead of a blank window when a screen fails", () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    render(
      <CrashBoundary>
        <Broken />
      </CrashBoundary>,
    );
    expect(screen.getByRole("alert").textContent).toContain("the store is corrupt");
    expect(screen.getByRole("button", { name: "Reload Kelvane" })).toBeTruthy();
  });
});
