// The misread corpus (misreads.json, found by bench/misread_search.mjs) through the hold: real ZXing misreads of
// spoiled labels, each beside a right read of the same label, arranged as a clerk's scans go; and whole recorded
// holds (misread-frames.json, bench/misread_replay.mjs), still and swaying. Every one in ZXing's form and in the
// browser detector's (values and boxes only). Nothing wrong may be typed; the right code at most once.
import assert from "node:assert/strict";
import fs from "node:fs";
import { describe, it } from "node:test";
import { isRight, loadSequences, outcome, replay } from "./misread-replay.mjs";

const corpus = JSON.parse(fs.readFileSync(new URL("./misreads.json", import.meta.url), "utf8"));
const compact = (b) => {
  const xs = Object.values(b.position).map((p) => p.x), ys = Object.values(b.position).map((p) => p.y);
  const x0 = Math.min(...xs), x1 = Math.max(...xs), y0 = Math.min(...ys), y1 = Math.max(...ys);
  return [b.text, (x0 + x1) / 2, (y0 + y1) / 2, x1 - x0, y1 - y0, b.format];
};
// Each misread with the right read beside it: R (right), M (the misread), at the label's place.
const pairs = corpus.filter((m) => m.beside.reads.length).map((m) => {
  const right = compact(m.beside.reads[0]);
  const wrong = m.misread.filter((b) => b.text !== m.beside.reads[0].text && !m.beside.reads.some((r) => r.text === b.text));
  return { name: `${m.recipe.format} ${m.code} (seed ${m.recipe.seed})`, R: right, M: compact(wrong[0] ?? m.misread[0]),
    code: right[0] };
}).filter((p) => p.M[0] !== p.R[0]);
const moved = (r, dx, dy = 0) => [r[0], r[1] + dx, r[2] + dy, ...r.slice(3)];
const frames = (pattern, p) => [...pattern].map((c) => (c === "R" ? [p.R] : c === "M" ? [p.M] : []));

// Patterns: one letter a frame read 66 ms apart, R the right read, M the misread, . nothing read.
const scenarios = [
  { name: "a misread first", pattern: "M" + "R".repeat(40) },
  { name: "a misread after the right code", pattern: "RRRMRRRR" + "R".repeat(10) },
  { name: "two misreads in a row after it", pattern: "RRMMRRMM" + "R".repeat(10) },
  { name: "misreads more often than right reads", pattern: "RR" + "MMRMMM.RMMMRM.MMR".repeat(3) },
  { name: "misread among frames that read nothing", pattern: "RR..M.M..R.MM.R" + "R..".repeat(5) },
];

describe("the corpus's misreads, arranged as scans go", () => {
  assert.ok(pairs.length >= 10, `the corpus has ${pairs.length} misreads beside a right read`);
  for (const form of ["zxing", "native"]) {
    for (const s of scenarios) {
      it(`${s.name} (${form}): the right code once, never the misread`, () => {
        const bad = pairs.map((p) => ({ p, typed: replay(frames(s.pattern, p), { form }) }))
          .filter(({ p, typed }) => outcome(typed, (c) => c === p.code) !== "once");
        assert.deepEqual(bad.map(({ p, typed }) => `${p.name}: ${JSON.stringify(typed)}`), []);
      });
    }
    it(`a label moving while misread now and then (${form})`, () => {
      const pattern = "RRMRRRMMRRMRRRRMRRMMRR";
      for (const p of pairs) {
        const seq = [...pattern].map((c, i) => [moved(c === "R" ? p.R : p.M, 5 * i, 3 * i)]);
        assert.deepEqual(replay(seq, { form }).map(([, c]) => c), [p.code], p.name);
      }
    });
    it(`two labels side by side, each misread now and then (${form}): the middle one once, nothing wrong`, () => {
      for (const [a, b] of pairs.map((p, i) => [p, pairs[(i + 1) % pairs.length]])) {
        // b beside a, clear of it, level with it; a is listed first, as the one nearest the middle.
        const x = a.R[1] + a.R[3] / 2 + 20 + b.R[3] / 2;
        const beside = (r) => moved(r, x - b.R[1], a.R[2] - b.R[2]);
        const seq = [..."RRMRRMMRRRRMR"].map((c, i) => [c === "R" ? a.R : a.M, beside(i % 3 === 1 ? b.M : b.R)]);
        const typed = replay(seq, { form }).map(([, c]) => c);
        assert.ok(typed.every((c) => c === a.code || c === b.code), `${a.name} beside ${b.name}: ${typed}`);
        assert.equal(new Set(typed).size, typed.length, `${a.name} beside ${b.name}: ${typed}`);
      }
    });
    it(`one label replaced by another at the same place (${form}): each once, nothing wrong`, () => {
      for (const [a, b] of pairs.map((p, i) => [p, pairs[(i + 1) % pairs.length]])) {
        if (a.code === b.code) continue;
        const at = (r, p) => moved(r, a.R[1] - p.R[1], a.R[2] - p.R[2]);
        const seq = [...[..."RRMRRMR"].map((c) => [at(c === "R" ? a.R : a.M, a)]),
          ...[..."RRRM" + "R".repeat(60)].map((c) => [at(c === "R" ? b.R : b.M, b)])];
        assert.deepEqual(replay(seq, { form }).map(([, c]) => c), [a.code, b.code], `${a.name}, then ${b.name}`);
      }
    });
  }
});

describe("the corpus's labels held still and swaying, frame by frame as ZXing read them", () => {
  // Each recorded hold (12 frames) four times over when read every 66 ms: about 3 s; read every 400 ms, 4.8 s as it
  // is (a gap of four frames there is 1.6 s: the label gone).
  const seqs = loadSequences();
  const run = (s, opts) => {
    const right = isRight(s);
    const loops = opts.every < 100 ? 4 : 1;
    const frames = Array.from({ length: loops }, () => s.reads).flat();
    const typed = replay(s.reads, { ...opts, loops });
    const firstRight = frames.findIndex((f) => f.some((r) => right(r[0])));
    // A misread typed before the label's own code was read even once: only the pixels can tell it.
    const unrivalled = typed.filter(([, c]) => !right(c)).every(([i]) => firstRight < 0 || i < firstRight);
    return { o: outcome(typed, right), unrivalled, typed, name: `${s.kind} ${s.format} ${s.code} seed ${s.seed} ${s.mode}` };
  };
  for (const form of ["zxing", "native"]) {
    for (const every of [66, 400]) {
      it(`as the page reads them: nothing wrong typed, none twice (${form}, a frame every ${every} ms)`, () => {
        const bad = seqs.map((s) => run(s, { form, every })).filter((r) => r.o === "wrong" || r.o === "twice");
        assert.deepEqual(bad.map((r) => `${r.name}: ${r.o} ${JSON.stringify(r.typed)}`), []);
      });
      // The hold by itself, on every read ZXing gave: values and boxes stop every misread once the label's own code
      // has been read there. A label whose frames gave only its misread, consistently, leaves a rule over values and
      // boxes nothing to tell by; the second look, which sees the pixels, stops those (above).
      it(`the hold alone: nothing wrong once the label was read, none twice (${form}, a frame every ${every} ms)`, () => {
        const bad = seqs.map((s) => run(s, { form, every, extras: false }))
          .filter((r) => r.o === "twice" || (r.o === "wrong" && !r.unrivalled));
        assert.deepEqual(bad.map((r) => `${r.name}: ${r.o} ${JSON.stringify(r.typed)}`), []);
      });
    }
  }
});
