// Labels that ZXing misreads (from the misread corpus), held to the phone's camera still and swaying, through the
// real page, the Worker relay and korvane: the right code is typed once and nothing else. All of the corpus runs as
// a bench (bench/scanner_misreads.mjs); here a few whose frames the reader misreads most often.
import assert from "node:assert/strict";
import fs from "node:fs";
import { after, before, describe, it } from "node:test";
import { startKorvane } from "./harness.mjs";
import { corpus, heldFrames, holdInPage, isLabel, sequences } from "./scanner-misreads.mjs";
import { launchPhone, pairingLink, startWorkerRelay, tempDir, typedCodes } from "./scanner-harness.mjs";

// Corpus labels whose held frames ZXing misreads again and again (misread-frames.json), both halves of the corpus;
// and two whose frames ZXing reads only as another code (`only`: an EAN-8 inside a UPC-A, a digit flipped on three
// scan lines), which only the reader's second look can stop: there, nothing is the right outcome.
const CASES = [{ seed: 2001887, mode: "still" }, { seed: 2000134, mode: "still" }, { seed: 2000123, mode: "sway" },
  { seed: 2001540, mode: "sway" }, { seed: 2000885, mode: "still", only: true }, { seed: 2001627, mode: "still", only: true }];

const dir = tempDir("korvane-misread-frames-");
let relay, korvane, phone;
before(async () => {
  relay = await startWorkerRelay();
  [korvane, phone] = await Promise.all([startKorvane(relay.origin), launchPhone({})]);
});
after(async () => {
  await phone?.close();
  korvane?.stop();
  await relay?.stop();
  fs.rmSync(dir, { recursive: true, force: true });
});

describe("a label the reader misreads now and then, held to the camera", () => {
  const labels = corpus();
  for (const { seed, mode, only } of CASES) {
    const m = labels.find((l) => l.recipe.seed === seed);
    it(`${m.recipe.format} ${m.code} held ${mode}: ${only ? "nothing" : "typed once, nothing"} wrong`, { timeout: 180000 }, async () => {
      const frames = await heldFrames(dir, m.recipe, mode);
      const start = korvane.output().length;
      // A swaying label is read in few frames, and a loaded machine reads those far apart: the hold's time for a
      // code to be gone is lengthened, so that a gap between its reads is never a new scan here (what is proven is
      // that no wrong code is typed; one hold, one scan is proven in scanner.test.mjs).
      const got = await holdInPage(phone, pairingLink(relay.origin, korvane.config().key, "PC"), frames,
        () => typedCodes(korvane.output().slice(start)), { holdGone: 10000 });
      assert.deepEqual(got.faults, []);
      const right = isLabel(m);
      // ZXing misreads these frames (the page's reader may drop those reads before the hold sees them).
      const seq = sequences().find((s) => s.seed === seed && s.mode === mode);
      assert.ok(seq.reads.flat().some((r) => !right(r[0])), "ZXing misreads some of these frames: the case is fair");
      assert.ok(got.typed.every(right), JSON.stringify(got));
      assert.ok(only ? got.typed.length <= 1 : got.typed.length === 1, JSON.stringify(got));
    });
  }
});

// Android's Chrome reads with its own detector, which says nothing of how it read a code. Stood in for here by one that
// reports a fixed read in every frame, the frames being the corpus label's: the page's second look at the pixels
// must drop an EAN-8 found inside a UPC-A, and pass a right read (a UPC-E, spelt as the detector spells it).
describe("the browser's own detector, with the page's second look", () => {
  const labels = corpus();
  const NATIVE = [
    { seed: 2000885, read: { rawValue: "65837405", format: "ean_8", box: { x: 161, y: 190, width: 165, height: 75 } },
      want: [] },
    { seed: 2001887, read: { rawValue: "01226126", format: "upc_e", box: { x: 149, y: 192, width: 196, height: 193 } },
      want: ["01226126"] },
  ];
  for (const { seed, read, want } of NATIVE) {
    const m = labels.find((l) => l.recipe.seed === seed);
    it(`${m.recipe.format} ${m.code} reported as ${read.format} ${read.rawValue}: ${want.length ? "typed once" : "nothing typed"}`,
      { timeout: 180000 }, async () => {
        const frames = (await heldFrames(dir, m.recipe, "still")).slice(0, 30);
        const start = korvane.output().length;
        const got = await holdInPage(phone, pairingLink(relay.origin, korvane.config().key, "PC"), frames,
          () => typedCodes(korvane.output().slice(start)), { holdGone: 10000 }, [read]);
        assert.deepEqual(got.faults, []);
        assert.deepEqual(got.typed, want, JSON.stringify(got));
      });
  }
});
