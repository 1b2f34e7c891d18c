import { describe, expect, it } from "vitest";
import { cleanFeedbackText, displayOrder, normalizeFeedbackItem } from "../../../src/model/feedback";

describe("cleanFeedbackText", () => {
  it.each([
    ["zero-width, bidirectional and BOM removed", "\uFEFFHe\u200Bllo\u202E wor\u2066ld\u200F", 120, "Hello world"],
    ["control characters removed, tab and line feed kept", "a\u0000b\u0007\tc\nd\u007F\u0085", 120, "ab\tc\nd"],
    ["five empty lines become one", "one\n\n\n\n\n\ntwo", 120, "one\n\ntwo"],
    ["two line feeds stay", "one\n\ntwo", 120, "one\n\ntwo"],
    ["ten spaces become three", "a          b", 120, "a   b"],
    ["three spaces stay", "a   b", 120, "a   b"],
    ["tabs and spaces mixed", "a \t \t b", 120, "a   b"],
    ["trimmed", "  \n title \n ", 120, "title"],
    ["130 characters cut to 120 and an ellipsis", "x".repeat(130), 120, "x".repeat(120) + "…"],
    ["exactly the limit stays", "y".repeat(120), 120, "y".repeat(120)],
    ["not a string", 42, 120, ""],
  ])("%s", (_n, value, limit, expected) => {
    expect(cleanFeedbackText(value, limit)).toBe(expected);
  });
});

describe("normalizeFeedbackItem", () => {
  it.each([
    ["not an object", "idea"],
    ["an array", [1]],
    ["without id", { title: "A title" }],
    ["an empty id", { id: "", title: "A title" }],
    ["a numeric id", { id: 4, title: "A title" }],
    ["a blank title", { id: "a", title: "  \u200B \n " }],
    ["no title", { id: "a" }],
  ])("drops an entry %s", (_n, entry) => {
    expect(normalizeFeedbackItem(entry)).toBeNull();
  });

  it("reads every field with its fallbacks", () => {
    expect(normalizeFeedbackItem({ id: "a", title: " Dark mode ", status: "shipped", voteCount: "9", hasVoted: 1, isMine: "true" })).toEqual({
      id: "a",
      title: "Dark mode",
      body: "",
      status: "open",
      voteCount: 0,
      hasVoted: false,
      isMine: false,
      createdAt: "",
    });
    expect(
      normalizeFeedbackItem({ id: "b", title: "T", body: "B", status: "in_progress", voteCount: 7.9, hasVoted: true, isMine: true, createdAt: "2026-01-01" }),
    ).toMatchObject({ status: "in_progress", voteCount: 7, hasVoted: true, isMine: true, createdAt: "2026-01-01", body: "B" });
    expect(normalizeFeedbackItem({ id: "c", title: "T", voteCount: -3 })?.voteCount).toBe(0);
    expect(normalizeFeedbackItem({ id: "c", title: "T", voteCount: Infinity })?.voteCount).toBe(0);
  });
});

describe("display order", () => {
  const item = (id: string, voteCount: number) => normalizeFeedbackItem({ id, title: id, voteCount })!;
  it("'top' sorts by votes keeping the server order on ties; 'new' keeps the server order", () => {
    const server = [item("a", 3), item("b", 7), item("c", 7)];
    expect(displayOrder(server, "top").map((i) => i.id)).toEqual(["b", "c", "a"]);
    expect(displayOrder(server, "new").map((i) => i.id)).toEqual(["a", "b", "c"]);
  });
});
