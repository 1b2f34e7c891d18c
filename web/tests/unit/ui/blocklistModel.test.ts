import { describe, expect, it } from "vitest";
import type { Blocklist } from "../../../src/model/records";
import {
  DOMAIN_EMPTY,
  DOMAIN_INVALID,
  addTypedDomain,
  buildRecord,
  canGoForward,
  enterMovesOn,
  listingFromScan,
  type AppListing,
} from "../../../src/ui/blocklist/editorModel";
import { appChip, siteChip } from "../../../src/targets/kit";

const PNG = "data:image/png;base64,iVBORw0KGgo=";
const SCAN = [
  { bundleId: "com.tinyspeck.slackmacgap", name: "Slack", path: "/Applications/Slack.app", icon: PNG },
  { bundleId: "", name: "Homebrew Tool", path: "/Applications/Tool.app", icon: null },
  { bundleId: "com.spotify.client", name: "Spotify", path: "/Applications/Spotify.app", icon: null },
  { bundleId: "com.spotify.client", name: "Spotify copy", path: "/Users/a/Spotify.app", icon: null },
];

describe("application listing", () => {
  it("keys scanned apps by bundle id, else by name, once each; an empty or failed scan gives the catalogue", () => {
    const scanned = listingFromScan(SCAN);
    expect(scanned.scanned).toBe(true);
    expect(scanned.entries.map((e) => [e.key, e.bundleId ?? null, !!e.icon])).toEqual([
      ["com.tinyspeck.slackmacgap", "com.tinyspeck.slackmacgap", true],
      ["Homebrew Tool", null, false],
      ["com.spotify.client", "com.spotify.client", false],
    ]);
    for (const answer of [[], null]) {
      const fallback = listingFromScan(answer);
      expect(fallback.scanned).toBe(false);
      expect(fallback.entries).toHaveLength(19);
      expect(fallback.entries[0]).toEqual({ key: "slack", name: "Slack", bundleId: "com.tinyspeck.slackmacgap" });
    }
  });
});

describe("typed domains", () => {
  it.each([
    ["https://www.Example.com/x?q=1", { ok: true, domains: ["a.org", "example.com"] }],
    ["a.org", { ok: true, domains: ["a.org"] }],
    ["   ", { ok: false, error: DOMAIN_EMPTY }],
    ["https://", { ok: false, error: DOMAIN_EMPTY }],
    ["localhost", { ok: false, error: DOMAIN_INVALID }],
    ["example.com:8080", { ok: false, error: DOMAIN_INVALID }],
  ])("%j", (text, expected) => {
    expect(addTypedDomain(["a.org"], text)).toEqual(expected);
  });

  it("suggests our example domain", () => {
    expect(DOMAIN_INVALID).toBe("That doesn’t look like a valid domain - try example.com");
  });
});

describe("the record", () => {
  const scanned = listingFromScan(SCAN);

  it("holds the fields in order: apps in list order then sites, bundle ids only where known", () => {
    const record = buildRecord(
      {
        name: "  deep work ",
        color: "teal",
        selected: new Set(["com.spotify.client", "Homebrew Tool", "com.tinyspeck.slackmacgap"]),
        domains: ["b.com", "a.com"],
      },
      scanned,
    );
    expect(Object.keys(record)).toEqual(["name", "count", "bg", "fg", "label", "apps", "bundleIds", "domains", "color", "appKeys"]);
    expect(record).toEqual({
      name: "deep work",
      count: "5 sites & apps blocked",
      bg: "#d8ecea",
      fg: "#4f8f8a",
      label: "D",
      apps: [
        appChip({ name: "Slack", icon: PNG }),
        appChip({ name: "Homebrew Tool" }),
        appChip({ name: "Spotify" }),
        siteChip("b.com"),
        siteChip("a.com"),
      ],
      bundleIds: ["com.tinyspeck.slackmacgap", "com.spotify.client"],
      domains: ["b.com", "a.com"],
      color: "teal",
      appKeys: ["com.tinyspeck.slackmacgap", "Homebrew Tool", "com.spotify.client"],
    });
  });

  it("names an unnamed list and counts each kind", () => {
    const only = (selected: string[], domains: string[]) =>
      buildRecord({ name: " ", color: "nope", selected: new Set(selected), domains }, scanned);
    expect(only([], [])).toMatchObject({ name: "Untitled blocklist", label: "U", count: "Nothing blocked yet", color: "blue" });
    expect(only(["Homebrew Tool"], []).count).toBe("1 app blocked");
    expect(only([], ["a.com", "b.com"]).count).toBe("2 sites blocked");
  });

  // A list made from a scan: Slack (scanned, with picture) and a name-keyed tool, one site.
  const stored: Blocklist = {
    id: "l1",
    ...buildRecord(
      { name: "Work", color: "green", selected: new Set(["com.tinyspeck.slackmacgap", "Homebrew Tool"]), domains: ["a.com"] },
      scanned,
    ),
  };
  const rename = (listing: AppListing, selected = new Set(stored.appKeys)) =>
    buildRecord({ name: "Renamed", color: stored.color, selected, domains: stored.domains! }, listing, stored);

  it("keeps stored apps the list shown lacks when the scan failed, answered nothing or has not answered", () => {
    for (const listing of [listingFromScan([]), listingFromScan(null), { entries: [], scanned: false }]) {
      const record = rename(listing);
      expect(record.appKeys).toEqual(stored.appKeys);
      expect(record.bundleIds).toEqual(stored.bundleIds);
      expect(record.apps).toEqual(stored.apps);
      expect(record.count).toBe("3 sites & apps blocked");
    }
  });

  it("drops a stored app that a successful scan no longer finds", () => {
    const record = rename(listingFromScan(SCAN.slice(1)));
    expect(record.appKeys).toEqual(["Homebrew Tool"]);
    expect(record.bundleIds).toEqual([]);
    expect(record.apps).toEqual([appChip({ name: "Homebrew Tool" }), siteChip("a.com")]);
  });

  it("does not keep an app twice when its catalogue entry is chosen too, nor one the user deselected", () => {
    const catalogue = listingFromScan([]);
    const record = rename(catalogue, new Set([...stored.appKeys!, "slack"]));
    expect(record.bundleIds).toEqual(["com.tinyspeck.slackmacgap"]);
    expect(record.appKeys).toEqual(["slack", "Homebrew Tool"]);
    const fewer = rename(catalogue, new Set(["Homebrew Tool"]));
    expect(fewer.appKeys).toEqual(["Homebrew Tool"]);
  });
});

describe("navigation", () => {
  it.each([
    [0, "  ", 0, false],
    [0, "x", 0, true],
    [1, "", 0, true],
    [2, "x", 0, false],
    [2, "x", 1, true],
  ])("step %i, name %j, %i chosen → forward %s", (step, name, chosen, expected) => {
    expect(canGoForward(step, name, chosen)).toBe(expected);
  });

  it.each([
    [{ handled: false, tag: "INPUT" }, true],
    [{ handled: false, tag: "DIV" }, true],
    [{ handled: true, tag: "INPUT" }, false],
    [{ handled: false, composing: true, tag: "INPUT" }, false],
    [{ handled: false, tag: "BUTTON" }, false],
    [{ handled: false, tag: "A" }, false],
    [{ handled: false, tag: "TEXTAREA" }, false],
    [{ handled: false, tag: "DIV", role: "button" }, false],
  ])("Enter from %j moves on: %s", (ctx, expected) => {
    expect(enterMovesOn(ctx)).toBe(expected);
  });
});
