#!/usr/bin/env node
// Makes the onboarding's shock scene, "bonhomme-choque.mp4": our own little figure drawn by ffmpeg
// on the scene's red, startled (a jump, wide eyes, the mouth opening) and then shaking, with
// exclamation marks flashing. Three seconds that loop, VP9 in yuv420p with the index up front, so
// a web view can start playing it before it has it all.
//
//   node tools/make-shock-video.mjs <output.mp4>
//
// The build runs it every time; it remakes the video only when the file is missing or older than
// this script.
// Without ffmpeg the video is not made and the page's build leaves it out; the step still runs on
// its own timer.
import { execFileSync } from "node:child_process";
import { existsSync, renameSync, rmSync, statSync } from "node:fs";

const out = process.argv[2];
if (!out) {
  console.error("usage: make-shock-video.mjs <output.mp4>");
  process.exit(2);
}

// Already made by this version of the script: nothing to do (the build asks on every run).
if (existsSync(out) && statSync(out).mtimeMs >= statSync(new URL(import.meta.url)).mtimeMs) process.exit(0);

const SIZE = 300;
const FIG = 240; // the figure's own square, overlaid on the scene
const SECONDS = 3;
const RED = "0xc8402f"; // the scene's backdrop
const STARTLE = 0.3; // when the figure jumps
const JUMP = 0.4; // how long the jump lasts

// Shapes of the figure in its square, as geq conditions (X, Y: the pixel; T: seconds).
const circle = (cx, cy, r) => `lte(hypot(X-${cx},Y-${cy}),${r})`;
const ellipse = (cx, cy, rx, ry) => `lte(pow((X-${cx})/(${rx}),2)+pow((Y-${cy})/(${ry}),2),1)`;
const rect = (x0, y0, x1, y1) => `between(X,${x0},${x1})*between(Y,${y0},${y1})`;
// 0 before the startle, rising to 1 through the jump, then held.
const open = `clip((T-${STARTLE})/${JUMP},0,1)`;
const shapes = [
  // [condition, [r, g, b]], the first that holds paints the pixel
  [`${circle(94, 112, 7)}+${circle(146, 112, 7)}`, [26, 23, 20]], // pupils, tiny with fright
  [`${circle(94, 112, 24)}+${circle(146, 112, 24)}`, [255, 255, 255]], // wide eyes
  [`${rect(70, `82-12*${open}`, 112, `89-12*${open}`)}+${rect(128, `82-12*${open}`, 170, `89-12*${open}`)}`, [74, 44, 30]], // brows, shooting up
  [ellipse(120, 170, `9+9*${open}`, `6+14*${open}`), [74, 24, 18]], // the mouth, opening into an O
  [`${circle(120, 132, 92)}+${circle(28, 156, 22)}+${circle(212, 156, 22)}`, [246, 226, 200]], // body and raised hands
];
const channel = (i) => shapes.reduceRight((rest, [cond, rgb]) => `if(${cond},${rgb[i]},${rest})`, "0");
const inside = `if(${shapes.map(([c]) => c).join("+")},255,0)`;
const figure = `geq=r='${channel(0)}':g='${channel(1)}':b='${channel(2)}':a='${inside}'`;

// The jump up, then a shake that fades; the marks flash after the startle.
const after = STARTLE + JUMP;
const x = `(W-w)/2+if(gte(t,${after}),9*sin(2*PI*11*t)*exp(-0.9*(t-${after})),0)`;
const y = `(H-h)/2+24-if(between(t,${STARTLE},${after}),30*sin(PI*(t-${STARTLE})/${JUMP}),0)`;
const flash = `gte(t,${STARTLE})*lt(mod(t*3,1),0.65)`;
const mark = (x0) =>
  `drawbox=x=${x0}:y=40:w=14:h=56:color=white:t=fill:enable='${flash}',` +
  `drawbox=x=${x0}:y=104:w=14:h=14:color=white:t=fill:enable='${flash}'`;
// The figure changes only until the jump ends: it is drawn (slowly, pixel by pixel) for that first
// second alone, and the overlay holds its last frame.
const graph =
  `color=c=black@0.0:s=${FIG}x${FIG}:r=10:d=1,format=rgba,${figure}[fig];` +
  `color=c=${RED}:s=${SIZE}x${SIZE}:r=25:d=${SECONDS}[bg];` +
  `[bg][fig]overlay=x='${x}':y='${y}':eval=frame:eof_action=repeat,` +
  `drawbox=x=0:y=0:w=iw:h=ih:color=white@0.3:t=fill:enable='between(t,${STARTLE},${STARTLE + 0.1})',` +
  `${mark(26)},${mark(SIZE - 40)},format=yuv420p[v]`;

// VP9 rather than H.264: the web engine's media framework plays VP9 with its own small decoder,
// while H.264 loads a whole family of codec libraries into the page's process, some 10 MiB that
// stay there for the rest of the run once the scene has played.
const tmp = `${out}.part.mp4`;
try {
  execFileSync(
    "ffmpeg",
    ["-hide_banner", "-loglevel", "error", "-y", "-filter_complex", graph, "-map", "[v]", "-an",
     "-c:v", "libvpx-vp9", "-pix_fmt", "yuv420p", "-crf", "36", "-b:v", "0",
     "-movflags", "+faststart", "-t", String(SECONDS), tmp],
    { stdio: ["ignore", "inherit", "inherit"] },
  );
} catch (e) {
  rmSync(tmp, { force: true });
  if (e.code === "ENOENT") {
    console.warn("make-shock-video: ffmpeg is not installed; the onboarding's shock scene is built without its video");
    process.exit(0);
  }
  console.error(`make-shock-video: ffmpeg failed: ${e.message}`);
  process.exit(1);
}
renameSync(tmp, out);
