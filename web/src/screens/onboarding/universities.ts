// The universities the university step offers: a list asset loaded on first need (once per page
// life), and an accent- and case-blind search over it that lists word starts first.

export interface University {
  n: string;
  c: string;
}

export const FEATURED_UNIVERSITIES: readonly string[] = Object.freeze([
  "University of California, Berkeley",
  "EPFL - EPF Lausanne",
  "Imperial College London",
]);

export const SEARCH_LIMIT = 25;

let pending: Promise<University[]> | null = null;

// Shares one load between callers; a failed load is forgotten so that a later call tries again.
export function loadUniversities(): Promise<University[]> {
  pending ??= import("./universities.json").then(
    (m) => m.default as University[],
    (e: unknown) => {
      pending = null;
      throw e;
    },
  );
  return pending;
}

// Decomposed, without combining accents, lower case: "École" and "ecole" fold alike.
export function foldForSearch(text: string): string {
  return text.normalize("NFD").replace(/[\u0300-\u036f]/g, "").toLowerCase();
}

const folded = new WeakMap<readonly University[], string[]>();

function foldedNames(list: readonly University[]): string[] {
  let names = folded.get(list);
  if (!names) {
    names = list.map((u) => foldForSearch(u.n));
    folded.set(list, names);
  }
  return names;
}

const WORD_CHAR = /[\p{L}\p{N}]/u;

function startsAWord(name: string, query: string): boolean {
  for (let at = name.indexOf(query); at >= 0; at = name.indexOf(query, at + 1)) {
    if (at === 0 || !WORD_CHAR.test(name[at - 1])) return true;
  }
  return false;
}

// Names where the query starts a word come first, then those where it sits inside a word, each in
// list order; the walk stops once `limit` word starts are found.
export function searchUniversities(list: readonly University[], query: string, limit = SEARCH_LIMIT): University[] {
  const q = foldForSearch(query.trim());
  if (q.length < 2) return [];
  const names = foldedNames(list);
  const starts: University[] = [];
  const inner: University[] = [];
  for (let i = 0; i < list.length; i++) {
    if (!names[i].includes(q)) continue;
    if (startsAWord(names[i], q)) {
      starts.push(list[i]);
      if (starts.length >= limit) break;
    } else if (inner.length < limit) {
      inner.push(list[i]);
    }
  }
  return [...starts, ...inner].slice(0, limit);
}

// The featured universities present in the list, in their order.
export function featuredIn(list: readonly University[]): University[] {
  return FEATURED_UNIVERSITIES.map((name) => list.find((u) => u.n === name)).filter((u): u is University => u !== undefined);
}
