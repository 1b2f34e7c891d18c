import { afterEach, describe, expect, it, vi } from "vitest";
import { create } from "zustand";
import { persist } from "zustand/middleware";
import { ACCOUNT_SCOPED_KEYS, STORAGE_KEYS } from "../../../src/storage/keys";
import { readJson, safePersistStorage, tryRead, tryWrite } from "../../../src/storage/safeStorage";

describe("storage keys", () => {
  it("lists the 25 keys once each, and wipes only account data", () => {
    const keys = Object.values(STORAGE_KEYS);
    // 24 fixed keys plus the per-screen tutorial key.
    expect(new Set(keys).size).toBe(24);
    expect(ACCOUNT_SCOPED_KEYS).toEqual([
      "kelvane.blocklists.v2",
      "kelvane.famous.v2",
      "kelvane.session.v1",
      "kelvane.session.v2",
      "kelvane.focus-invites.v1",
      "kelvane.focus-runs.v1",
      "kelvane.insights.v1",
      "kelvane.schedules.v2",
      "kelvane.schedules.v1",
      "kelvane.protection.v1",
      "kelvane_focus_sounds_v1",
      "kelvane.onboarding.v2",
      "kelvane.onboarding.v1",
    ]);
    for (const survivor of ["kelvane.lastUserId.v1", "kelvane.lang.v1", "kelvane.deviceIdentity.v2", "kl.notif.prefs"]) {
      expect(ACCOUNT_SCOPED_KEYS).not.toContain(survivor);
    }
  });
});

describe("safe storage", () => {
  afterEach(() => vi.restoreAllMocks());

  function refuseWrites() {
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("quota", "QuotaExceededError");
    });
  }

  it("reports failed reads and writes instead of throwing", () => {
    refuseWrites();
    expect(tryWrite("k", "v")).toBe(false);
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("broken profile");
    });
    expect(tryRead("k")).toEqual({ ok: false });
  });

  it("treats unreadable JSON as absent", () => {
    localStorage.setItem("k", "{not json");
    expect(readJson("k")).toBeNull();
  });

  it("keeps a persisted store working in memory when storage refuses writes", () => {
    localStorage.setItem("kelvane.test.v1", "{garbage");
    refuseWrites();
    const useCounter = create<{ n: number; inc(): void }>()(
      persist((set) => ({ n: 0, inc: () => set((s) => ({ n: s.n + 1 })) }), {
        name: "kelvane.test.v1",
        storage: safePersistStorage(),
      }),
    );
    expect(useCounter.getState().n).toBe(0);
    expect(() => useCounter.getState().inc()).not.toThrow();
    expect(useCounter.getState().n).toBe(1);
  });

  it("writes the {state, version} envelope and reads it back", () => {
    const make = () =>
      create<{ n: number }>()(persist(() => ({ n: 0 }), { name: "kelvane.test.v2", storage: safePersistStorage() }));
    make().setState({ n: 7 });
    expect(JSON.parse(localStorage.getItem("kelvane.test.v2")!)).toEqual({ state: { n: 7 }, version: 0 });
    expect(make().getState().n).toBe(7);
  });
});
