// Light or dark. The dark theme is the stylesheet's alone: under `data-theme="dark"` it inverts
// every `.app-root` (the workspace and the study room) and leaves the entry screens light.
import { STORAGE_KEYS } from "../storage/keys";
import { readKey, writeKey } from "../storage/safeStorage";

export type Theme = "light" | "dark";

export function readTheme(): Theme {
  return readKey(STORAGE_KEYS.theme) === "dark" ? "dark" : "light";
}

export function applyTheme(theme: Theme): void {
  document.documentElement.setAttribute("data-theme", theme);
}

export function setTheme(theme: Theme): void {
  writeKey(STORAGE_KEYS.theme, theme);
  applyTheme(theme);
}
