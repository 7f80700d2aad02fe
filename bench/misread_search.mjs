// Searches for camera frames of retail labels that ZXing, with the scanner page's options, reads as another code with
// a valid check digit: random labels (EAN-13, EAN-8, UPC-A, UPC-E) spoiled at random by blur, motion blur, defocus,
// noise, JPEG quality, perspective, curvature, creases, low light and glare (tests/browser/misread-frames.mjs).
// Each misread found is kept as its recipe, with the reads of its frame and of the same label read right beside it
// (another noise seed, or else unspoiled), for the hold's tests and the misread bench.
//
//   node bench/misread_search.mjs [--seed N] [--trials N] [--minutes M] [--jobs 3] [--formats EAN-13,UPC-A]
//                                 [--out file.json]
// Appends to --out (default relay/page-test/misreads.json); a new --seed finds new ones.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { gtin, labelText, renderFrame, renderFrames } from "../tests/browser/misread-frames.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const relayDir = path.resolve(here, "../relay");
const arg = (name, dflt) => {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? process.argv[i + 1] : dflt;
};
const seed0 = Number(arg("seed", Date.now() % 1e9));
const trials = Number(arg("trials", 1e9));
const minutes = Number(arg("minutes", 10));
const jobs = Number(arg("jobs", 3));
const formats = arg("formats", "EAN-13,EAN-8,UPC-A,UPC-E").split(",");
const out = path.resolve(arg("out", path.join(relayDir, "page-test/misreads.json")));

// ZXing in Node with the page's options; read(jpeg) -> [{ text, format, isValid, lineCount, position }].
export async function zxingReader(extra = {}) {
  const zxing = await import(path.join(relayDir, "node_modules/zxing-wasm/dist/es/reader/index.js"));
  await zxing.prepareZXingModule({
    overrides: { wasmBinary: fs.readFileSync(path.join(relayDir, "node_modules/zxing-wasm/dist/reader/zxing_reader.wasm")).buffer },
    fireImmediately: true,
  });
  const { ZXING_OPTIONS } = await import(path.join(relayDir, "public/tallyhop/scan/reader.js"));
  return async (jpeg, more = {}) => (await zxing.readBarcodes(new Blob([jpeg]), { ...ZXING_OPTIONS, tryInvert: false,
    ...extra, ...more })).filter((b) => b.isValid && b.text).map((b) => ({ text: b.text, format: b.format,
    lineCount: b.lineCount, position: corners(b.position) }));
}
const corners = (p) =>
  Object.fromEntries(["topLeft", "topRight", "bottomLeft", "bottomRight"].map((k) => [k, { x: p[k].x, y: p[k].y }]));

// A small seeded generator (mulberry32), so a seed names a whole trial.
export function random(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// The recipe of trial `seed`: a random label, and each way of spoiling it with its own chance and strength.
export function recipe(seed, formats = ["EAN-13", "EAN-8", "UPC-A", "UPC-E"]) {
  const rnd = random(seed);
  const pick = (xs) => xs[Math.floor(rnd() * xs.length)];
  const digits = (n) => Array.from({ length: n }, () => Math.floor(rnd() * 10)).join("");
  const between = (a, b, places = 2) => Number((a + rnd() * (b - a)).toFixed(places));
  const maybe = (p, f) => (rnd() < p ? f() : undefined);
  const format = pick(formats);
  const data = { "EAN-13": () => String(1 + Math.floor(rnd() * 9)) + digits(11), "EAN-8": () => digits(7),
    "UPC-A": () => digits(11), "UPC-E": () => upcE(digits(5) + String(Math.floor(rnd() * 10))) }[format]();
  const r = {
    format, data, seed,
    width: between(0.3, 0.9),
    angle: maybe(0.4, () => between(-8, 8, 1)),
    blur: maybe(0.45, () => between(0.6, 3.5)),
    motion: maybe(0.35, () => 2 + Math.floor(rnd() * 9)),
    defocus: maybe(0.3, () => 1 + Math.floor(rnd() * 4)),
    noise: maybe(0.6, () => Math.floor(between(4, 45, 0))),
    quality: maybe(0.5, () => 4 + Math.floor(rnd() * 28)),
    perspective: maybe(0.3, () => between(0.02, 0.18)),
    curve: maybe(0.3, () => between(-0.45, 0.45)),
    crease: maybe(0.3, () => ({ at: between(-1, 1), shift: Math.floor(between(1, 8, 0)) * (rnd() < 0.5 ? -1 : 1),
      shade: between(0.1, 0.7) })),
    dark: maybe(0.3, () => between(0.1, 0.6)),
    glare: maybe(0.25, () => ({ x: between(0.3, 0.7), y: between(0.4, 0.6), strength: Math.floor(between(80, 240, 0)) })),
  };
  for (const k of Object.keys(r)) if (r[k] === undefined) delete r[k];
  return r;
}

// Six UPC-E digits made valid (the digit that its last one says ends the maker's number is not 0), with number system 0.
function upcE(d) {
  const at = { 3: 2, 4: 3 }[d[5]] ?? (d[5] >= "5" ? 4 : -1);
  if (at >= 0 && d[at] <= (at === 2 ? "2" : "0")) d = d.slice(0, at) + (at === 2 ? "3" : "1") + d.slice(at + 1);
  return "0" + d;
}

// The label's own reads and the others, from one frame's reads.
export function split(r, reads) {
  const right = gtin(labelText(r.format, r.data), r.format);
  const same = (b) => gtin(b.text, b.format) === right;
  return { right: reads.filter(same), wrong: reads.filter((b) => !same(b)) };
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "korvane-misreads-"));
  const read = await zxingReader();
  const found = fs.existsSync(out) ? JSON.parse(fs.readFileSync(out, "utf8")) : [];
  const known = new Set(found.map((m) => m.recipe.seed));
  const tally = { trials: 0, read: 0, right: 0, misread: 0, byFormat: {} };
  const stop = Date.now() + minutes * 60000;
  let next = 0;
  const save = () => fs.writeFileSync(out, JSON.stringify(found, null, 0).replace(/\},\{"recipe"/g, "},\n{\"recipe\"") + "\n");
  const trial = async (r, jpeg) => {
    const seed = r.seed;
    const reads = await read(jpeg);
    if (++tally.trials % 200 === 0) console.log(`${tally.trials} frames: ${JSON.stringify(tally)}`);
    const { right, wrong } = split(r, reads);
    if (reads.length) tally.read++;
    if (right.length) tally.right++;
    if (!wrong.length || known.has(seed)) return;
    tally.misread++;
    tally.byFormat[r.format] = (tally.byFormat[r.format] ?? 0) + 1;
    // The label read right beside the misread: the same recipe with other sensor noise, or failing that unspoiled.
    let beside = null;
    for (let k = 1; k <= 12 && !beside; k++) {
      const other = { ...r, seed: r.seed + k * 7919 };
      const got = split(other, await read(await renderFrame(dir, other)));
      if (got.right.length) beside = { seed: other.seed, reads: got.right };
    }
    if (!beside) {
      const clean = { format: r.format, data: r.data, seed: r.seed, width: r.width, angle: r.angle };
      beside = { clean: true, reads: split(clean, await read(await renderFrame(dir, clean))).right };
    }
    found.push({ recipe: r, code: labelText(r.format, r.data), misread: reads, beside });
    known.add(seed);
    save();
    console.log(`misread ${r.format} ${labelText(r.format, r.data)} -> ${wrong.map((b) => `${b.format} ${b.text}`).join(", ")} (seed ${seed})`);
  };
  const batch = 8;
  const worker = async () => {
    while (next < trials && Date.now() < stop) {
      const rs = Array.from({ length: Math.min(batch, trials - next) }, () => recipe(seed0 + next++, formats));
      const jpegs = await renderFrames(dir, rs).catch((err) => {
        console.error(`seeds ${rs[0].seed}..: ${err.message.split("\n")[0]}`);
        return [];
      });
      for (const [i, jpeg] of jpegs.entries()) await trial(rs[i], jpeg);
    }
  };
  await Promise.all(Array.from({ length: jobs }, worker));
  console.log(`seeds ${seed0}..${seed0 + next - 1}: ${tally.trials} frames, ZXing read something in ${tally.read}, ` +
    `the right code in ${tally.right}, another code in ${tally.misread} (${JSON.stringify(tally.byFormat)}); ` +
    `${found.length} misreads kept in ${path.relative(process.cwd(), out)}`);
  fs.rmSync(dir, { recursive: true, force: true });
}
