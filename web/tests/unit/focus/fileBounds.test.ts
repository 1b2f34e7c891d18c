// The page's bounds of the files native code writes for the helper: the same figures as native
// code's header, an estimate that never exceeds what native code writes, and the refusals in words
// before a list native code would refuse is sent.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import {
  blockConfigRefusal,
  FILE_BOUNDS,
  fileTextBytes,
  scheduleWindowsRefusal,
  tooLargeMessage,
} from "../../../src/blocking/fileBounds";
import type { BlockConfig, ScheduleWindow } from "../../../src/bridge/types";

// The tests run from web/, beside the native sources.
const read = (path: string) => readFileSync(resolve(process.cwd(), "..", path), "utf8");

// Every `ExchangedFile k...{"name", std::size_t{a} << b}` of the header.
function headerBounds(): Record<string, number> {
  const out: Record<string, number> = {};
  const line = /inline constexpr ExchangedFile k\w+\{"([^"]+)", std::size_t\{(\d+)\} << (\d+)\};/g;
  for (const m of read("platform/exchange_files.h").matchAll(line)) out[m[1]] = Number(m[2]) * 2 ** Number(m[3]);
  return out;
}

const NOW = 1_800_000_000_000;
const HOUR = 3_600_000;
const site = (i: number) => `s${String(i).padStart(6, "0")}.${"x".repeat(40)}.test`;
const sites = (n: number) => Array.from({ length: n }, (_, i) => site(i));

function config(domains: string[], apps: string[] = ["com.example.Chat"]): BlockConfig {
  return {
    protocolVersion: 2,
    owners: [{ instanceId: "s1", kind: "manual", apps, domains, mode: "blocklist", hard: true, endsAtMs: NOW + HOUR }],
    sessionId: "s1",
    apps,
    domains,
    mode: "blocklist",
    hardLock: true,
    adult: false,
    endsAtMs: NOW + HOUR,
  };
}

function window(day: number, domains: string[]): ScheduleWindow {
  return {
    occId: `sch.e1.${day}`,
    label: "Night",
    startsAtMs: NOW + day * 24 * HOUR,
    endsAtMs: NOW + day * 24 * HOUR + HOUR,
    apps: [],
    domains,
    hard: true,
  };
}

// The largest count of sites for which `fits` holds (it holds for 0 and fails for `above`).
function largestFitting(fits: (n: number) => boolean, above: number): number {
  let lo = 0;
  let hi = above;
  while (hi - lo > 1) {
    const mid = Math.floor((lo + hi) / 2);
    if (fits(mid)) lo = mid;
    else hi = mid;
  }
  return lo;
}

describe("file bounds", () => {
  it("are the figures of native code's header, file for file", () => {
    const header = headerBounds();
    expect(Object.keys(header)).toHaveLength(5);
    expect(FILE_BOUNDS).toEqual(header);
  });

  it.each(["BlockConfig.owners.json", "BlockConfig.single-owner.json", "Schedules.windows.json", "HardLocks.json"])(
    "never estimate more than native code writes (%s)",
    (name) => {
      const text = read(`tests/contracts/${name}`);
      expect(fileTextBytes(JSON.parse(text))).toBeLessThanOrEqual(new TextEncoder().encode(text).length);
    },
  );

  it("refuse a block list past the bound in words, and take the largest that fits", () => {
    const max = FILE_BOUNDS["BlockConfig.json"];
    const fits = (n: number) => blockConfigRefusal(config(sites(n))) === null;
    const largest = largestFitting(fits, 20_000);
    // The sites stand twice in the file (the owner's and the union).
    expect(fileTextBytes(config(sites(largest)))).toBeLessThanOrEqual(max);
    expect(fileTextBytes(config(sites(largest + 1)))).toBeGreaterThan(max);
    const over = config(sites(largest + 1));
    const refusal = blockConfigRefusal(over) ?? "";
    const figures = /^This block list is too large: (\d+) sites and apps, at most about (\d+)\. Remove some and try again\.$/.exec(refusal);
    expect(figures, refusal).not.toBeNull();
    // The sites and the one application; about as many fit as the list less what is over.
    expect(Number(figures![1])).toBe(largest + 2);
    expect(Number(figures![2])).toBeLessThan(largest + 2);
    expect(Number(figures![2])).toBeGreaterThanOrEqual(largest);
  });

  it("leave the program's own applications out of the size, as native code does", () => {
    const max = FILE_BOUNDS["BlockConfig.json"];
    const n = largestFitting((k) => blockConfigRefusal(config(sites(k))) === null, 20_000);
    const own = Array.from({ length: 2_000 }, (_, i) => `in.kelvane.desktop.x${i}`);
    const withOwn = config(sites(n), ["com.example.Chat", ...own]);
    expect(fileTextBytes(withOwn)).toBeGreaterThan(max);
    expect(blockConfigRefusal(withOwn)).toBeNull();
  });

  it("refuse the week's windows past the bound, counting only what native code keeps", () => {
    const week = (n: number) => Array.from({ length: 7 }, (_, day) => window(day, sites(n)));
    const largest = largestFitting((n) => scheduleWindowsRefusal(week(n), NOW) === null, 10_000);
    const refusal = scheduleWindowsRefusal(week(largest + 1), NOW);
    expect(refusal).toMatch(
      new RegExp(`^The scheduled blocks of the coming week are too large: ${7 * (largest + 1)} sites and apps in all, at most about \\d+\\. Remove some and try again\\.$`),
    );
    // Windows that have ended or lie past the horizon are not written, so they do not count.
    const ended = week(largest + 1).map((w) => ({ ...w, startsAtMs: NOW - 2 * HOUR, endsAtMs: NOW - HOUR }));
    expect(scheduleWindowsRefusal([...week(largest), ...ended], NOW)).toBeNull();
    const far = week(largest + 1).map((w) => ({ ...w, startsAtMs: w.startsAtMs + 9 * 24 * HOUR, endsAtMs: w.endsAtMs + 9 * 24 * HOUR }));
    expect(scheduleWindowsRefusal([...week(largest), ...far], NOW)).toBeNull();
  });

  it("word a refusal without entries by its size", () => {
    expect(tooLargeMessage("This block list is", "sites and apps", 0, 1_500_000, 1 << 20)).toBe(
      "This block list is too large: 1465 KiB, at most 1024 KiB. Make it smaller and try again.",
    );
  });
});
