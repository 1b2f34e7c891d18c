// The block-list editor's decisions, kept apart from its drawing: which applications it offers,
// how a typed domain is taken, when Enter moves the dialog on, and the record it hands back.
import type { InstalledApp } from "../../bridge/types";
import type { Blocklist, TargetChip } from "../../model/records";
import {
  APP_CATALOG,
  EXAMPLE_DOMAIN,
  appChip,
  blockedCountText,
  catalogEntries,
  isValidDomain,
  normalizeDomain,
  paletteEntry,
  siteChip,
  type AppEntry,
} from "../../targets/kit";

export type BlocklistRecord = Omit<Blocklist, "id">;

export const UNTITLED = "Untitled blocklist";
export const DOMAIN_EMPTY = "Enter a domain to block.";
export const DOMAIN_INVALID = `That doesn’t look like a valid domain - try ${EXAMPLE_DOMAIN}`;

// The applications shown on the Apps step. `scanned` is true only for a successful, non-empty
// scan: only such a list may tell that a stored application is gone from this machine.
export interface AppListing {
  entries: AppEntry[];
  scanned: boolean;
}

export function listingFromScan(apps: readonly InstalledApp[] | null): AppListing {
  const entries: AppEntry[] = [];
  const seen = new Set<string>();
  for (const app of apps ?? []) {
    if (!app || typeof app.name !== "string") continue;
    const bundleId = typeof app.bundleId === "string" ? app.bundleId : "";
    const key = bundleId !== "" ? bundleId : app.name;
    // Two copies of one application would otherwise be two tiles toggling one key.
    if (key === "" || seen.has(key)) continue;
    seen.add(key);
    entries.push({
      key,
      name: app.name,
      ...(bundleId !== "" ? { bundleId } : {}),
      ...(typeof app.icon === "string" && app.icon !== "" ? { icon: app.icon } : {}),
    });
  }
  return entries.length > 0 ? { entries, scanned: true } : { entries: catalogEntries(), scanned: false };
}

// Stand-in pictures for the catalogue entries that have one (the scan brings its own icons).
export const CATALOG_LOGOS: Readonly<Record<string, string>> = Object.freeze({
  instagram: "/logos/instagram.svg",
  tiktok: "/logos/tiktok.svg",
});

export function filterApps(entries: readonly AppEntry[], search: string): AppEntry[] {
  const q = search.trim().toLowerCase();
  return q === "" ? [...entries] : entries.filter((a) => a.name.toLowerCase().includes(q));
}

// ---- websites ----

export type DomainAdd = { ok: true; domains: string[] } | { ok: false; error: string };

export function addTypedDomain(domains: readonly string[], text: string): DomainAdd {
  const domain = normalizeDomain(text);
  if (domain === "") return { ok: false, error: DOMAIN_EMPTY };
  if (!isValidDomain(domain)) return { ok: false, error: DOMAIN_INVALID };
  return { ok: true, domains: domains.includes(domain) ? [...domains] : [...domains, domain] };
}

// ---- applications kept without being shown ----

// An application of the list being edited that the list shown does not hold. Without a successful
// scan the shown list is the catalogue, whose keys differ from scanned ones, so dropping every
// unseen key would empty the list of its scanned applications on a mere rename.
export interface KeptApp {
  key: string;
  bundleId?: string;
  chip: TargetChip;
}

export function keptApps(
  initial: Pick<Blocklist, "apps" | "appKeys" | "bundleIds"> | null | undefined,
  selected: ReadonlySet<string>,
  listing: AppListing,
): KeptApp[] {
  if (!initial || listing.scanned) return [];
  const keys = Array.isArray(initial.appKeys) ? initial.appKeys.filter((k): k is string => typeof k === "string") : [];
  const shown = new Set(listing.entries.map((e) => e.key));
  const storedIds = new Set(Array.isArray(initial.bundleIds) ? initial.bundleIds : []);
  // The stored chips hold the applications first, in key order; a list whose chips do not line up
  // with its keys (older versions) gets fresh letter chips instead.
  const appChips = (Array.isArray(initial.apps) ? initial.apps : []).filter((c) => c && typeof c === "object" && !c.domain);
  const aligned = appChips.length === keys.length;
  const out: KeptApp[] = [];
  keys.forEach((key, i) => {
    if (shown.has(key) || !selected.has(key) || out.some((k) => k.key === key)) return;
    const catalogued = APP_CATALOG.find((a) => a.id === key);
    const bundleId = storedIds.has(key) ? key : catalogued?.bundleId;
    out.push({
      key,
      ...(bundleId ? { bundleId } : {}),
      chip: aligned ? appChips[i] : appChip({ name: catalogued?.name ?? key }),
    });
  });
  return out;
}

// ---- the record ----

export interface EditorDraft {
  name: string;
  color: string;
  selected: ReadonlySet<string>;
  domains: readonly string[];
}

export function chosenApps(entries: readonly AppEntry[], selected: ReadonlySet<string>): AppEntry[] {
  return entries.filter((e) => selected.has(e.key));
}

export function chosenTotal(
  draft: EditorDraft,
  listing: AppListing,
  initial?: Pick<Blocklist, "apps" | "appKeys" | "bundleIds"> | null,
): number {
  return (
    chosenApps(listing.entries, draft.selected).length + keptApps(initial, draft.selected, listing).length + draft.domains.length
  );
}

function firstLetter(text: string): string {
  return (Array.from(text)[0] ?? "").toUpperCase();
}

export function buildRecord(
  draft: EditorDraft,
  listing: AppListing,
  initial?: Pick<Blocklist, "apps" | "appKeys" | "bundleIds"> | null,
): BlocklistRecord {
  const shown = chosenApps(listing.entries, draft.selected);
  const shownIds = new Set(shown.map((a) => a.bundleId).filter(Boolean));
  // An unseen application already chosen again through its catalogue entry is not kept twice.
  const kept = keptApps(initial, draft.selected, listing).filter((k) => !k.bundleId || !shownIds.has(k.bundleId));
  const name = draft.name.trim() || UNTITLED;
  const colors = paletteEntry(draft.color);
  const domains = [...draft.domains];
  const appCount = shown.length + kept.length;
  return {
    name,
    count: blockedCountText(appCount, domains.length),
    bg: colors.bg,
    fg: colors.fg,
    label: firstLetter(name),
    apps: [...shown.map((a) => appChip(a)), ...kept.map((k) => k.chip), ...domains.map((d) => siteChip(d))],
    bundleIds: [
      ...shown.map((a) => a.bundleId).filter((b): b is string => !!b),
      ...kept.map((k) => k.bundleId).filter((b): b is string => !!b),
    ],
    domains,
    color: colors.key,
    appKeys: [...shown.map((a) => a.key), ...kept.map((k) => k.key)],
  };
}

// ---- navigation ----

export const STEP_COUNT = 3;

export function canGoForward(step: number, name: string, chosen: number): boolean {
  if (step === 0) return name.trim() !== "";
  if (step === 1) return true;
  return chosen > 0;
}

// Where a key press landed, as far as Enter cares.
export interface EnterContext {
  handled: boolean;
  composing?: boolean;
  tag: string;
  role?: string | null;
}

// Enter acts as the forward button unless a field already used it, or the focus sits on something
// Enter means something else for: a button, a link or a multi-line field.
export function enterMovesOn(ctx: EnterContext): boolean {
  if (ctx.handled || ctx.composing) return false;
  const tag = ctx.tag.toUpperCase();
  if (tag === "BUTTON" || tag === "A" || tag === "TEXTAREA") return false;
  return ctx.role !== "button" && ctx.role !== "link";
}
