#!/usr/bin/env node
// check-includes.mjs [REPO]: the C++ includes keep the folder order.
//
// The folders of the desktop program's sources (src/*), the helper and the platform layer stand in
// floors, top to bottom, in LEVELS below (each src/ folder's README.md says the same in words). A
// quoted include may reach a file of its own folder or of a floor below, never one above; folders
// on one floor may include each other, but not round in a circle. Every include that breaks this
// is printed as "file:line: includes "x" (folder a, floor n) from folder b (floor m)", and the
// exit status is 1. Tests, benchmarks and tools stand on top of everything and are not checked.
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join, relative, dirname, normalize, sep } from 'node:path';

// Top to bottom. A folder of src/ that is missing here fails the check, so a new one is placed
// on purpose.
const LEVELS = [
  ['src/main.cpp'],
  ['src/app'],
  ['src/installation'],
  ['src/friend_focus'],
  ['src/cloud', 'src/blocking'],
  ['src/shell'],
  ['src/store'],
  ['src/lib'],
  ['helper'],
  ['platform'],
];
// The helper is a program of its own: it never reaches the desktop program's sources.
const SEPARATE = [['helper', 'src']];

const repo = process.argv[2] ?? join(dirname(new URL(import.meta.url).pathname), '..');
const floorOf = new Map();
LEVELS.forEach((folders, floor) => folders.forEach((f) => floorOf.set(f, floor)));

function walk(dir, out) {
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) walk(p, out);
    else if (/\.(h|hpp|cpp|cc|c)$/.test(name)) out.push(p);
  }
  return out;
}

// The folder a repository path belongs to: src/<first folder>, src/main.cpp, helper, platform.
function folderOf(path) {
  const parts = path.split(sep);
  if (parts[0] === 'src') return parts.length === 2 ? path : `src/${parts[1]}`;
  return parts[0];
}

const exists = (p) => {
  try {
    return statSync(join(repo, p)).isFile();
  } catch {
    return false;
  }
};

// Where the compiler finds a quoted include: beside the file, then src/, then the repository root.
function resolve(file, text) {
  for (const base of [dirname(file), 'src', '.']) {
    const p = normalize(join(base, text));
    if (!p.startsWith('..') && exists(p)) return p;
  }
  return null;
}

const problems = [];
const edges = new Map(); // folder -> Map(folder -> first "file:line")
const files = ['src', 'helper', 'platform'].flatMap((top) => walk(join(repo, top), []));
for (const abs of files) {
  const file = relative(repo, abs);
  const from = folderOf(file);
  if (!floorOf.has(from)) {
    problems.push(`${file}: folder ${from} has no floor in tools/check-includes.mjs`);
    continue;
  }
  readFileSync(abs, 'utf8')
    .split('\n')
    .forEach((line, i) => {
      const m = /^\s*#\s*include\s*"([^"]+)"/.exec(line);
      if (!m) return;
      const target = resolve(file, m[1]);
      if (!target) return; // generated or system files: not ours to order
      const to = folderOf(target);
      if (to === from || !floorOf.has(to)) return;
      const where = `${file}:${i + 1}`;
      const separate = SEPARATE.some(([a, b]) => from.startsWith(a) && to.startsWith(b));
      if (separate || floorOf.get(to) < floorOf.get(from)) {
        problems.push(
          `${where}: includes "${m[1]}" (${to}, floor ${floorOf.get(to)}) from ${from} (floor ${floorOf.get(from)})`,
        );
      }
      if (!edges.has(from)) edges.set(from, new Map());
      if (!edges.get(from).has(to)) edges.get(from).set(to, where);
    });
}

// Circles between folders (only folders of one floor can make one once the order above holds).
const state = new Map();
const stack = [];
function visit(folder) {
  state.set(folder, 'open');
  stack.push(folder);
  for (const [next, where] of edges.get(folder) ?? []) {
    if (state.get(next) === 'open') {
      const circle = stack.slice(stack.indexOf(next));
      const steps = circle.map((f, k) => `${f} -> ${circle[k + 1] ?? next} (${edges.get(f).get(circle[k + 1] ?? next)})`);
      problems.push(`circle between folders: ${steps.join(', ')}`);
    } else if (!state.has(next)) {
      visit(next);
    }
    void where;
  }
  stack.pop();
  state.set(folder, 'done');
}
for (const folder of edges.keys()) if (!state.has(folder)) visit(folder);

if (problems.length > 0) {
  console.error(`include order: ${problems.length} problem(s)`);
  for (const p of problems) console.error(`  ${p}`);
  process.exit(1);
}
console.log(`include order: ${files.length} files keep the folder order`);
