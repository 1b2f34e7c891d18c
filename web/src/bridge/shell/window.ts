// The shell's window interface, loaded on first use.
import { shellBridge } from "./bridge";

function bridge() {
  const b = shellBridge();
  if (!b) throw new Error("the window is only available in the desktop app");
  return b;
}

export const setBadgeCount = (count: number | null) => bridge().window.setBadgeCount(count);
export const startDragging = () => bridge().window.startDragging();
export const toggleMaximize = () => bridge().window.toggleMaximize();
export const minimize = () => bridge().window.minimize();
export const close = () => bridge().window.close();
