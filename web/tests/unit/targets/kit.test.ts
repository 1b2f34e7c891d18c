import { describe, expect, it } from "vitest";
import { INSTAGRAM_DOMAIN, TIKTOK_DOMAIN } from "../../../src/model/siteDomains";
import {
  APP_CATALOG,
  CHIP_COLORS,
  LIST_PALETTE,
  POPULAR_SITES,
  SITE_CATEGORIES,
  SITE_TILE_COLORS,
  appChip,
  blockedCountText,
  catalogEntries,
  categoryChosen,
  chipColorFor,
  firstName,
  isValidDomain,
  normalizeDomain,
  paletteEntry,
  pickListColor,
  siteChip,
  siteIconDomain,
  siteTileColors,
  siteTileLetter,
  toggleCategory,
  toggleSite,
} from "../../../src/targets/kit";

// An independent reference of the text hash, in exact integers.
function referenceHash(text: string): bigint {
  let h = 0n;
  for (let i = 0; i < text.length; i++) h = (h * 31n + BigInt(text.charCodeAt(i))) % 2n ** 32n;
  return h;
}

describe("typed domains", () => {
  it.each([
    ["https://www.Example.com/x?y=1", "example.com", true],
    ["  HTTP://Example.COM  ", "example.com", true],
    ["example.com/path#frag", "example.com", true],
    ["www.www.example.com", "www.example.com", true],
    ["news.sub.example.co.uk", "news.sub.example.co.uk", true],
    ["example-.com", "example-.com", true],
    ["a-b.example.org", "a-b.example.org", true],
    [`${"a".repeat(63)}.com`, `${"a".repeat(63)}.com`, true],
    [`${"a".repeat(64)}.com`, `${"a".repeat(64)}.com`, false],
    ["example.com?q=1", "example.com?q=1", false],
    ["example.com:8080", "example.com:8080", false],
    ["https://example.com:8080/x", "example.com:8080", false],
    ["example.com.", "example.com.", false],
    ["localhost", "localhost", false],
    ["192.168.0.1", "192.168.0.1", false],
    ["my_site.com", "my_site.com", false],
    ["-example.com", "-example.com", false],
    ["example.c0m", "example.c0m", false],
    ["example.c", "example.c", false],
    ["exämple.com", "exämple.com", false],
    ["ftp://example.com", "ftp:", false],
    ["   ", "", false],
  ])("%j → %j (valid: %s)", (typed, normal, valid) => {
    expect(normalizeDomain(typed)).toBe(normal);
    expect(isValidDomain(normalizeDomain(typed))).toBe(valid);
  });

  it("treats a missing entry as empty", () => {
    expect(normalizeDomain(undefined)).toBe("");
    expect(normalizeDomain(null)).toBe("");
  });
});

describe("site catalogues", () => {
  const social = SITE_CATEGORIES.find((c) => c.name === "Social")!;

  it("hold normalised, valid hosts, the data model's for Instagram and TikTok", () => {
    const all = [...POPULAR_SITES.map((s) => s.domain), ...SITE_CATEGORIES.flatMap((c) => c.domains)];
    for (const d of all) expect([d, normalizeDomain(d), isValidDomain(d)]).toEqual([d, d, true]);
    expect(new Set(POPULAR_SITES.map((s) => s.domain)).size).toBe(POPULAR_SITES.length);
    expect(POPULAR_SITES.find((s) => s.name === "Instagram")!.domain).toBe(INSTAGRAM_DOMAIN);
    expect(POPULAR_SITES.find((s) => s.name === "TikTok")!.domain).toBe(TIKTOK_DOMAIN);
    expect(social.domains.slice(0, 3)).toEqual([INSTAGRAM_DOMAIN, "x.com", TIKTOK_DOMAIN]);
  });

  it("name the popular sites and categories in order", () => {
    expect(POPULAR_SITES.map((s) => s.name)).toEqual([
      "Amazon", "Instagram", "Reddit", "Tumblr", "LinkedIn", "X", "Netflix", "WhatsApp", "YouTube", "NY Times",
      "Pinterest", "TikTok", "Facebook", "Spotify", "Telegram", "Hacker News", "eBay", "Twitch", "Snapchat", "ESPN",
    ]);
    expect(SITE_CATEGORIES.map((c) => [c.name, c.domains.length])).toEqual([
      ["Social", 8], ["News", 4], ["Entertainment", 4], ["Shopping", 2], ["Messaging", 3], ["Sports", 2],
    ]);
  });

  it("share one host per service between the popular sites and the categories", () => {
    const categorised = new Set(SITE_CATEGORIES.flatMap((c) => c.domains));
    // Every popular site but LinkedIn falls in some category, under the very same string.
    const uncategorised = POPULAR_SITES.filter((s) => !categorised.has(s.domain)).map((s) => s.name);
    expect(uncategorised).toEqual(["LinkedIn"]);
  });

  it("adds the seven others of Social after Instagram, and removes all eight again", () => {
    const first = toggleSite([], INSTAGRAM_DOMAIN);
    expect(first).toEqual([INSTAGRAM_DOMAIN]);
    expect(categoryChosen(first, social)).toBe(false);
    const chosen = toggleCategory(["example.com", ...first], social);
    expect(chosen).toEqual(["example.com", ...social.domains]);
    expect(categoryChosen(chosen, social)).toBe(true);
    expect(toggleCategory(chosen, social)).toEqual(["example.com"]);
  });

  it("toggles a popular site in and out without duplicates", () => {
    expect(toggleSite(["reddit.com"], "reddit.com")).toEqual([]);
    expect(toggleSite(["reddit.com"], "https://www.Reddit.com/r/x")).toEqual(["reddit.com"]);
    expect(toggleSite(["reddit.com"], "x.com")).toEqual(["reddit.com", "x.com"]);
  });

  it("offers the catalogue with its ids as keys and its bundle ids where known", () => {
    const entries = catalogEntries();
    expect(entries.map((e) => e.key)).toEqual(APP_CATALOG.map((a) => a.id));
    expect(entries.find((e) => e.key === "slack")).toEqual({ key: "slack", name: "Slack", bundleId: "com.tinyspeck.slackmacgap" });
    expect(entries.find((e) => e.key === "x")).toEqual({ key: "x", name: "X" });
  });
});

describe("colours", () => {
  it.each(["", "a", "Slack", "example.com", "a much longer text that overflows thirty-two bits", "日本語 🎧"])(
    "chipColorFor(%j) is the entry of the 32-bit hash",
    (text) => {
      expect(chipColorFor(text)).toEqual(CHIP_COLORS[Number(referenceHash(text) % 8n)]);
      expect(chipColorFor(text)).toEqual(chipColorFor(`${text}`));
    },
  );

  it("pickListColor takes a free colour while one is left", () => {
    const allButTeal = LIST_PALETTE.map((p) => p.key).filter((k) => k !== "teal");
    for (const r of [0, 0.5, 0.9999, 1]) expect(pickListColor([...allButTeal, undefined], () => r)).toBe("teal");
    const all = LIST_PALETTE.map((p) => p.key);
    expect(pickListColor(all, () => 0)).toBe("blue");
    expect(pickListColor(all, () => 0.9999)).toBe("slate");
    expect(pickListColor(["blue", "pink"], () => 0)).toBe("green");
  });

  it("paletteEntry falls back to blue", () => {
    expect(paletteEntry("olive")).toEqual({ key: "olive", bg: "#e6ecd8", fg: "#798a52" });
    expect(paletteEntry("nope")).toEqual(LIST_PALETTE[0]);
    expect(paletteEntry(undefined)).toEqual(LIST_PALETTE[0]);
  });
});

describe("chips and texts", () => {
  const icon = "data:image/png;base64,iVBORw0KGgo=";

  it("appChip shows a picture when the scan gave one, else the name's letter", () => {
    const picture = appChip({ name: "Slack", icon });
    expect(picture).toMatchObject({ label: "", fg: "#1a1714", hasIcon: true, chipBg: "#fff" });
    expect(picture.iconImgStyle).toMatchObject({ backgroundImage: `url("${icon}")`, backgroundSize: "cover" });
    const colors = chipColorFor("slack app");
    expect(appChip({ name: "slack app" })).toEqual({ label: "S", fg: colors.fg, hasIcon: false, chipBg: colors.bg, iconImgStyle: null });
    expect(appChip({ name: "" }).label).toBe("?");
  });

  it("appChip never pastes anything but image data into the style", () => {
    for (const bad of ['data:image/png;base64,AA==") ; background:url("http://x', "https://x.example/i.png", "javascript:1"]) {
      expect(appChip({ name: "Mail", icon: bad })).toMatchObject({ hasIcon: false, label: "M", iconImgStyle: null });
    }
  });

  it("siteChip carries the domain", () => {
    const colors = chipColorFor("reddit.com");
    expect(siteChip("reddit.com")).toEqual({ label: "R", fg: colors.fg, hasIcon: false, chipBg: colors.bg, iconImgStyle: null, domain: "reddit.com" });
  });

  it.each([
    [0, 0, "Nothing blocked yet"],
    [1, 0, "1 app blocked"],
    [3, 0, "3 apps blocked"],
    [0, 1, "1 site blocked"],
    [0, 4, "4 sites blocked"],
    [1, 1, "2 sites & apps blocked"],
    [2, 5, "7 sites & apps blocked"],
  ])("blockedCountText(%i, %i) = %j", (apps, domains, text) => {
    expect(blockedCountText(apps, domains)).toBe(text);
  });

  it.each([
    ["   Ada   Lovelace ", "Ada"],
    ["Grace\tHopper", "Grace"],
    ["A".repeat(30), "A".repeat(24)],
    ["🎧".repeat(30), "🎧".repeat(24)],
    ["", null],
    ["    ", null],
    [null, null],
    [undefined, null],
  ])("firstName(%j) = %j", (name, first) => {
    expect(firstName(name)).toBe(first);
  });
});

describe("site tiles", () => {
  it.each([
    ["https://www.YouTube.com/watch?v=1", "youtube.com"],
    ["  Example.org#top ", "example.org"],
    ["www.example.com?x=1", "example.com"],
    ["www.www.example.com", "www.example.com"],
    ["chrome-extension://abc.def/x", "abc.def"],
    ["git+ssh://host.example.com", "host.example.com"],
    ["a-b.example.org/", "a-b.example.org"],
    ["localhost", null],
    ["https://localhost/x", null],
    ["exa mple.com", null],
    ["example.com:8080", null],
    ["1http://x.com", null],
    ["", null],
  ])("siteIconDomain(%j) = %j", (entry, host) => {
    expect(siteIconDomain(entry)).toBe(host);
  });

  it("colours a known service with its own pair and others by the hash of the entry as given", () => {
    expect(siteTileColors("https://www.instagram.com/p/1")).toEqual({ bg: "#f6e3ec", fg: "#c15b8a" });
    expect(siteTileColors("open.spotify.com")).toEqual({ bg: "#dcefdc", fg: "#3f9d6a" });
    for (const entry of ["example.com", "Example.com", "https://example.com/x", "plain"]) {
      expect(siteTileColors(entry)).toEqual(SITE_TILE_COLORS[Number(referenceHash(entry) % 7n)]);
    }
  });

  it("letters the tile with the label, else the host's first letter", () => {
    expect(siteTileLetter("https://www.example.com", "Z")).toBe("Z");
    expect(siteTileLetter("https://www.example.com")).toBe("E");
    expect(siteTileLetter("localhost")).toBe("L");
    expect(siteTileLetter("  ")).toBe("?");
  });
});
