import { describe, expect, it } from "vitest";
import { appLabelOf, topBlocked, totalBlocks } from "../../../src/model/blockStats";

const stats = (apps: Record<string, number>, domains: Record<string, number>) => ({ updatedAtMs: 1, apps, domains });

describe("block statistics", () => {
  it.each([
    ["no statistics", null, 0],
    ["empty", stats({}, {}), 0],
    ["apps and sites", stats({ "com.apple.Safari": 3, "com.x.Y": 2 }, { "example.com": 5 }), 10],
  ])("totalBlocks of %s", (_n, s, total) => {
    expect(totalBlocks(s)).toBe(total);
  });

  it.each([
    ["com.apple.Safari", "Safari"],
    ["org.example.notesapp", "Notesapp"],
    ["discord", "Discord"],
    ["com.example.", ""],
  ])("appLabelOf(%s) is %s", (id, label) => {
    expect(appLabelOf(id)).toBe(label);
  });

  it("lists a site with more visits before an app with fewer launches", () => {
    expect(topBlocked(stats({ "com.apple.Safari": 3 }, { "example.com": 5 }))).toEqual([
      { key: "example.com", kind: "site", label: "example.com", count: 5 },
      { key: "com.apple.Safari", kind: "app", label: "Safari", count: 3 },
    ]);
  });

  it("keeps apps before sites on equal counts and cuts to six rows while the total counts all", () => {
    const s = stats(
      { "a.One": 2, "a.Two": 9, "a.Three": 1 },
      { "x.com": 2, "y.com": 4, "z.com": 1, "w.com": 7 },
    );
    expect(topBlocked(s).map((t) => t.key)).toEqual(["a.Two", "w.com", "y.com", "a.One", "x.com", "a.Three"]);
    expect(totalBlocks(s)).toBe(26);
    expect(topBlocked(s, 2)).toHaveLength(2);
    expect(topBlocked(null)).toEqual([]);
  });
});
