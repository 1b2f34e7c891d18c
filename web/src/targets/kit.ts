// What the screens share about block-list targets: the fallback application catalogue, the popular
// sites and site categories, the block-list palette, typed-domain rules, the display chips of
// targets and the count texts. Pure data and functions; the lock test lives in lock.ts.
import type { TargetChip } from "../model/records";
import { INSTAGRAM_DOMAIN, TIKTOK_DOMAIN } from "../model/siteDomains";

export type { TargetChip };

// ---- applications ----

export interface CatalogApp {
  id: string;
  name: string;
  bundleId?: string;
}

// Shown in place of the installed-application scan when that yields nothing.
export const APP_CATALOG: readonly CatalogApp[] = Object.freeze([
  { id: "slack", name: "Slack", bundleId: "com.tinyspeck.slackmacgap" },
  { id: "discord", name: "Discord", bundleId: "com.hnc.Discord" },
  { id: "messages", name: "Messages", bundleId: "com.apple.MobileSMS" },
  { id: "mail", name: "Mail", bundleId: "com.apple.mail" },
  { id: "instagram", name: "Instagram" },
  { id: "x", name: "X" },
  { id: "tiktok", name: "TikTok" },
  { id: "reddit", name: "Reddit" },
  { id: "facebook", name: "Facebook" },
  { id: "youtube", name: "YouTube" },
  { id: "netflix", name: "Netflix" },
  { id: "spotify", name: "Spotify", bundleId: "com.spotify.client" },
  { id: "twitch", name: "Twitch" },
  { id: "steam", name: "Steam", bundleId: "com.valvesoftware.steam" },
  { id: "epic", name: "Epic Games", bundleId: "com.epicgames.EpicGamesLauncher" },
  { id: "notion", name: "Notion", bundleId: "notion.id" },
  { id: "figma", name: "Figma", bundleId: "com.figma.Desktop" },
  { id: "safari", name: "Safari", bundleId: "com.apple.Safari" },
  { id: "chrome", name: "Chrome", bundleId: "com.google.Chrome" },
]);

// One application the editor offers: from the scan (key = bundle id, else the name) or from the
// catalogue (key = the catalogue id, no icon).
export interface AppEntry {
  key: string;
  name: string;
  bundleId?: string;
  icon?: string;
}

export function catalogEntries(): AppEntry[] {
  return APP_CATALOG.map((a) => ({ key: a.id, name: a.name, ...(a.bundleId ? { bundleId: a.bundleId } : {}) }));
}

// ---- websites ----

// One host per service, shared by the popular sites and the categories so that a site picked from
// either names the same domain.
const HOST = {
  amazon: "amazon.com",
  instagram: INSTAGRAM_DOMAIN,
  reddit: "reddit.com",
  tumblr: "tumblr.com",
  linkedin: "linkedin.com",
  x: "x.com",
  netflix: "netflix.com",
  whatsapp: "web.whatsapp.com",
  youtube: "youtube.com",
  nytimes: "nytimes.com",
  pinterest: "pinterest.com",
  tiktok: TIKTOK_DOMAIN,
  facebook: "facebook.com",
  spotify: "spotify.com",
  telegram: "web.telegram.org",
  hackerNews: "news.ycombinator.com",
  ebay: "ebay.com",
  twitch: "twitch.tv",
  snapchat: "snapchat.com",
  espn: "espn.com",
  bbc: "bbc.com",
  cnn: "cnn.com",
  discord: "discord.com",
  bleacherReport: "bleacherreport.com",
} as const;

// The host the domain field shows as its placeholder and suggests when a typed entry is refused.
export const EXAMPLE_DOMAIN = "example.com";

export interface PopularSite {
  name: string;
  domain: string;
}

export const POPULAR_SITES: readonly PopularSite[] = Object.freeze([
  { name: "Amazon", domain: HOST.amazon },
  { name: "Instagram", domain: HOST.instagram },
  { name: "Reddit", domain: HOST.reddit },
  { name: "Tumblr", domain: HOST.tumblr },
  { name: "LinkedIn", domain: HOST.linkedin },
  { name: "X", domain: HOST.x },
  { name: "Netflix", domain: HOST.netflix },
  { name: "WhatsApp", domain: HOST.whatsapp },
  { name: "YouTube", domain: HOST.youtube },
  { name: "NY Times", domain: HOST.nytimes },
  { name: "Pinterest", domain: HOST.pinterest },
  { name: "TikTok", domain: HOST.tiktok },
  { name: "Facebook", domain: HOST.facebook },
  { name: "Spotify", domain: HOST.spotify },
  { name: "Telegram", domain: HOST.telegram },
  { name: "Hacker News", domain: HOST.hackerNews },
  { name: "eBay", domain: HOST.ebay },
  { name: "Twitch", domain: HOST.twitch },
  { name: "Snapchat", domain: HOST.snapchat },
  { name: "ESPN", domain: HOST.espn },
]);

export interface SiteCategory {
  name: string;
  domains: readonly string[];
}

export const SITE_CATEGORIES: readonly SiteCategory[] = Object.freeze([
  {
    name: "Social",
    domains: [HOST.instagram, HOST.x, HOST.tiktok, HOST.reddit, HOST.facebook, HOST.pinterest, HOST.tumblr, HOST.snapchat],
  },
  { name: "News", domains: [HOST.nytimes, HOST.hackerNews, HOST.bbc, HOST.cnn] },
  { name: "Entertainment", domains: [HOST.youtube, HOST.netflix, HOST.twitch, HOST.spotify] },
  { name: "Shopping", domains: [HOST.amazon, HOST.ebay] },
  { name: "Messaging", domains: [HOST.whatsapp, HOST.telegram, HOST.discord] },
  { name: "Sports", domains: [HOST.espn, HOST.bleacherReport] },
]);

// A typed entry reduced to the host the user most likely meant. Only the scheme, one "www." and
// everything from the first "/" go; a port, a trailing dot or a query without a path stay, and then
// fail `isValidDomain`.
export function normalizeDomain(value: string | null | undefined): string {
  let text = (value ?? "").trim().toLowerCase();
  text = text.replace(/^https?:\/\//, "").replace(/^www\./, "");
  const slash = text.indexOf("/");
  return slash >= 0 ? text.slice(0, slash) : text;
}

const DOMAIN_PATTERN = /^(?!-)(?:[a-z0-9-]{1,63}\.)+[a-z]{2,}$/;

export function isValidDomain(domain: string): boolean {
  return DOMAIN_PATTERN.test(domain);
}

export function siteInList(domains: readonly string[], domain: string): boolean {
  return domains.includes(domain);
}

// A popular site: removed when listed, else appended in normalised form.
export function toggleSite(domains: readonly string[], domain: string): string[] {
  if (domains.includes(domain)) return domains.filter((d) => d !== domain);
  const clean = normalizeDomain(domain);
  return domains.includes(clean) ? [...domains] : [...domains, clean];
}

export function categoryChosen(domains: readonly string[], category: SiteCategory): boolean {
  return category.domains.every((d) => domains.includes(d));
}

// A chosen category loses all its domains, also those added one by one; any other gains its
// missing ones in category order.
export function toggleCategory(domains: readonly string[], category: SiteCategory): string[] {
  if (categoryChosen(domains, category)) return domains.filter((d) => !category.domains.includes(d));
  return [...domains, ...category.domains.filter((d) => !domains.includes(d))];
}

// ---- colours and chips ----

export interface PaletteEntry {
  key: string;
  bg: string;
  fg: string;
}

export const LIST_PALETTE: readonly PaletteEntry[] = Object.freeze([
  { key: "blue", bg: "#dce8f3", fg: "#5a7db8" },
  { key: "pink", bg: "#fbe4e0", fg: "#b07a70" },
  { key: "green", bg: "#ddefdc", fg: "#54a078" },
  { key: "purple", bg: "#ede3f0", fg: "#8a6b96" },
  { key: "sand", bg: "#ece7df", fg: "#6b6258" },
  { key: "amber", bg: "#f7e8d3", fg: "#a87c46" },
  { key: "teal", bg: "#d8ecea", fg: "#4f8f8a" },
  { key: "rose", bg: "#f6dfe8", fg: "#ad6f8b" },
  { key: "olive", bg: "#e6ecd8", fg: "#798a52" },
  { key: "slate", bg: "#e2e6ec", fg: "#6c7787" },
]);

export interface ColorPair {
  bg: string;
  fg: string;
}

export const CHIP_COLORS: readonly ColorPair[] = Object.freeze([
  { bg: "#dce8f3", fg: "#5a7db8" },
  { bg: "#fbe4e0", fg: "#b07a70" },
  { bg: "#ddefdc", fg: "#54a078" },
  { bg: "#ede3f0", fg: "#8a6b96" },
  { bg: "#f9dfc7", fg: "#c27d54" },
  { bg: "#e1e5f4", fg: "#6b78c3" },
  { bg: "#f4d9d5", fg: "#b87070" },
  { bg: "#ece7df", fg: "#6b6258" },
]);

export const FIRST_NAME_MAX = 24;

// h = h × 31 + each UTF-16 unit, kept to an unsigned 32-bit value.
export function textHash(text: string): number {
  let h = 0;
  for (let i = 0; i < text.length; i++) h = (Math.imul(h, 31) + text.charCodeAt(i)) >>> 0;
  return h;
}

export function chipColorFor(text: string): ColorPair {
  return CHIP_COLORS[textHash(text) % CHIP_COLORS.length];
}

export function paletteEntry(key: string | null | undefined): PaletteEntry {
  return LIST_PALETTE.find((p) => p.key === key) ?? LIST_PALETTE[0];
}

// A colour no existing list uses while one is free, else any; `random` is in [0, 1).
export function pickListColor(used: readonly (string | null | undefined)[], random: () => number = Math.random): string {
  const free = LIST_PALETTE.filter((p) => !used.includes(p.key));
  const pool = free.length > 0 ? free : LIST_PALETTE;
  const index = Math.min(pool.length - 1, Math.max(0, Math.floor(random() * pool.length)));
  return pool[index].key;
}

function initial(text: string): string {
  const first = Array.from(text.trim())[0];
  return first ? first.toUpperCase() : "?";
}

const PICTURE_LETTER = "#1a1714";
// Icons come from the installed-application scan as base64 image data. Only that is drawn as a
// picture: anything else would be pasted into a CSS url() or an image address unchecked, so it gets
// the letter chip instead.
const ICON_DATA = /^data:image\/[a-z0-9.+-]+;base64,[a-z0-9+/]+=*$/i;

export function isIconData(icon: unknown): icon is string {
  return typeof icon === "string" && ICON_DATA.test(icon);
}

export function appChip(app: { name: string; icon?: string | null }): TargetChip {
  if (isIconData(app.icon)) {
    return {
      label: "",
      fg: PICTURE_LETTER,
      hasIcon: true,
      chipBg: "#fff",
      iconImgStyle: {
        backgroundImage: `url("${app.icon}")`,
        backgroundSize: "cover",
        backgroundPosition: "center",
        backgroundRepeat: "no-repeat",
        width: "100%",
        height: "100%",
      },
    };
  }
  const colors = chipColorFor(app.name);
  return { label: initial(app.name), fg: colors.fg, hasIcon: false, chipBg: colors.bg, iconImgStyle: null };
}

export function siteChip(domain: string): TargetChip {
  const colors = chipColorFor(domain);
  return { label: initial(domain), fg: colors.fg, hasIcon: false, chipBg: colors.bg, iconImgStyle: null, domain };
}

export function blockedCountText(apps: number, domains: number): string {
  if (apps > 0 && domains > 0) return `${apps + domains} sites & apps blocked`;
  if (apps > 0) return `${apps} ${apps === 1 ? "app" : "apps"} blocked`;
  if (domains > 0) return `${domains} ${domains === 1 ? "site" : "sites"} blocked`;
  return "Nothing blocked yet";
}

// The word a greeting uses: the first word of the display name, cut to FIRST_NAME_MAX characters.
export function firstName(name: string | null | undefined): string | null {
  const word = (name ?? "").trim().split(/\s+/)[0] ?? "";
  if (word === "") return null;
  return Array.from(word).slice(0, FIRST_NAME_MAX).join("");
}

// ---- site tiles ----

// The host a site tile asks a favicon for, or "" when the entry names none (a single label, spaces,
// other characters).
export function siteIconHost(entry: string): string {
  let text = entry.trim().toLowerCase();
  text = text.replace(/^[a-z][a-z0-9+.-]*:\/\//, "").replace(/^www\./, "");
  const cut = text.search(/[/?#]/);
  return cut >= 0 ? text.slice(0, cut) : text;
}

export function siteIconDomain(entry: string | null | undefined): string | null {
  const host = siteIconHost(entry ?? "");
  return /^[a-z0-9-]+(?:\.[a-z0-9-]+)+$/.test(host) ? host : null;
}

const SITE_TILE_FIXED: Readonly<Record<string, ColorPair>> = Object.freeze({
  [HOST.instagram]: { bg: "#f6e3ec", fg: "#c15b8a" },
  [HOST.youtube]: { bg: "#fbe1dd", fg: "#c8544a" },
  [HOST.netflix]: { bg: "#f6dad6", fg: "#c8483c" },
  "open.spotify.com": { bg: "#dcefdc", fg: "#3f9d6a" },
  [HOST.facebook]: { bg: "#dce8f3", fg: "#4f7cc0" },
  [HOST.reddit]: { bg: "#f9e0c9", fg: "#d1701f" },
  [HOST.snapchat]: { bg: "#fdf6cf", fg: "#a89a3f" },
});

export const SITE_TILE_COLORS: readonly ColorPair[] = Object.freeze([
  { bg: "#dce8f3", fg: "#5a7db8" },
  { bg: "#ddefdc", fg: "#54a078" },
  { bg: "#e6e0f0", fg: "#7d6aa0" },
  { bg: "#f9e6cf", fg: "#c08a4e" },
  { bg: "#f4d9d5", fg: "#b06a66" },
  { bg: "#dbecec", fg: "#4f9a9a" },
  { bg: "#e6ddcb", fg: "#6f6455" },
]);

// The tile colours: a service's own pair, else one picked by the hash of the entry as given.
export function siteTileColors(entry: string): ColorPair {
  const host = siteIconDomain(entry);
  return (host && SITE_TILE_FIXED[host]) || SITE_TILE_COLORS[textHash(entry) % SITE_TILE_COLORS.length];
}

export function siteTileLetter(entry: string, label?: string | null): string {
  if (label) return label;
  const first = siteIconHost(entry).charAt(0);
  return first ? first.toUpperCase() : "?";
}
