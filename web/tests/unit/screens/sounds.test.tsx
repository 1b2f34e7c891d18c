import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { createMemoryRouter, RouterProvider } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { AudioLike } from "../../../src/ui/sounds/player";
import { SoundProvider } from "../../../src/ui/sounds/SoundProvider";
import { SoundsPage } from "../../../src/screens/sounds/SoundsPage";
import { SoundMiniPlayer } from "../../../src/ui/sounds/SoundMiniPlayer";

// An element that plays at once.
function audio(): AudioLike {
  return {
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
  };
}

function mount(element: React.ReactNode) {
  const router = createMemoryRouter(
    [
      { path: "/sounds", element },
      { path: "/", element: <p>Home screen</p> },
    ],
    { initialEntries: ["/sounds"] },
  );
  return render(
    <SoundProvider createAudio={audio} currentUserId={() => "user-a"}>
      <RouterProvider router={router} />
    </SoundProvider>,
  );
}

const status = () => screen.getByTestId("now-playing-status").textContent;

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("Focus sounds screen", () => {
  it("plays a picked track, counts its time, pauses and turns off", async () => {
    mount(<SoundsPage />);
    expect(screen.getByText("30 ambiences, streamed. Pick one and let it run under your session.")).toBeTruthy();
    expect(screen.getByTestId("now-playing-title").textContent).toBe("Nothing playing yet");
    expect(status()).toBe("Pick an ambience to start");
    expect((screen.getByRole("button", { name: "Play" }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole("button", { name: "Turn off" }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText("Coffee shops worldwide · 11 sounds")).toBeTruthy();

    fireEvent.click(screen.getByRole("button", { name: /Coffee Shops/ }));
    const coffee = screen.getByRole("list", { name: "Coffee Shops" });
    expect((within(coffee).getByRole("button", { name: /Reykjavík/ }) as HTMLButtonElement).disabled).toBe(true);
    expect(within(coffee).getByRole("button", { name: /Reykjavík/ }).textContent).toContain("Soon");
    await act(async () => fireEvent.click(within(coffee).getByRole("button", { name: /Athens/ })));
    expect(screen.getByTestId("now-playing-title").textContent).toBe("Athens");
    expect(status()).toBe("Coffee Shops · Playing");
    expect(screen.getAllByTestId("equalizer").length).toBeGreaterThan(0);
    act(() => vi.advanceTimersByTime(65_000));
    expect(screen.getByTestId("now-playing-elapsed").textContent).toBe("1:05");

    fireEvent.click(screen.getByRole("button", { name: "Pause" }));
    expect(status()).toBe("Coffee Shops · Paused");
    // The paused current track shows its time in the list as well.
    expect(within(coffee).getByRole("button", { name: /Athens/ }).textContent).toContain("1:05");

    // Opening another category closes this one.
    fireEvent.click(screen.getByRole("button", { name: /^Nature/ }));
    expect(screen.queryByRole("list", { name: "Coffee Shops" })).toBeNull();

    fireEvent.click(screen.getByRole("button", { name: "Turn off" }));
    expect(screen.getByTestId("now-playing-title").textContent).toBe("Nothing playing yet");
  });

  it("steps the volume by 5 % with the arrows and keeps it within 0–100 %", () => {
    mount(<SoundsPage />);
    const slider = screen.getByRole("slider", { name: "Volume" });
    expect(slider.getAttribute("aria-valuenow")).toBe("55");
    fireEvent.keyDown(slider, { key: "ArrowRight" });
    fireEvent.keyDown(slider, { key: "ArrowUp" });
    expect(screen.getByTestId("volume-value").textContent).toBe("65%");
    for (let i = 0; i < 30; i++) fireEvent.keyDown(slider, { key: "ArrowRight" });
    expect(slider.getAttribute("aria-valuenow")).toBe("100");
    for (let i = 0; i < 30; i++) fireEvent.keyDown(slider, { key: "ArrowDown" });
    expect(slider.getAttribute("aria-valuenow")).toBe("0");
    slider.getBoundingClientRect = () => ({ left: 100, width: 200, top: 0, height: 8, right: 300, bottom: 8, x: 100, y: 0, toJSON() {} });
    fireEvent.pointerDown(slider, { clientX: 150, buttons: 1 });
    expect(slider.getAttribute("aria-valuenow")).toBe("25");
    fireEvent.pointerMove(slider, { clientX: 900, buttons: 1 });
    expect(slider.getAttribute("aria-valuenow")).toBe("100");
    fireEvent.pointerMove(slider, { clientX: -50, buttons: 1 });
    expect(slider.getAttribute("aria-valuenow")).toBe("0");
  });

  it("goes back to Home", () => {
    mount(<SoundsPage />);
    fireEvent.click(screen.getByRole("button", { name: "Back" }));
    expect(screen.getByText("Home screen")).toBeTruthy();
  });
});

describe("mini player and picker", () => {
  it("shows the sound's state and opens the picker, which takes Escape first", async () => {
    const outer = vi.fn();
    window.addEventListener("keydown", outer);
    mount(<SoundMiniPlayer />);
    const row = screen.getByTestId("sound-mini-player");
    expect(screen.getByTestId("sound-mini-status").textContent).toBe("Choose a sound");
    expect(within(row).queryByRole("button", { name: "Play" })).toBeNull();
    fireEvent.keyDown(row, { key: "Enter" });
    const dialog = screen.getByRole("dialog", { name: "Focus sounds" });
    expect(document.activeElement).toBe(dialog);
    expect(within(dialog).getByText("Nothing playing")).toBeTruthy();
    expect(within(dialog).getByText("Pick an ambience below")).toBeTruthy();
    expect(within(dialog).queryByRole("slider")).toBeNull();
    // All categories start closed.
    expect(within(dialog).queryByRole("list", { name: "Coffee Shops" })).toBeNull();
    fireEvent.click(within(dialog).getByRole("button", { name: /Focus Music/ }));
    await act(async () => fireEvent.click(within(dialog).getByRole("button", { name: /^Lux/ })));
    act(() => vi.advanceTimersByTime(3_000));
    outer.mockClear();
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(outer).not.toHaveBeenCalled();
    window.removeEventListener("keydown", outer);
    expect(screen.getByTestId("sound-mini-status").textContent).toBe("Lux · 0:03");

    // The small button toggles without opening the picker.
    fireEvent.click(within(row).getByRole("button", { name: "Pause" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.getByTestId("sound-mini-status").textContent).toBe("Lux");
  });

  it("keeps Tab inside the picker and closes on a click on the backdrop", () => {
    mount(<SoundMiniPlayer />);
    fireEvent.click(screen.getByTestId("sound-mini-player"));
    const dialog = screen.getByRole("dialog", { name: "Focus sounds" });
    const buttons = within(dialog).getAllByRole("button").filter((b) => !(b as HTMLButtonElement).disabled);
    buttons[buttons.length - 1].focus();
    fireEvent.keyDown(document.activeElement!, { key: "Tab" });
    expect(document.activeElement).toBe(buttons[0]);
    fireEvent.keyDown(document.activeElement!, { key: "Tab", shiftKey: true });
    expect(document.activeElement).toBe(buttons[buttons.length - 1]);
    fireEvent.click(dialog);
    expect(screen.getByRole("dialog")).toBeTruthy();
    fireEvent.click(screen.getByTestId("sound-picker-backdrop"));
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});
