// The interface language and the dictionary lookup. The language is the user's choice, stored
// under its key ("en" by default; the system language is not consulted). A key missing from the
// language gives an empty text: there is no fall-back to the other language.
import { useSyncExternalStore } from "react";
import { STORAGE_KEYS } from "../storage/keys";
import { readKey, writeKey } from "../storage/safeStorage";
import { en, type DictionaryKey } from "./en";
import { fr } from "./fr";

export type LanguageId = "en" | "fr";
export type { DictionaryKey };

export const LANGUAGES: ReadonlyArray<{ id: LanguageId; label: string }> = [
  { id: "en", label: "English" },
  { id: "fr", label: "Français" },
];

export const DICTIONARY: Readonly<Record<LanguageId, Readonly<Record<string, string>>>> = { en, fr };

function storedLanguage(): LanguageId {
  const stored = readKey(STORAGE_KEYS.language);
  return stored === "fr" || stored === "en" ? stored : "en";
}

let language: LanguageId = storedLanguage();
const subscribers = new Set<() => void>();

export function currentLanguage(): LanguageId {
  return language;
}

export function setLanguage(id: LanguageId): void {
  if (id === language) return;
  language = id;
  writeKey(STORAGE_KEYS.language, id);
  for (const notify of [...subscribers]) notify();
}

export function subscribeLanguage(listener: () => void): () => void {
  subscribers.add(listener);
  return () => subscribers.delete(listener);
}

// Keys are usually literal, but some are built (`onb.profile.opt.` + a profile's slug).
export function translate(key: DictionaryKey | (string & {})): string {
  return DICTIONARY[language][key] ?? "";
}

// `translate`, re-rendering the calling component when the language changes.
export function useTranslate(): typeof translate {
  const lang = useSyncExternalStore(subscribeLanguage, currentLanguage, currentLanguage);
  // A new function per language, so memoised children that take it as a prop re-render too.
  return TRANSLATORS[lang];
}

const TRANSLATORS: Record<LanguageId, typeof translate> = {
  en: (key) => DICTIONARY.en[key] ?? "",
  fr: (key) => DICTIONARY.fr[key] ?? "",
};

export type Placeholder = "name" | "n" | "email" | "v" | "list";

// Puts a value in the place of its placeholder: the first occurrence only, unless `every` (the
// refusal text names the minimum age twice).
export function fill(text: string, values: Partial<Record<Placeholder, string | number>>, every = false): string {
  let out = text;
  for (const [name, value] of Object.entries(values)) {
    if (value === undefined) continue;
    const token = `{${name}}`;
    out = every ? out.split(token).join(String(value)) : out.replace(token, () => String(value));
  }
  return out;
}

// The form of a text for a count: the key with "_one" where the language puts that count in the
// singular (English: 1; French: 0 and 1) and the dictionary has that form, else the key itself.
// `shown` is what takes the place of {n}, when the count is written otherwise (grouped digits).
export function countText(t: typeof translate, key: DictionaryKey, n: number, shown: string | number = n): string {
  const lang = (Object.keys(TRANSLATORS) as LanguageId[]).find((id) => TRANSLATORS[id] === t) ?? language;
  const one = `${key}_one`;
  const form = new Intl.PluralRules(lang).select(n) === "one" && one in DICTIONARY[lang] ? t(one) : t(key);
  return fill(form, { n: shown });
}

// "your browser" / "Safari" / "Safari and Arc" / "Safari, Arc and Opera" in the current language.
export function browserList(names: readonly string[], t: typeof translate = translate): string {
  if (names.length === 0) return t("monb.perm.your_browser");
  if (names.length === 1) return names[0];
  return names.slice(0, -1).join(", ") + t("monb.perm.list_and") + names[names.length - 1];
}

// The dictionary key of an onboarding profile option.
export function profileOptionKey(slug: string): string {
  return `onb.profile.opt.${slug}`;
}
