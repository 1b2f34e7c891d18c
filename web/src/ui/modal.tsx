// One behaviour for every modal dialog of the page. While a dialog is open the keyboard stays in it:
// focus moves in when it opens, Tab and Shift+Tab cycle through its visible controls, focus that
// strays behind it is brought back, and when it closes focus returns to the control that opened it,
// or, when that control is gone by then (a menu item) or none held the focus, to the one its owner
// names as standing in its place.
// Escape goes to the topmost open dialog only, before any other handler of the page sees the key;
// a dialog without an Escape action still keeps the key from the page behind it.
// `Modal` draws the dimmed backdrop of every dialog and holds each dialog's closing rules: what
// Escape does, what a click or a press on the backdrop does, and that neither acts while the dialog
// is busy.
// Main thread only, like everything on the page.
import { useEffect, useRef, type CSSProperties, type ReactNode, type RefObject } from "react";
import { createPortal } from "react-dom";

interface OpenModal {
  element: () => HTMLElement | null;
  escape: () => void;
}

// Open dialogs, the topmost last.
const stack: OpenModal[] = [];
let shiftTab = false;

const FOCUSABLE = [
  "a[href]",
  "button",
  "input",
  "select",
  "textarea",
  "iframe",
  "summary",
  "[tabindex]",
  '[contenteditable="true"]',
].join(",");

// The controls Tab can reach inside `root`, in document order. Without layout (no element has a
// rectangle) every candidate counts as shown.
export function tabbable(root: HTMLElement): HTMLElement[] {
  const all = [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (el) => el.tabIndex >= 0 && !(el as HTMLButtonElement).disabled && !(el instanceof HTMLInputElement && el.type === "hidden") && !el.closest("[inert]"),
  );
  const shown = all.filter((el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== "hidden");
  const anyLayout = all.some((el) => el.getClientRects().length > 0);
  return anyLayout ? shown : all;
}

function topDialog(): HTMLElement | null {
  return stack.length ? stack[stack.length - 1].element() : null;
}

function onKeyDown(e: KeyboardEvent): void {
  const dialog = topDialog();
  if (!dialog || e.isComposing) return;
  shiftTab = e.key === "Tab" && e.shiftKey;
  if (e.key === "Escape") {
    e.preventDefault();
    e.stopImmediatePropagation();
    stack[stack.length - 1].escape();
    return;
  }
  if (e.key !== "Tab") return;
  const items = tabbable(dialog);
  const active = document.activeElement;
  const inside = active instanceof Node && dialog.contains(active);
  if (items.length === 0) {
    e.preventDefault();
    dialog.focus();
    return;
  }
  const first = items[0];
  const last = items[items.length - 1];
  if (e.shiftKey && (!inside || active === first || active === dialog)) {
    e.preventDefault();
    last.focus();
  } else if (!e.shiftKey && (!inside || active === last || active === dialog)) {
    e.preventDefault();
    first.focus();
  }
}

// Focus that lands behind the topmost dialog (a radio group or a frame handing Tab on, a script) is
// taken back to the dialog's first control, or its last when the user was going backwards.
function onFocusIn(e: FocusEvent): void {
  const dialog = topDialog();
  const target = e.target;
  if (!dialog || !(target instanceof Element) || dialog.contains(target)) return;
  // A dialog opening above takes the focus (autoFocus) before it joins the stack.
  const host = target.closest('[aria-modal="true"]');
  if (host && !stack.some((entry) => entry.element() === host)) return;
  const items = tabbable(dialog);
  const to = items.length ? (shiftTab ? items[items.length - 1] : items[0]) : dialog;
  to.focus();
}

function push(entry: OpenModal): void {
  if (stack.length === 0) {
    // On the window in the capture phase: the first listener any key event meets.
    window.addEventListener("keydown", onKeyDown, true);
    document.addEventListener("focusin", onFocusIn, true);
  }
  stack.push(entry);
  shiftTab = false;
}

function pop(entry: OpenModal): void {
  const at = stack.indexOf(entry);
  if (at >= 0) stack.splice(at, 1);
  if (stack.length === 0) {
    window.removeEventListener("keydown", onKeyDown, true);
    document.removeEventListener("focusin", onFocusIn, true);
  }
}

// `dialog` is the element with role "dialog" or "alertdialog"; it is given tabindex -1 when it has
// none, so that it can hold focus itself. On opening, focus stays where a control of the dialog took
// it (autoFocus); otherwise it goes to the element marked `data-autofocus`, else to the dialog.
// `onEscape` absent: Escape does nothing while the dialog is open. `returnFocus`: where the focus
// goes on closing when the opener is gone or was none.
export function useModal(dialog: RefObject<HTMLElement | null>, open: boolean, onEscape?: () => void, returnFocus?: () => HTMLElement | null): void {
  const escape = useRef(onEscape);
  escape.current = onEscape;
  const standIn = useRef(returnFocus);
  standIn.current = returnFocus;
  // The opener is read while rendering the opening, before any control inside can take the focus.
  const opener = useRef<Element | null>(null);
  const wasOpen = useRef(false);
  if (open && !wasOpen.current) opener.current = document.activeElement;
  wasOpen.current = open;

  useEffect(() => {
    if (!open) return;
    const entry: OpenModal = { element: () => dialog.current, escape: () => escape.current?.() };
    push(entry);
    const el = dialog.current;
    if (el) {
      if (!el.hasAttribute("tabindex")) el.tabIndex = -1;
      if (!el.contains(document.activeElement)) (el.querySelector<HTMLElement>("[data-autofocus]") ?? el).focus();
    }
    const back = opener.current;
    return () => {
      pop(entry);
      const to = back instanceof HTMLElement && back.isConnected && back !== document.body ? back : (standIn.current?.() ?? null);
      if (to?.isConnected) to.focus({ preventScroll: true });
    };
  }, [open, dialog]);
}

// "click": a click on the backdrop whose press did not begin in the dialog (a drag that starts in a
// field and ends outside closes nothing); "press": a mouse press on the backdrop.
export type BackdropGesture = "click" | "press";

export interface ModalProps {
  // Absent: Escape does nothing while the dialog is open (and the page behind never sees it).
  onEscape?: () => void;
  // Absent: the backdrop does nothing.
  onBackdrop?: () => void;
  backdropGesture?: BackdropGesture;
  // While busy neither Escape nor the backdrop acts.
  busy?: boolean;
  // The control the focus goes back to when the one that opened the dialog is gone (or none was
  // focused): the one standing where it was.
  returnFocus?: () => HTMLElement | null;
  // The backdrop's look: colour, blur, padding; its stacking as a class or in `style`.
  className?: string;
  style?: CSSProperties;
  testId?: string;
  // "body": drawn at the end of the document, above everything; "app-root": inside the workspace's
  // root, so the dark theme's inversion reaches it; absent: where it is rendered.
  portal?: "body" | "app-root";
  // Holds the dialog: the first element with role "dialog" or "alertdialog".
  children: ReactNode;
}

const DIALOG_ROLES = '[role="dialog"], [role="alertdialog"]';

export function Modal({ onEscape, onBackdrop, backdropGesture = "click", busy = false, returnFocus, className = "", style, testId, portal, children }: ModalProps) {
  const backdrop = useRef<HTMLDivElement>(null);
  // Looked up at each use: a popover can turn into its confirmation in place.
  const dialog = useRef({
    get current() {
      return backdrop.current?.querySelector<HTMLElement>(DIALOG_ROLES) ?? null;
    },
  }).current;
  useModal(
    dialog,
    true,
    onEscape &&
      (() => {
        if (!busy) onEscape();
      }),
    returnFocus,
  );
  const pressBeganInside = useRef(false);
  const close = () => {
    if (!busy) onBackdrop?.();
  };
  const element = (
    <div
      ref={backdrop}
      className={`fixed inset-0 flex items-center justify-center ${className}`}
      style={style}
      data-testid={testId}
      onMouseDown={(e) => {
        const onBackdropItself = e.target === e.currentTarget;
        pressBeganInside.current = !onBackdropItself;
        if (onBackdropItself && backdropGesture === "press") close();
      }}
      onClick={(e) => {
        const began = pressBeganInside.current;
        pressBeganInside.current = false;
        if (e.target === e.currentTarget && !began && backdropGesture === "click") close();
      }}
    >
      {children}
    </div>
  );
  if (portal === "body") return createPortal(element, document.body);
  if (portal === "app-root") return createPortal(element, document.querySelector(".app-root") ?? document.body);
  return element;
}
