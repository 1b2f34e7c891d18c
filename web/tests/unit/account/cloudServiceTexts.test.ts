// The local cloud service's refusals through the page's own classifiers. The table is the one the
// service's tests check its real replies against (tests/cloud_service/page_errors.json), so a text
// changed on either side fails one of the two.
import { describe, expect, it } from "vitest";
import texts from "../../../../tests/cloud_service/page_errors.json";
import { classifyVerifyError, VERIFY_ERROR_KEYS } from "../../../src/account/verify";
import { DICTIONARY } from "../../../src/dictionary";
import { ROOM_DEFAULT_ERROR, roomErrorText } from "../../../src/stores/studyRoom";

interface Refusal {
  id: string;
  route: string;
  error: string;
  shows: string;
}

const table: { verification: Refusal[]; rooms: Refusal[] } = texts;

describe("the cloud service's refusals as the user reads them", () => {
  it.each(table.verification.map((r) => [r.id, r] as const))("verification: %s", (_id, refusal) => {
    const kind = classifyVerifyError(refusal.error);
    expect(kind).not.toBe("generic");
    expect(DICTIONARY.en[VERIFY_ERROR_KEYS[kind]]).toBe(refusal.shows);
  });

  it.each(table.rooms.map((r) => [r.id, r] as const))("study room: %s", (_id, refusal) => {
    const shown = roomErrorText(refusal.error);
    expect(shown).not.toBe(ROOM_DEFAULT_ERROR);
    expect(shown).toBe(refusal.shows);
  });
});
