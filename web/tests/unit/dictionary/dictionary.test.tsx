import { act, render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { COMPLETE_FAMILIES, DICTIONARY_FAMILIES } from "../../fixtures/dictionaryKeys";
import { outsideProgram } from "../page";

const ALL_KEYS = DICTIONARY_FAMILIES.flatMap((f) => f.keys);
const PLACEHOLDERS: Record<string, string[]> = {
  "{name}": ["home.hero_title", "onb.age.greeting", "onb.plan.title", "onb.commit.title", "monb.account.title_named"],
  "{n}": [
    "verify.digit_aria",
    "onb.age.aria_value",
    "onb.time.aria_value",
    "onb.time.aria_value_one",
    "onb.calc.line1",
    "onb.calc.line2",
    "onb.calc.line2_one",
    "onb.plan.reclaim",
    "onb.plan.reclaim_one",
    "onb.account.password_placeholder",
    "onb.refused.title",
    "onb.refused.body",
    "monb.account.err_password",
  ],
  "{email}": ["verify.sub"],
  "{v}": ["set.updateready", "set.updatewait"],
  "{list}": ["monb.perm.browser.ask"],
};

async function dictionary() {
  outsideProgram();
  return import("../../../src/dictionary");
}

describe("the dictionary", () => {
  it("holds 290 keys in 18 families", () => {
    expect(ALL_KEYS).toHaveLength(290);
    expect(new Set(ALL_KEYS).size).toBe(290);
    for (const { family, keys } of DICTIONARY_FAMILIES) {
      for (const key of keys) expect(key.startsWith(`${family}.`)).toBe(true);
    }
  });

  it("has the same keys in both languages, known keys only, in dictionary order", async () => {
    const { DICTIONARY } = await dictionary();
    const en = Object.keys(DICTIONARY.en);
    expect(Object.keys(DICTIONARY.fr)).toEqual(en);
    const position = (k: string) => ALL_KEYS.indexOf(k);
    for (const key of en) expect(position(key), key).toBeGreaterThanOrEqual(0);
    expect([...en].sort((a, b) => position(a) - position(b))).toEqual(en);
    for (const { family, keys } of DICTIONARY_FAMILIES) {
      if (COMPLETE_FAMILIES.has(family)) for (const key of keys) expect(en).toContain(key);
    }
  });

  it("uses only the five placeholders, where they belong, the same in both languages, and no markup", async () => {
    const { DICTIONARY } = await dictionary();
    for (const lang of ["en", "fr"] as const) {
      for (const [key, text] of Object.entries(DICTIONARY[lang])) {
        expect(text, `${lang} ${key}`).not.toMatch(/<[a-z/!]/i);
        expect(text, `${lang} ${key}`).not.toMatch(/\n/);
        const used = new Set(text.match(/\{[^}]*\}/g) ?? []);
        for (const p of used) expect(PLACEHOLDERS[p]?.includes(key), `${lang} ${key} uses ${p}`).toBe(true);
        for (const [p, keys] of Object.entries(PLACEHOLDERS)) {
          if (keys.includes(key)) expect(used.has(p), `${lang} ${key} lacks ${p}`).toBe(true);
        }
      }
    }
  });

  it("fills the first occurrence, or every one when asked", async () => {
    const { fill, translate, setLanguage } = await dictionary();
    expect(fill("{n} and {n}", { n: 3 })).toBe("3 and {n}");
    expect(fill(translate("onb.refused.body"), { n: 16 }, true)).toBe(
      "Thanks for trying it out — come back when you’re 16. Nothing you entered has been kept.",
    );
    setLanguage("fr");
    expect(fill(translate("onb.refused.title"), { n: 16 })).toBe("Kelvane est réservé aux 16 ans et plus");
    // A value holding "$&" is written as it is.
    expect(fill(translate("home.hero_title"), { name: "$&" })).toBe("Salut $&, concentre-toi");
  });

  it.each([
    ["en", [], "your browser"],
    ["en", ["Safari"], "Safari"],
    ["en", ["Safari", "Arc"], "Safari and Arc"],
    ["en", ["Safari", "Arc", "Opera"], "Safari, Arc and Opera"],
    ["fr", ["Safari", "Arc", "Opera"], "Safari, Arc et Opera"],
    ["fr", [], "ton navigateur"],
  ] as const)("joins the browser list in %s: %j", async (lang, names, expected) => {
    const { browserList, setLanguage } = await dictionary();
    setLanguage(lang);
    expect(browserList(names)).toBe(expected);
  });

  it.each([
    ["en", "onb.time.aria_value", 1, "1 hour per day"],
    ["en", "onb.time.aria_value", 0, "0 hours per day"],
    ["en", "onb.time.aria_value", 7, "7 hours per day"],
    ["fr", "onb.time.aria_value", 0, "0 heure par jour"],
    ["fr", "onb.time.aria_value", 1, "1 heure par jour"],
    ["fr", "onb.time.aria_value", 2, "2 heures par jour"],
    ["en", "onb.plan.reclaim", 1, "Reclaim ~1 day / year"],
    ["en", "onb.plan.reclaim", 0, "Reclaim ~0 days / year"],
    ["fr", "onb.plan.reclaim", 0, "~0 jour récupéré / an"],
    ["fr", "onb.plan.reclaim", 37, "~37 jours récupérés / an"],
    ["en", "onb.calc.years", 1, "year"],
    ["fr", "onb.calc.years", 1, "an"],
    ["fr", "onb.calc.years", 20, "ans"],
    ["fr", "onb.calc.line2", 0, "= 0 heure / an"],
    ["en", "onb.calc.line2", 2190, "= 2 190 hours / year"],
    // A text with no singular of its own keeps its one form.
    ["en", "onb.calc.line1", 1, "1 h × 365 days"],
  ] as const)("writes a count in %s: %s with %d", async (lang, key, n, expected) => {
    const { countText, translate, setLanguage } = await dictionary();
    setLanguage(lang);
    expect(countText(translate, key, n, key === "onb.calc.line2" && n > 999 ? "2 190" : n)).toBe(expected);
  });

  it("says the onboarding records go to Kelvane, not to an account that may not exist yet", async () => {
    const { DICTIONARY } = await dictionary();
    expect(DICTIONARY.en["monb.perm.privacy"]).toBe("Your information is protected and is sent only to Kelvane.");
    expect(DICTIONARY.fr["monb.perm.privacy"]).toBe("Tes informations sont protégées et ne sont envoyées qu’à Kelvane.");
    // The onboarding record goes to Kelvane from the first step, before any account exists.
    expect(DICTIONARY.en["monb.account.sub"]).toMatch(/go to Kelvane too\.$/);
    expect(DICTIONARY.fr["monb.account.sub"]).toMatch(/vont aussi à Kelvane\.$/);
  });

  it("gives nothing for an unknown key, with no fall-back", async () => {
    const { translate, profileOptionKey } = await dictionary();
    expect(translate("nope.key")).toBe("");
    expect(profileOptionKey("phd_student")).toBe("onb.profile.opt.phd_student");
  });
});

describe("the language", () => {
  it.each([
    ["fr", "fr"],
    ["en", "en"],
    ["de", "en"],
    [null, "en"],
  ])("starts in the stored language %j → %s", async (stored, expected) => {
    if (stored) localStorage.setItem("kelvane.lang.v1", stored);
    const { currentLanguage } = await dictionary();
    expect(currentLanguage()).toBe(expected);
  });

  it("stores a change, notifies only on a change, and re-renders translating components", async () => {
    const { setLanguage, subscribeLanguage, useTranslate, LANGUAGES } = await dictionary();
    expect(LANGUAGES.map((l) => l.id)).toEqual(["en", "fr"]);
    let notified = 0;
    subscribeLanguage(() => notified++);
    function Title() {
      const t = useTranslate();
      return <h1>{t("home.hero_title_anon")}</h1>;
    }
    render(<Title />);
    expect(screen.getByRole("heading").textContent).toBe("Lock in");
    act(() => setLanguage("en"));
    expect(notified).toBe(0);
    act(() => setLanguage("fr"));
    expect(notified).toBe(1);
    expect(screen.getByRole("heading").textContent).toBe("Concentre-toi");
    expect(localStorage.getItem("kelvane.lang.v1")).toBe("fr");
  });
});
