import { act, render, screen } from "@testing-library/react";
import { Component, createElement, useLayoutEffect, type ReactNode } from "react";
import { createRoot } from "react-dom/client";
import { describe, expect, it, vi } from "vitest";
import { lazyScreen } from "../../../src/app/lazyScreen";

function Hello({ name }: { name: string }) {
  return <h1>Hello {name}</h1>;
}

// Resolves or rejects the chunk when the test says so.
function chunk() {
  const pending: { resolve: (c: typeof Hello) => void; reject: (e: Error) => void }[] = [];
  const load = vi.fn(() => new Promise<typeof Hello>((resolve, reject) => pending.push({ resolve, reject })));
  return { load, pending };
}

class Boundary extends Component<{ children: ReactNode }, { error: string | null }> {
  state = { error: null as string | null };
  static getDerivedStateFromError(e: Error) {
    return { error: e.message };
  }
  render() {
    return this.state.error ? <p>failed: {this.state.error}</p> : this.props.children;
  }
}

describe("a screen in a chunk of its own", () => {
  it("renders nothing until its chunk is in, then the screen with its props; the chunk loads once", async () => {
    const { load, pending } = chunk();
    const Screen = lazyScreen(load);
    const view = render(<Screen name="Ada" />);
    expect(view.container.innerHTML).toBe("");
    await act(async () => pending[0].resolve(Hello));
    expect(screen.getByRole("heading").textContent).toBe("Hello Ada");
    view.unmount();
    render(<Screen name="Bob" />);
    expect(screen.getByRole("heading").textContent).toBe("Hello Bob");
    expect(load).toHaveBeenCalledTimes(1);
  });

  it("shows whole on its first render once preloaded, however often it was asked for", async () => {
    const { load, pending } = chunk();
    const Screen = lazyScreen(load);
    const first = Screen.preload();
    const second = Screen.preload();
    pending[0].resolve(Hello);
    await Promise.all([first, second]);
    render(<Screen name="Ada" />);
    expect(screen.getByRole("heading").textContent).toBe("Hello Ada");
    expect(load).toHaveBeenCalledTimes(1);
  });

  it("a chunk that comes in between its first render and that render's effect still shows", async () => {
    // Outside act, as in the page: the chunk's promise settles after the commit, before the effects.
    const actEnvironment = (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT;
    (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = false;
    try {
      const Screen = lazyScreen(() => Promise.resolve(Hello));
      function PreloadOnCommit() {
        useLayoutEffect(() => void Screen.preload(), []);
        return null;
      }
      const element = document.body.appendChild(document.createElement("div"));
      const root = createRoot(element);
      root.render(
        <>
          <Screen name="Ada" />
          <PreloadOnCommit />
        </>,
      );
      await vi.waitFor(() => expect(element.textContent).toBe("Hello Ada"));
      root.unmount();
    } finally {
      (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = actEnvironment;
    }
  });

  it("a chunk that fails is a render failure, and the next ask loads it again", async () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    const { load, pending } = chunk();
    const Screen = lazyScreen(load);
    render(createElement(Boundary, null, <Screen name="Ada" />));
    await act(async () => pending[0].reject(new Error("chunk missing")));
    expect(screen.getByText("failed: chunk missing")).toBeTruthy();
    const again = Screen.preload();
    expect(load).toHaveBeenCalledTimes(2);
    pending[1].resolve(Hello);
    await again;
  });
});
