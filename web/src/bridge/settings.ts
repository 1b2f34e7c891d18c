// Addresses the page needs of outside services. Inside the program they come from the bridge, which
// reads the settings file of the support directory over the program's compiled defaults; outside
// it (development in a browser) the compiled defaults below hold.
import { shellBridge, type PageSettings } from "./native";

export const DEFAULT_PAGE_SETTINGS: Readonly<PageSettings> = Object.freeze({
  webDomain: "kelvane.app",
  faviconHost: "icons.kelvane.app",
  soundHost: "sounds.kelvane.app",
});

function pick(value: unknown, fallback: string): string {
  return typeof value === "string" && value.trim() !== "" ? value.trim() : fallback;
}

export function pageSettings(): PageSettings {
  const handed = shellBridge()?.settings;
  return {
    webDomain: pick(handed?.webDomain, DEFAULT_PAGE_SETTINGS.webDomain),
    faviconHost: pick(handed?.faviconHost, DEFAULT_PAGE_SETTINGS.faviconHost),
    soundHost: pick(handed?.soundHost, DEFAULT_PAGE_SETTINGS.soundHost),
  };
}

// A host setting names the host ("kelvane.app"), reached over HTTPS; a full origin
// ("http://127.0.0.1:8123") is taken as it is, which is how tests point the page at loopback stubs.
function origin(hostSetting: string): string {
  return /^https?:\/\//.test(hostSetting) ? hostSetting.replace(/\/+$/, "") : `https://${hostSetting}`;
}

// An address on the product's web site ("/faq", "/tuto.html?p=desktop-home").
export function webUrl(path: string): string {
  return origin(pageSettings().webDomain) + path;
}

export function faviconUrl(host: string): string {
  return `${origin(pageSettings().faviconHost)}/ip3/${host}.ico`;
}

// The base of focus-sound addresses, before "/{folder}/{key}.mp3".
export function soundBase(): string {
  return `${origin(pageSettings().soundHost)}/Sounds`;
}
