// The whole misread corpus (relay/page-test/misreads.json) through the real page, the local Worker relay and korvane
// in dry run: each label held still and swaying as the camera's frames, one shown per read. Prints each label's
// outcome (typed once / wrong / twice / none), the share of labels typed among those whose frames ZXing read right
// (in Node, misread-frames.json), and the totals; --part tuning|held-out keeps to one half (odd seeds are held out).
//
//   (cd tests/browser && KORVANE_BUILD=../../build/release node ../../bench/scanner_misreads.mjs [--part held-out]
//      [--modes still,sway] [--seeds 2001222,2000123] [--limit N])
import fs from "node:fs";
import { startKorvane } from "../tests/browser/harness.mjs";
import { corpus, heldFrames, holdInPage, isLabel, sequences } from "../tests/browser/scanner-misreads.mjs";
import { launchPhone, pairingLink, startWorkerRelay, tempDir, typedCodes } from "../tests/browser/scanner-harness.mjs";

const arg = (name, dflt) => {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? process.argv[i + 1] : dflt;
};
const part = arg("part", "all");
const modes = arg("modes", "still,sway").split(",");
const limit = Number(arg("limit", 1e9));
const seeds = arg("seeds", "")?.split(",").filter(Boolean).map(Number);
const labels = corpus().filter((m) => part === "all" || (m.recipe.seed % 2 ? "held-out" : "tuning") === part)
  .filter((m) => !seeds.length || seeds.includes(m.recipe.seed)).slice(0, limit);
const seqs = sequences();

const dir = tempDir("korvane-misread-bench-");
const relay = await startWorkerRelay();
const [korvane, phone] = await Promise.all([startKorvane(relay.origin), launchPhone({})]);
const link = pairingLink(relay.origin, korvane.config().key, "Bench");
const totals = {};
try {
  for (const m of labels) {
    for (const mode of modes) {
      const frames = await heldFrames(dir, m.recipe, mode);
      const start = korvane.output().length;
      const got = await holdInPage(phone, link, frames, () => typedCodes(korvane.output().slice(start)));
      const right = isLabel(m);
      const outcome = got.typed.some((c) => !right(c)) ? "wrong" : ["none", "once"][got.typed.length] ?? "twice";
      const seq = seqs.find((s) => s.seed === m.recipe.seed && s.mode === mode);
      const zxing = seq ? seq.reads.some((f) => f.some((r) => right(r[0]))) : null;
      const pageRight = got.read.filter((f) => f.some(right)).length, pageWrong = got.read.filter((f) => f.some((c) => !right(c))).length;
      const t = (totals[mode] ??= { labels: 0, zxing: 0, once: 0, wrong: 0, twice: 0, none: 0, typedOfZxing: 0 });
      t.labels++;
      t[outcome]++;
      if (zxing) t.zxing++;
      if (zxing && outcome === "once") t.typedOfZxing++;
      console.log(`${m.recipe.format} ${m.code} seed ${m.recipe.seed} ${mode}: ${outcome} ${JSON.stringify(got.typed)}; ` +
        `the page read it right in ${pageRight} and wrong in ${pageWrong} of ${got.read.length} frames; ZXing in Node: ${zxing}`);
    }
  }
  for (const [mode, t] of Object.entries(totals)) {
    console.log(`${mode}: ${t.labels} labels: typed once ${t.once}, wrong ${t.wrong}, twice ${t.twice}, none ${t.none}; ` +
      `ZXing read ${t.zxing}, of which typed once ${t.typedOfZxing} (${(100 * t.typedOfZxing / Math.max(1, t.zxing)).toFixed(0)}%)`);
  }
} finally {
  await phone.close();
  korvane.stop();
  await relay.stop();
  fs.rmSync(dir, { recursive: true, force: true });
}
