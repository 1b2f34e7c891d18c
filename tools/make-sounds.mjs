#!/usr/bin/env node
// Makes the focus-sound files of the page's catalogue: for every playable track a short loopable
// MP3 synthesised here (noise beds, chords, chimes; a seed per track so no two sound alike),
// encoded with Debian's `lame`. Written to OUT/<folder>/<key>.mp3, the layout the sound host
// serves under "/Sounds". Nothing is downloaded; the files are build output, never committed.
//
//   node tools/make-sounds.mjs web/src/model/soundCatalog.json OUT [--seconds N]
import { spawnSync } from "node:child_process";
import { mkdirSync, readFileSync, renameSync } from "node:fs";
import { join } from "node:path";

const RATE = 22_050;

function usage(message) {
  process.stderr.write(`make-sounds: ${message}\nusage: make-sounds.mjs CATALOG.json OUTDIR [--seconds N]\n`);
  process.exit(2);
}

const [catalogPath, outDir, ...rest] = process.argv.slice(2);
if (!catalogPath || !outDir) usage("a catalogue and an output folder are needed");
let seconds = 6;
if (rest.length) {
  if (rest[0] !== "--seconds" || !/^\d+$/.test(rest[1] ?? "") || Number(rest[1]) < 1 || Number(rest[1]) > 60) usage("--seconds takes 1 to 60");
  seconds = Number(rest[1]);
}

// A small deterministic generator (mulberry32) seeded from the track's id.
function rng(text) {
  let h = 2166136261;
  for (const ch of text) h = Math.imul(h ^ ch.codePointAt(0), 16777619) >>> 0;
  return () => {
    h = (h + 0x6d2b79f5) >>> 0;
    let t = h;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// Frequencies are whole multiples of 1/seconds, so every tone completes whole cycles in the loop.
const onGrid = (hz, T) => Math.max(1, Math.round(hz * T)) / T;

function noiseBed(n, rand, smooth) {
  // Leaky-integrated white noise: brown-ish for a low murmur, lighter for air and water.
  const out = new Float32Array(n);
  let y = 0;
  for (let i = 0; i < n; i++) {
    y = smooth * y + (1 - smooth) * (rand() * 2 - 1);
    out[i] = y;
  }
  let peak = 0;
  for (const v of out) peak = Math.max(peak, Math.abs(v));
  for (let i = 0; i < n; i++) out[i] /= peak || 1;
  return out;
}

function addTone(buf, T, hz, amp, { start = 0, length = buf.length, decay = 0, wobble = 0 } = {}) {
  const f = onGrid(hz, T);
  for (let i = 0; i < length; i++) {
    const j = (start + i) % buf.length;
    const t = j / RATE;
    const env = decay ? Math.exp(-i / (decay * RATE)) : 1;
    const trem = wobble ? 1 - wobble + wobble * Math.sin((2 * Math.PI * t) / T) : 1;
    buf[j] += amp * env * trem * Math.sin(2 * Math.PI * f * t);
  }
}

const PENTATONIC = [0, 2, 4, 7, 9];
const note = (semitones) => 220 * 2 ** (semitones / 12);

function synthesise(category, id) {
  const T = seconds;
  const n = T * RATE;
  const rand = rng(id);
  const buf = new Float32Array(n);
  const mix = (src, amp, mod) => {
    for (let i = 0; i < n; i++) buf[i] += amp * src[i] * (mod ? mod(i / RATE) : 1);
  };
  const slow = (depth, cycles = 1) => (t) => 1 - depth + depth * (0.5 + 0.5 * Math.sin((2 * Math.PI * cycles * t) / T));
  switch (category) {
    case "coffee": {
      mix(noiseBed(n, rand, 0.985), 0.5, slow(0.3, 2));
      for (let k = 0; k < 3 + Math.floor(rand() * 3); k++) {
        addTone(buf, T, 1800 + rand() * 1600, 0.12, { start: Math.floor(rand() * n), length: RATE / 3, decay: 0.06 });
      }
      break;
    }
    case "offices": {
      mix(noiseBed(n, rand, 0.97), 0.35);
      addTone(buf, T, 60, 0.05);
      for (let k = 0; k < 10 + Math.floor(rand() * 10); k++) {
        const at = Math.floor(rand() * n);
        const click = noiseBed(RATE / 50, rand, 0.2);
        for (let i = 0; i < click.length; i++) buf[(at + i) % n] += 0.15 * click[i] * Math.exp(-i / 60);
      }
      break;
    }
    case "nature": {
      mix(noiseBed(n, rand, 0.9), 0.4, slow(0.6, 1 + Math.floor(rand() * 2)));
      for (let k = 0; k < 2 + Math.floor(rand() * 3); k++) {
        const base = 2200 + rand() * 1800;
        const at = Math.floor(rand() * n);
        for (let s = 0; s < 3; s++) addTone(buf, T, base + s * 180, 0.06, { start: at + s * RATE * 0.08, length: RATE / 8, decay: 0.04 });
      }
      break;
    }
    case "brain": {
      const carrier = 140 + Math.floor(rand() * 80);
      const beat = 6 + Math.floor(rand() * 8);
      addTone(buf, T, carrier, 0.25);
      addTone(buf, T, carrier + beat, 0.25);
      mix(noiseBed(n, rand, 0.99), 0.12);
      break;
    }
    case "music":
    case "pomodoro":
    default: {
      const root = Math.floor(rand() * 5);
      for (let v = 0; v < 3; v++) {
        const degree = PENTATONIC[(root + v * 2) % PENTATONIC.length] + (v === 2 ? 12 : 0);
        addTone(buf, T, note(degree), 0.16, { wobble: 0.4 });
      }
      if (category === "pomodoro") {
        for (let s = 0; s < T; s++) addTone(buf, T, 1200, 0.05, { start: s * RATE, length: RATE / 10, decay: 0.02 });
      }
      break;
    }
  }
  let peak = 0;
  for (const v of buf) peak = Math.max(peak, Math.abs(v));
  const pcm = Buffer.alloc(n * 2);
  for (let i = 0; i < n; i++) pcm.writeInt16LE(Math.round((buf[i] / (peak || 1)) * 0.7 * 32767), i * 2);
  return pcm;
}

// Noise beds and clicks wrap around the loop's end; blend the last half second into the first so
// the seam does not click.
function seamless(pcm) {
  const n = pcm.length / 2;
  const fade = Math.min(n / 4, RATE / 2);
  for (let i = 0; i < fade; i++) {
    const w = i / fade;
    const head = pcm.readInt16LE(i * 2);
    const tail = pcm.readInt16LE((n - fade + i) * 2);
    pcm.writeInt16LE(Math.round(head * w + tail * (1 - w)), i * 2);
  }
  return pcm.subarray(0, (n - fade) * 2);
}

const catalog = JSON.parse(readFileSync(catalogPath, "utf8"));
if (!Array.isArray(catalog)) usage(`${catalogPath} is not a list of categories`);
let made = 0;
for (const category of catalog) {
  if (typeof category?.folder !== "string" || !Array.isArray(category.tracks)) usage(`a category of ${catalogPath} has no folder or tracks`);
  if (category.folder.includes("/") || category.folder.startsWith(".")) usage(`bad folder name "${category.folder}"`);
  const dir = join(outDir, category.folder);
  mkdirSync(dir, { recursive: true });
  for (const track of category.tracks) {
    if (track.pending) continue;
    if (!/^[a-z0-9_]+$/.test(track.key ?? "")) usage(`bad track key "${track.key}"`);
    const pcm = seamless(synthesise(category.id, `${category.id}/${track.key}`));
    const out = join(dir, `${track.key}.mp3`);
    const r = spawnSync(
      "lame",
      ["--quiet", "-r", "-s", "22.05", "--bitwidth", "16", "--signed", "--little-endian", "-m", "m", "-b", "48", "-", `${out}.part`],
      { input: pcm },
    );
    if (r.error || r.status !== 0) {
      process.stderr.write(`make-sounds: lame failed for ${out}: ${r.error?.message ?? r.stderr}\n`);
      process.exit(1);
    }
    renameSync(`${out}.part`, out);
    made++;
  }
}
process.stdout.write(`make-sounds: ${made} tracks in ${outDir}\n`);
