// What the helper's block statistics add up to on the Insights screen.
import type { BlockStats } from "../bridge/types";

export interface BlockedTarget {
  key: string;
  kind: "app" | "site";
  label: string;
  count: number;
}

function counts(map: Record<string, number> | undefined): [string, number][] {
  if (!map || typeof map !== "object") return [];
  return Object.entries(map).filter((e): e is [string, number] => typeof e[1] === "number" && Number.isFinite(e[1]));
}

export function totalBlocks(stats: BlockStats | null | undefined): number {
  if (!stats) return 0;
  return [...counts(stats.apps), ...counts(stats.domains)].reduce((sum, [, n]) => sum + n, 0);
}

// "com.apple.Safari" → "Safari".
export function appLabelOf(bundleId: string): string {
  const last = bundleId.slice(bundleId.lastIndexOf(".") + 1);
  return last.charAt(0).toUpperCase() + last.slice(1);
}

// Applications first, then sites, ordered by count; the sort is stable, so equal counts keep that order.
export function topBlocked(stats: BlockStats | null | undefined, n = 6): BlockedTarget[] {
  if (!stats) return [];
  const all: BlockedTarget[] = [
    ...counts(stats.apps).map(([key, count]) => ({ key, kind: "app" as const, label: appLabelOf(key), count })),
    ...counts(stats.domains).map(([key, count]) => ({ key, kind: "site" as const, label: key, count })),
  ];
  return all.sort((a, b) => b.count - a.count).slice(0, Math.max(0, n));
}
