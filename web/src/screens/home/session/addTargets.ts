// The rules of adding apps and sites to a running session: which applications may be offered and
// when a typed site is new, already blocked or already on the list being built.
import { isOwnAppId } from "../../../bridge/ownApps";
import { APP_CATALOG, isValidDomain, normalizeDomain } from "../../../targets/kit";
import type { InstalledApp } from "../../../bridge/types";

export interface AppOption {
  key: string;
  name: string;
  bundleId?: string;
  icon?: string | null;
}

export const ADD_MESSAGES = {
  invalidSite: "That doesn’t look like a website address.",
  alreadyBlocked: "This session already blocks that site.",
  notSaved: "Could not save these additions. Please retry.",
} as const;

export function scannedOptions(apps: readonly InstalledApp[]): AppOption[] {
  return apps.map((a) => ({ key: a.bundleId || a.name, name: a.name, bundleId: a.bundleId, icon: a.icon }));
}

export function catalogOptions(): AppOption[] {
  return APP_CATALOG.map((a) => ({ key: a.bundleId ?? a.id, name: a.name, ...(a.bundleId ? { bundleId: a.bundleId } : {}) }));
}

// Only applications that can be blocked by their identifier, are not blocked yet, are not the
// program's own, and once each.
export function offeredApps(options: readonly AppOption[], blocked: readonly string[]): AppOption[] {
  const seen = new Set<string>();
  const out: AppOption[] = [];
  for (const o of options) {
    const id = o.bundleId;
    if (!id || blocked.includes(id) || isOwnAppId(id) || seen.has(id)) continue;
    seen.add(id);
    out.push(o);
  }
  return out;
}

// A site is covered by a domain it equals or lies under.
export function coveredBy(domain: string, domains: readonly string[]): boolean {
  return domains.some((d) => domain === d || domain.endsWith(`.${d}`));
}

export type SiteAddition = { ok: true; listed: string[] } | { ok: false; error: string };

export function addSite(typed: string, blocked: readonly string[], listed: readonly string[]): SiteAddition {
  const domain = normalizeDomain(typed);
  if (!isValidDomain(domain)) return { ok: false, error: ADD_MESSAGES.invalidSite };
  if (coveredBy(domain, blocked)) return { ok: false, error: ADD_MESSAGES.alreadyBlocked };
  if (coveredBy(domain, listed)) return { ok: true, listed: [...listed] };
  return { ok: true, listed: [...listed.filter((d) => !d.endsWith(`.${domain}`)), domain] };
}
