// What a block list or a session configuration blocks, and how its chips are shown in a row.
import { isOwnAppId } from "../bridge/ownApps";
import type { TargetChip, TargetSource, Targets } from "./records";

function texts(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((v): v is string => typeof v === "string") : [];
}

// Applications: the bundle ids when there are any, else the labels of the chips without a domain
// (lists of older versions named their applications only that way); the program's own
// applications never count. Websites: the stored domains.
export function targetsOf(list: TargetSource): Targets {
  const bundleIds = texts(list.bundleIds);
  const chips = Array.isArray(list.apps) ? list.apps : [];
  const apps =
    bundleIds.length > 0
      ? bundleIds
      : chips
          .filter((c) => c && typeof c === "object" && !c.domain)
          .map((c) => c.label)
          .filter((label): label is string => typeof label === "string" && label !== "");
  return { apps: apps.filter((id) => !isOwnAppId(id)), domains: texts(list.domains) };
}

export function targetCount(list: TargetSource): number {
  const t = targetsOf(list);
  return t.apps.length + t.domains.length;
}

export function hasTargets(list: TargetSource): boolean {
  return targetCount(list) > 0;
}

export function listsWithTargets<T extends TargetSource>(lists: readonly T[]): T[] {
  return lists.filter(hasTargets);
}

export type OverflowChip<C> = { kind: "normal"; chip: C } | { kind: "more"; label: string };

// A chip row that shows at most `max` chips and then one "+N" chip for the rest.
export function chipsWithOverflow<C>(chips: readonly C[], max = 5): OverflowChip<C>[] {
  if (chips.length <= max) return chips.map((chip) => ({ kind: "normal", chip }));
  const shown: OverflowChip<C>[] = chips.slice(0, max).map((chip) => ({ kind: "normal", chip }));
  shown.push({ kind: "more", label: `+${chips.length - max}` });
  return shown;
}

// The distinct non-empty domains of the chips, in order.
export function chipDomains(chips: readonly Partial<TargetChip>[]): string[] {
  const out: string[] = [];
  for (const c of chips) {
    const d = c?.domain;
    if (typeof d === "string" && d !== "" && !out.includes(d)) out.push(d);
  }
  return out;
}
