// Replays the misread corpus (relay/page-test/misreads.json, from bench/misread_search.mjs) as a camera would see
// each label for a while: held still (the recipe's frame with new sensor noise each frame) and swaying (moved a few
// pixels a frame, with motion blur). Every frame is read by ZXing with the page's options; the per-frame reads are
// kept in relay/page-test/misread-frames.json for the hold's tests, which replay them through the rule with no
// ffmpeg. Ordinary labels (random recipes, not chosen for misreads) are replayed too, for the share read.
//
//   node bench/misread_replay.mjs [--frames 24] [--ordinary 120] [--jobs 3]
// then: node bench/misread_replay.mjs --score  (the outcomes through the hold, and what each ZXing safeguard stops)
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { gtin, holdFrames, labelText, renderFrames } from "../tests/browser/misread-frames.mjs";
import { recipe, zxingReader } from "./misread_search.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const pageTest = path.resolve(here, "../relay/page-test");
const arg = (name, dflt) => {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? process.argv[i + 1] : dflt;
};

// A read as recorded: [code, x, y, w, h, format, lines, look] (ZXing's form; the native form keeps a box, see the
// tests). `look`: 1 where the page's second look (second-look.js) passes it as ZXing's read, 2 where it passes it as
// the browser detector's too, 0 where it drops it.
const compact = (b, look) => {
  const xs = Object.values(b.position).map((p) => p.x), ys = Object.values(b.position).map((p) => p.y);
  const x0 = Math.min(...xs), x1 = Math.max(...xs), y0 = Math.min(...ys), y1 = Math.max(...ys);
  return [b.text, (x0 + x1) / 2, (y0 + y1) / 2, x1 - x0, y1 - y0, b.format, b.lineCount, look];
};

// A JPEG -> ZXing's valid reads with the page's options, each with its second look's verdict.
async function lookedReads(jpeg, dir) {
  const { execFile } = await import("node:child_process");
  const { promisify } = await import("node:util");
  const file = path.join(dir, `look-${process.pid}-${Math.random().toString(36).slice(2)}.jpg`);
  fs.writeFileSync(file, jpeg);
  const { stdout } = await promisify(execFile)("ffmpeg", ["-loglevel", "error", "-threads", "1", "-i", file, "-f",
    "rawvideo", "-pix_fmt", "rgba", "pipe:1"], { encoding: "buffer", maxBuffer: 1 << 24 });
  fs.rmSync(file);
  const img = { width: 480, height: 640, data: new Uint8ClampedArray(stdout.buffer, stdout.byteOffset, stdout.length) };
  const zxing = await import("../relay/node_modules/zxing-wasm/dist/es/reader/index.js");
  const { ZXING_OPTIONS } = await import("../relay/public/tallyhop/scan/reader.js");
  const { secondLook } = await import("../relay/public/tallyhop/scan/second-look.js");
  const found = (await zxing.readBarcodes(img, { ...ZXING_OPTIONS, tryInvert: false })).filter((b) => b.isValid && b.text);
  const asZXing = new Set(await secondLook(img, found, zxing.readBarcodes, ZXING_OPTIONS));
  const asNative = new Set(await secondLook(img, found, zxing.readBarcodes, ZXING_OPTIONS, { agree: true }));
  return found.map((b) => compact(b, asNative.has(b) ? 2 : asZXing.has(b) ? 1 : 0));
}

async function record() {
  const frames = Number(arg("frames", 24));
  const ordinary = Number(arg("ordinary", 120));
  const jobs = Number(arg("jobs", 3));
  const corpus = JSON.parse(fs.readFileSync(path.join(pageTest, "misreads.json"), "utf8"));
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "korvane-replay-"));
  const read = await zxingReader();
  // Ordinary labels: random recipes whose own frame ZXing reads right, for the share read.
  const readable = [];
  for (let seed = 7000000; readable.length < ordinary; seed += 16) {
    const rs = Array.from({ length: 16 }, (_, i) => recipe(seed + i));
    const jpegs = await renderFrames(dir, rs);
    for (const [i, r] of rs.entries()) {
      const item = gtin(labelText(r.format, r.data), r.format);
      if (readable.length < ordinary && (await read(jpegs[i])).some((b) => gtin(b.text, b.format) === item)) readable.push(r);
    }
  }
  const labels = [...corpus.map((m) => ({ kind: "misread", recipe: m.recipe, code: m.code })),
    ...readable.map((r) => ({ kind: "ordinary", recipe: r, code: labelText(r.format, r.data) }))];
  // Kept from an earlier run: only new labels are read.
  const file = path.join(pageTest, "misread-frames.json");
  const out = fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, "utf8")) : [];
  const have = new Set(out.map((o) => `${o.seed} ${o.mode}`));
  const work = labels.flatMap((l) => ["still", "sway"].map((mode) => ({ l, mode })))
    .filter(({ l, mode }) => !have.has(`${l.recipe.seed} ${mode}`));
  const save = () => {
    out.sort((a, b) => a.seed - b.seed || a.mode.localeCompare(b.mode));
    fs.writeFileSync(file, "[\n" + out.map((o) => JSON.stringify(o)).join(",\n") + "\n]\n");
  };
  let next = 0;
  const worker = async () => {
    while (next < work.length) {
      const { l, mode } = work[next++];
      const jpegs = await renderFrames(dir, holdFrames(l.recipe, mode, frames));
      const reads = [];
      for (const j of jpegs) reads.push(await lookedReads(j, dir));
      const item = gtin(l.code, l.recipe.format);
      const same = [...new Set(reads.flat().filter((b) => b[0] !== l.code && gtin(b[0], b[5]) === item).map((b) => b[0]))];
      out.push({ kind: l.kind, seed: l.recipe.seed, format: l.recipe.format, code: l.code, same, mode, reads });
      if (out.length % 10 === 0) {
        console.log(`${out.length} sequences`);
        save();
      }
    }
  };
  await Promise.all(Array.from({ length: jobs }, worker));
  save();
  fs.rmSync(dir, { recursive: true, force: true });
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url) && !process.argv.includes("--score")) {
  await record();
}

// ---- scoring ----

// The hold before this rule, from git, to compare with.
async function oldHold() {
  const { execFileSync } = await import("node:child_process");
  const rev = arg("before", "ea66921");
  const file = path.join(os.tmpdir(), `korvane-hold-${rev}.mjs`);
  fs.writeFileSync(file, execFileSync("git", ["show", `${rev}:relay/public/tallyhop/scan/hold.js`], { cwd: here }));
  return (await import(file)).createHold;
}

async function score() {
  const { replay, outcome, isRight, loadSequences } = await import("../relay/page-test/misread-replay.mjs");
  const holdModule = await import("../relay/public/tallyhop/scan/hold.js");
  const seqs = loadSequences();
  const before = await oldHold();
  // Each recorded hold four times over when read every 66 ms (about 3 s); every 400 ms it is 4.8 s as it is.
  const run = (createHold, seq, opts) =>
    outcome(replay(seq.reads, { loops: opts.every < 100 ? 4 : 1, ...opts, createHold }), isRight(seq));
  if (process.argv.includes("--show")) {
    for (const seq of seqs) {
      const right = isRight(seq);
      const typed = replay(seq.reads, { loops: 4, createHold: holdModule.createHold });
      console.log(`${seq.kind} ${seq.seed} ${seq.format} ${seq.mode}: ${seq.reads.map((f) => (f.length ? f.map((r) => (right(r[0]) ? "R" : "M") + (r[6] ?? "")).join("+") : ".")).join(" ")} -> ${outcome(typed, right)} ${JSON.stringify(typed)}`);
    }
  }
  const zxingRead = (seq) => seq.reads.some((f) => f.some((r) => isRight(seq)(r[0])));
  const part = (seq) => (seq.seed % 2 ? "held-out" : "tuning");
  const table = (name, createHold, opts) => {
    const rows = {};
    for (const seq of seqs) {
      const key = `${seq.kind} ${part(seq)} ${seq.mode}`;
      const o = run(createHold, seq, opts);
      const r = (rows[key] ??= { labels: 0, zxing: 0, once: 0, wrong: 0, twice: 0, none: 0 });
      r.labels++;
      r[o]++;
      if (zxingRead(seq)) r.zxing++;
    }
    console.log(`\n${name}`);
    for (const [k, r] of Object.entries(rows).sort()) {
      console.log(`  ${k.padEnd(26)} labels ${r.labels}, ZXing read ${r.zxing}: typed once ${r.once} ` +
        `(${(100 * r.once / Math.max(1, r.zxing)).toFixed(0)}% of ZXing's), wrong ${r.wrong}, twice ${r.twice}, none ${r.none}`);
    }
    return rows;
  };
  for (const every of [66, 400]) {
    table(`before (ZXing's reads as the page had them, a frame every ${every} ms)`, before, { form: "zxing", every, extras: false });
    table(`after, the hold alone (ZXing's reads, a frame every ${every} ms)`, holdModule.createHold, { form: "zxing", every, extras: false });
    table(`after, with the second look and outvoted reads dropped (ZXing's reads, a frame every ${every} ms)`, holdModule.createHold, { form: "zxing", every });
    table(`before (native form, a frame every ${every} ms)`, before, { form: "native", every, extras: false });
    table(`after, the hold alone (native form, a frame every ${every} ms)`, holdModule.createHold, { form: "native", every, extras: false });
    table(`after, with the second look (native form, a frame every ${every} ms)`, holdModule.createHold, { form: "native", every });
  }
  if (process.argv.includes("--tune")) {
    // The rule's numbers, chosen on the tuning part: no wrong code at all, then the most labels typed once.
    const grid = [];
    for (const confirmReads of [2, 3]) for (const rivalMs of [300, 500, 800]) for (const rivalFrames of [2, 3, 4])
      for (const leftFrames of [3, 4, 5]) for (const leftMs of [150, 250]) grid.push({ confirmReads, rivalMs, rivalFrames, leftFrames, leftMs });
    const results = grid.map((timing) => {
      let wrong = 0, once = 0;
      for (const seq of seqs.filter((s) => part(s) === "tuning")) {
        for (const every of [66, 400]) for (const form of ["zxing", "native"]) {
          const o = run(holdModule.createHold, seq, { form, every, timing });
          if (o === "wrong") wrong++;
          if (o === "once") once++;
        }
      }
      // Two labels one after the other, the second brought 0.3 s after the first left: how many read frames of it
      // before it is sent, reading every 66 ms (four blank frames between) and every 400 ms (one).
      const A = { code: "4006381333931", x: 240, y: 320, w: 200, h: 0, linear: true }, B = { ...A, code: "5901234123457" };
      const second = (every, blanks) => {
        const hold = holdModule.createHold(timing);
        const frames = [[A], [A], [A], ...Array(blanks).fill([]), ...Array(40).fill([B])];
        const i = frames.findIndex((f, k) => hold(f, k * every) === B.code);
        return i < 0 ? Infinity : i - 3 - blanks + 1;
      };
      return { timing, wrong, once, second66: second(66, 4), second400: second(400, 1) };
    }).sort((a, b) => a.wrong - b.wrong || a.second66 - b.second66 || b.once - a.once);
    for (const r of results.slice(0, 12)) console.log(JSON.stringify(r));
  }
}

if (process.argv.includes("--score")) await score();
