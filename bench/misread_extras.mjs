// What ZXing's own safeguards buy against the misread corpus, and what they cost: each misread frame of
// relay/page-test/misreads.json and frames of ordinary labels that ZXing reads right, read with the page's options
// and with
//   - more scan lines that must agree for a 1-D code (minLineCount; ZXing's default is 2),
//   - a second read of just the found code's region with another binarizer (GlobalHistogram), the read kept only if
//     that second read gives the same text ("agree"), or dropped only if it gives another ("no rival").
// Prints, for each, the misreads stopped, the right reads lost and the time a frame takes.
//
//   node bench/misread_extras.mjs [--ordinary 150]
import { execFile } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import { renderFrames } from "../tests/browser/misread-frames.mjs";
import { recipe, split, zxingReader } from "./misread_search.mjs";

const run = promisify(execFile);
const here = path.dirname(fileURLToPath(import.meta.url));
const arg = (name, dflt) => {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? process.argv[i + 1] : dflt;
};

// A JPEG -> RGBA pixels in the shape ZXing takes.
async function pixels(jpeg, dir) {
  const file = path.join(dir, `p-${process.pid}.jpg`);
  fs.writeFileSync(file, jpeg);
  const { stdout } = await run("ffmpeg", ["-loglevel", "error", "-threads", "1", "-i", file, "-f", "rawvideo",
    "-pix_fmt", "rgba", "pipe:1"], { encoding: "buffer", maxBuffer: 1 << 24 });
  return { width: 480, height: 640, data: new Uint8ClampedArray(stdout.buffer, stdout.byteOffset, stdout.length) };
}

// The found code's region, with a margin, cut out of the frame.
function crop(img, b) {
  const xs = Object.values(b.position).map((p) => p.x), ys = Object.values(b.position).map((p) => p.y);
  const w = Math.max(...xs) - Math.min(...xs), h = Math.max(...ys) - Math.min(...ys);
  const mx = w * 0.15 + 8, my = Math.max(h / 2, w * 0.3) + 8;
  const x0 = Math.max(0, Math.floor(Math.min(...xs) - mx)), x1 = Math.min(img.width, Math.ceil(Math.max(...xs) + mx));
  const y0 = Math.max(0, Math.floor((Math.min(...ys) + Math.max(...ys)) / 2 - h / 2 - my));
  const y1 = Math.min(img.height, Math.ceil((Math.min(...ys) + Math.max(...ys)) / 2 + h / 2 + my));
  const cw = x1 - x0, ch = y1 - y0, data = new Uint8ClampedArray(cw * ch * 4);
  for (let y = 0; y < ch; y++) data.set(img.data.subarray(((y0 + y) * img.width + x0) * 4, ((y0 + y) * img.width + x1) * 4), y * cw * 4);
  return { width: cw, height: ch, data };
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), "korvane-extras-"));
const corpus = JSON.parse(fs.readFileSync(path.join(here, "../relay/page-test/misreads.json"), "utf8"));
const zxing = await import(path.join(here, "../relay/node_modules/zxing-wasm/dist/es/reader/index.js"));
const { ZXING_OPTIONS } = await import(path.join(here, "../relay/public/tallyhop/scan/reader.js"));
const read = await zxingReader();
const frames = [];
for (const m of corpus) frames.push({ r: m.recipe, kind: "misread" });
for (let i = 0; i < Number(arg("ordinary", 150)); i++) frames.push({ r: recipe(7000000 + i), kind: "ordinary" });
for (let i = 0; i < frames.length; i += 16) {
  const batch = frames.slice(i, i + 16);
  const jpegs = await renderFrames(dir, batch.map((f) => f.r));
  for (const [k, f] of batch.entries()) f.img = await pixels(jpegs[k], dir);
}

const readRaw = async (img, more = {}) => (await zxing.readBarcodes(img, { ...ZXING_OPTIONS, tryInvert: false, ...more }))
  .filter((b) => b.isValid && b.text);
const secondRead = async (img, b) => (await zxing.readBarcodes(crop(img, b), { ...ZXING_OPTIONS, formats: [b.format],
  binarizer: "GlobalHistogram", tryRotate: false, tryDownscale: false, tryInvert: false })).filter((x) => x.isValid);
const variants = {
  "page's options": async (img) => readRaw(img),
  "minLineCount 3": async (img) => readRaw(img, { minLineCount: 3 }),
  "minLineCount 4": async (img) => readRaw(img, { minLineCount: 4 }),
  "second read agrees": async (img) => {
    const out = [];
    for (const b of await readRaw(img)) if ((await secondRead(img, b)).some((x) => x.text === b.text)) out.push(b);
    return out;
  },
  "second read no rival": async (img) => {
    const out = [];
    for (const b of await readRaw(img)) if (!(await secondRead(img, b)).some((x) => x.text !== b.text)) out.push(b);
    return out;
  },
  "minLineCount 3 + second read no rival": async (img) => {
    const out = [];
    for (const b of await readRaw(img, { minLineCount: 3 })) {
      if (!(await secondRead(img, b)).some((x) => x.text !== b.text)) out.push(b);
    }
    return out;
  },
};
const base = {};
for (const [name, v] of Object.entries(variants)) {
  let misreads = 0, rights = 0, ms = 0;
  for (const f of frames) {
    const t = performance.now();
    const got = await v(f.img);
    ms += performance.now() - t;
    const { right, wrong } = split(f.r, got);
    if (f.kind === "misread" && wrong.length) misreads++;
    if (right.length) rights++;
  }
  base[name] = { misreads, rights, ms: ms / frames.length };
  const b = base["page's options"];
  console.log(`${name.padEnd(38)} misread frames still misread ${misreads}/${b.misreads} ` +
    `(stops ${b.misreads - misreads}), frames read right ${rights}/${b.rights} (loses ${b.rights - rights}), ` +
    `${base[name].ms.toFixed(1)} ms a frame (${frames.length} frames)`);
}
fs.rmSync(dir, { recursive: true, force: true });
