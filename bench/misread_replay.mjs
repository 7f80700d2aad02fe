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
import { gtin, labelText, renderFrames } from "../tests/browser/misread-frames.mjs";
import { random, recipe, split, zxingReader } from "./misread_search.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const pageTest = path.resolve(here, "../relay/page-test");
const arg = (name, dflt) => {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? process.argv[i + 1] : dflt;
};

// The frames of a label held for a while: still, the recipe's own frame first and then new sensor noise (a camera
// always has some); swaying, moved along a slow wobble with blur along the motion.
export function sequence(r, mode, frames) {
  const rnd = random(r.seed ^ 0x5eed);
  const phase = rnd() * 6.28;
  return Array.from({ length: frames }, (_, k) => {
    const f = { ...r, seed: r.seed + k * 7919, noise: k === 0 ? r.noise : Math.max(r.noise ?? 0, 3) };
    if (k === 0 && !r.noise) delete f.noise;
    if (mode === "sway") {
      // About 6 px a frame at most, the picture blurred along the way it moves.
      const a = phase + k * 0.5;
      f.dx = Math.round(24 * Math.sin(a));
      f.dy = Math.round(12 * Math.sin(a * 0.7));
      const speed = Math.abs(Math.round(12 * Math.cos(a)));
      if (speed >= 2) f.motion = Math.max(r.motion ?? 0, speed);
    }
    return f;
  });
}

// A read in the hold's form: [code, x, y, w, h, linear] (ZXing's form; the native form keeps a box, see the tests).
const compact = (b) => {
  const xs = Object.values(b.position).map((p) => p.x), ys = Object.values(b.position).map((p) => p.y);
  const x0 = Math.min(...xs), x1 = Math.max(...xs), y0 = Math.min(...ys), y1 = Math.max(...ys);
  return [b.text, (x0 + x1) / 2, (y0 + y1) / 2, x1 - x0, y1 - y0, b.format, b.lineCount];
};

async function record() {
  const frames = Number(arg("frames", 24));
  const ordinary = Number(arg("ordinary", 120));
  const jobs = Number(arg("jobs", 3));
  const corpus = JSON.parse(fs.readFileSync(path.join(pageTest, "misreads.json"), "utf8"));
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "korvane-replay-"));
  const read = await zxingReader();
  const labels = [...corpus.map((m) => ({ kind: "misread", recipe: m.recipe, code: m.code })),
    ...Array.from({ length: ordinary }, (_, i) => {
      const r = recipe(7000000 + i);
      return { kind: "ordinary", recipe: r, code: labelText(r.format, r.data) };
    })];
  const work = labels.flatMap((l) => ["still", "sway"].map((mode) => ({ l, mode })));
  const out = [];
  let next = 0;
  const worker = async () => {
    while (next < work.length) {
      const { l, mode } = work[next++];
      const jpegs = await renderFrames(dir, sequence(l.recipe, mode, frames));
      const reads = [];
      for (const j of jpegs) reads.push((await read(j)).map(compact));
      const item = gtin(l.code, l.recipe.format);
      const same = [...new Set(reads.flat().filter((b) => b[0] !== l.code && gtin(b[0], b[5]) === item).map((b) => b[0]))];
      out.push({ kind: l.kind, seed: l.recipe.seed, format: l.recipe.format, code: l.code, same, mode, reads });
      if (out.length % 20 === 0) console.log(`${out.length}/${work.length}`);
    }
  };
  await Promise.all(Array.from({ length: jobs }, worker));
  out.sort((a, b) => a.seed - b.seed || a.mode.localeCompare(b.mode));
  fs.writeFileSync(path.join(pageTest, "misread-frames.json"),
    "[\n" + out.map((o) => JSON.stringify(o)).join(",\n") + "\n]\n");
  fs.rmSync(dir, { recursive: true, force: true });
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url) && !process.argv.includes("--score")) {
  await record();
}
export { gtin, split };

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
  const run = (createHold, seq, opts) => {
    const hold = createHold(opts.timing);
    const typed = [];
    seq.reads.forEach((reads, i) => {
      const code = hold(reads.map((r) => ({ code: r[0], x: r[1], y: r[2], w: r[3], h: opts.form === "native" ? Math.max(r[4], r[3] * 0.6) : r[4],
        linear: !/QR|Matrix|PDF|Aztec/i.test(r[5]) })), i * opts.every);
      if (code !== null) typed.push([i, code]);
    });
    return outcome(typed, isRight(seq));
  };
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
    for (const form of ["zxing", "native"]) {
      table(`before (${form} form, a frame every ${every} ms)`, before, { form, every });
      table(`after (${form} form, a frame every ${every} ms)`, holdModule.createHold, { form, every });
    }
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
      return { timing, wrong, once };
    }).sort((a, b) => a.wrong - b.wrong || b.once - a.once);
    for (const r of results.slice(0, 12)) console.log(JSON.stringify(r));
  }
}

if (process.argv.includes("--score")) await score();
