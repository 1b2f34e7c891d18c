import { act, fireEvent, render, screen } from "@testing-library/react";
import { useRef, useState } from "react";
import { describe, expect, it, vi } from "vitest";
import { Modal, useModal, type ModalProps } from "../../../src/ui/modal";

function Dialog({ name, onClose, escape = true, autoFocus = false, children }: { name: string; onClose: () => void; escape?: boolean; autoFocus?: boolean; children?: React.ReactNode }) {
  const ref = useRef<HTMLDivElement>(null);
  useModal(ref, true, escape ? onClose : undefined);
  return (
    <div ref={ref} role="dialog" aria-modal="true" aria-label={name}>
      <button type="button" autoFocus={autoFocus}>
        {name} first
      </button>
      <button type="button" disabled>
        {name} disabled
      </button>
      {children}
      <button type="button" onClick={onClose}>
        {name} last
      </button>
    </div>
  );
}

function Page({ onPageKey, innerEscape = true }: { onPageKey?: (key: string) => void; innerEscape?: boolean }) {
  const [outer, setOuter] = useState(false);
  const [inner, setInner] = useState(false);
  return (
    <div onKeyDown={(e) => onPageKey?.(e.key)}>
      <button type="button" onClick={() => setOuter(true)}>
        Open
      </button>
      <button type="button">Behind</button>
      {outer && (
        <Dialog name="Outer" onClose={() => setOuter(false)}>
          <button type="button" onClick={() => setInner(true)}>
            Open inner
          </button>
          {inner && <Dialog name="Inner" onClose={() => setInner(false)} escape={innerEscape} autoFocus />}
        </Dialog>
      )}
    </div>
  );
}

const focused = () => (document.activeElement as HTMLElement | null)?.getAttribute("aria-label") ?? document.activeElement?.textContent;
const key = (k: string, shift = false) => fireEvent.keyDown(document.activeElement ?? document.body, { key: k, shiftKey: shift });

function openOuter() {
  const open = screen.getByRole("button", { name: "Open" });
  open.focus();
  fireEvent.click(open);
}

describe("useModal", () => {
  it("moves focus in on opening, cycles Tab inside and gives focus back to the opener on close", () => {
    render(<Page />);
    openOuter();
    expect(focused()).toBe("Outer");
    key("Tab", true);
    expect(focused()).toBe("Outer last");
    key("Tab");
    expect(focused()).toBe("Outer first");
    key("Tab", true);
    expect(focused()).toBe("Outer last");
    fireEvent.click(screen.getByRole("button", { name: "Outer last" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(focused()).toBe("Open");
  });

  it("takes back focus that lands behind the dialog", () => {
    render(<Page />);
    openOuter();
    act(() => screen.getByRole("button", { name: "Behind", hidden: true }).focus());
    expect(focused()).toBe("Outer first");
  });

  it("gives Escape to the topmost dialog only, never to the page, and nested focus returns inside", () => {
    const pageKeys = vi.fn();
    render(<Page onPageKey={pageKeys} />);
    openOuter();
    const openInner = screen.getByRole("button", { name: "Open inner" });
    openInner.focus();
    fireEvent.click(openInner);
    // The control the opening dialog focuses itself keeps the focus.
    expect(focused()).toBe("Inner first");
    key("Tab", true);
    expect(focused()).toBe("Inner last");
    key("Escape");
    expect(screen.queryByRole("dialog", { name: "Inner" })).toBeNull();
    expect(screen.getByRole("dialog", { name: "Outer" })).toBeTruthy();
    expect(focused()).toBe("Open inner");
    key("Escape");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(focused()).toBe("Open");
    expect(pageKeys).not.toHaveBeenCalledWith("Escape");
    // With no dialog open the page has its keys again.
    key("Escape");
    expect(pageKeys).toHaveBeenCalledWith("Escape");
  });

  it("keeps Escape from the page while a dialog without an Escape action is on top", () => {
    const pageKeys = vi.fn();
    render(<Page onPageKey={pageKeys} innerEscape={false} />);
    openOuter();
    fireEvent.click(screen.getByRole("button", { name: "Open inner" }));
    key("Escape");
    expect(screen.getByRole("dialog", { name: "Inner" })).toBeTruthy();
    expect(screen.getByRole("dialog", { name: "Outer" })).toBeTruthy();
    expect(pageKeys).not.toHaveBeenCalled();
  });
});

describe("Modal", () => {
  // A menu item opens the dialog and is gone when it closes; a dialog opened while nothing held the
  // focus has no opener at all. Either way the focus lands on the control standing in its place.
  it.each([
    ["its opener is gone", true],
    ["nothing held the focus when it opened", false],
  ] as const)("gives the focus to the stand-in when %s", (_what, fromMenu) => {
    function Screen() {
      const [menu, setMenu] = useState(fromMenu);
      const [open, setOpen] = useState(false);
      const button = useRef<HTMLButtonElement>(null);
      return (
        <>
          <button ref={button} type="button">
            Options
          </button>
          {menu && (
            <button type="button" onClick={() => (setMenu(false), setOpen(true))}>
              Remove
            </button>
          )}
          {open && (
            <Modal onEscape={() => setOpen(false)} returnFocus={() => button.current}>
              <div role="dialog" aria-modal="true" aria-label="Confirm">
                <button type="button">Cancel</button>
              </div>
            </Modal>
          )}
          <button type="button" onClick={() => setOpen(true)}>
            Open unfocused
          </button>
        </>
      );
    }
    render(<Screen />);
    if (fromMenu) {
      const item = screen.getByRole("button", { name: "Remove" });
      item.focus();
      fireEvent.click(item);
    } else {
      (document.activeElement as HTMLElement | null)?.blur();
      fireEvent.click(screen.getByRole("button", { name: "Open unfocused" }));
    }
    expect(focused()).toBe("Confirm");
    key("Escape");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(focused()).toBe("Options");
  });

  function renderModal(props: Partial<ModalProps>) {
    render(
      <Modal testId="backdrop" {...props}>
        <div role="dialog" aria-modal="true" aria-label="Box">
          <input aria-label="Field" />
        </div>
      </Modal>,
    );
    return { backdrop: screen.getByTestId("backdrop"), field: screen.getByRole("textbox", { name: "Field" }) };
  }

  // What closes the dialog, by gesture: each row is a sequence of pointer events and whether the
  // backdrop's action runs.
  it.each([
    ["click", "a click on the backdrop", (b: HTMLElement) => (fireEvent.mouseDown(b), fireEvent.click(b)), true],
    ["click", "a press in the dialog released over the backdrop", (b: HTMLElement, f: HTMLElement) => (fireEvent.mouseDown(f), fireEvent.click(b)), false],
    ["click", "a click in the dialog", (_b: HTMLElement, f: HTMLElement) => (fireEvent.mouseDown(f), fireEvent.click(f)), false],
    ["click", "a press on the backdrop alone", (b: HTMLElement) => fireEvent.mouseDown(b), false],
    ["press", "a press on the backdrop", (b: HTMLElement) => fireEvent.mouseDown(b), true],
    ["press", "a press in the dialog", (_b: HTMLElement, f: HTMLElement) => fireEvent.mouseDown(f), false],
  ] as const)("with the %s gesture, %s closes: %s", (gesture, _what, events, closes) => {
    const onBackdrop = vi.fn();
    const { backdrop, field } = renderModal({ onBackdrop, backdropGesture: gesture });
    events(backdrop, field);
    expect(onBackdrop).toHaveBeenCalledTimes(closes ? 1 : 0);
  });

  it("acts on neither Escape nor the backdrop while busy, and on both once it is not", () => {
    const onEscape = vi.fn();
    const onBackdrop = vi.fn();
    const view = (busy: boolean) => (
      <Modal testId="backdrop" busy={busy} onEscape={onEscape} onBackdrop={onBackdrop} backdropGesture="press">
        <div role="alertdialog" aria-modal="true" aria-label="Box" />
      </Modal>
    );
    const { rerender } = render(view(true));
    fireEvent.keyDown(document.body, { key: "Escape" });
    fireEvent.mouseDown(screen.getByTestId("backdrop"));
    expect(onEscape).not.toHaveBeenCalled();
    expect(onBackdrop).not.toHaveBeenCalled();
    rerender(view(false));
    fireEvent.keyDown(document.body, { key: "Escape" });
    fireEvent.mouseDown(screen.getByTestId("backdrop"));
    expect(onEscape).toHaveBeenCalledTimes(1);
    expect(onBackdrop).toHaveBeenCalledTimes(1);
  });

  it("keeps Escape and the backdrop from doing anything when it is given no action", () => {
    const pageKeys = vi.fn();
    render(
      <div onKeyDown={(e) => pageKeys(e.key)}>
        <Modal testId="backdrop">
          <div role="dialog" aria-modal="true" aria-label="Invitation">
            <button type="button">Join</button>
          </div>
        </Modal>
      </div>,
    );
    fireEvent.keyDown(screen.getByRole("button", { name: "Join" }), { key: "Escape" });
    fireEvent.mouseDown(screen.getByTestId("backdrop"));
    fireEvent.click(screen.getByTestId("backdrop"));
    expect(screen.getByRole("dialog", { name: "Invitation" })).toBeTruthy();
    expect(pageKeys).not.toHaveBeenCalledWith("Escape");
  });
});
