// A label from the misread corpus (relay/page-test/misreads.json) held to the phone's camera, still or swaying, as
// frames shown one per read (misread-frames.mjs): what the real page, relay and korvane make of it.
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { eventually } from "./harness.mjs";
import { gtin, holdFrames, renderFrames } from "./misread-frames.mjs";
import { events, steppedCamera } from "./scanner-harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
export const corpus = () => JSON.parse(fs.readFileSync(path.join(here, "../../relay/page-test/misreads.json"), "utf8"));
export const sequences = () =>
  JSON.parse(fs.readFileSync(path.join(here, "../../relay/page-test/misread-frames.json"), "utf8"));

// Whether a code read is corpus label m's own (a UPC-E is read as its UPC-A in EAN-13 form).
export const isLabel = (m) => (code) => code === m.code || gtin(code) === gtin(m.code, m.recipe.format);

// The held frames of recipe `r` (24, three times over: about 5 s of reads), after three blank ones.
export async function heldFrames(dir, r, mode) {
  const held = await renderFrames(dir, holdFrames(r, mode, 24));
  return [null, null, null, ...held, ...held, ...held];
}

// Opens the page in a fresh context of `browser` with `frames` as its camera, waits until every frame and 20 blank
// ones after them were read, and returns the codes the page sent and the codes it read in each frame.
// `typed()` says what korvane typed since the call began; it is waited on until it has every code sent.
// `timing` shortens or lengthens the page's durations.
// `detector`: the browser's own BarcodeDetector, as Android's Chrome has it, stood in for by one that finds these
// reads ({ rawValue, format, box: { x, y, width, height } }) in every frame; the page then reads with it, not ZXing.
export async function holdInPage(browser, url, frames, typed, timing, detector = null) {
  const tab = await browser.open(url, {
    timing,
    setup: async (context) => {
      if (detector) await context.addInitScript(standInDetector, detector);
      await steppedCamera(context, [...frames, null], { size: { width: 480, height: 640 }, always: true });
    },
  });
  try {
    await tab.page.waitForFunction((n) => globalThis.korvaneEvents.filter((e) => e.event === "frame").length > n,
      frames.length + 20, { timeout: 120000, polling: 200 });
    const sent = (await events(tab.page, "scan")).map((s) => s.code);
    const read = (await events(tab.page, "frame")).map((f) => f.codes);
    await eventually(() => {
      if (typed().length < sent.length) throw new Error(`korvane typed ${typed()} of ${sent}`);
    }, 20000);
    return { sent, read, typed: typed(), faults: tab.faults };
  } finally {
    await tab.context.close();
  }
}

// Runs in the page before its scripts: a BarcodeDetector that reads every format and finds `reads` in any frame.
function standInDetector(reads) {
  const formats = ["ean_13", "ean_8", "upc_a", "upc_e", "code_128", "code_39", "code_93", "itf", "codabar", "qr_code",
    "data_matrix", "pdf417", "aztec"];
  globalThis.BarcodeDetector = class {
    static async getSupportedFormats() {
      return formats;
    }
    async detect() {
      return reads.map(({ rawValue, format, box: { x, y, width, height } }) => ({ rawValue, format,
        boundingBox: { x, y, width, height },
        cornerPoints: [{ x, y }, { x: x + width, y }, { x: x + width, y: y + height }, { x, y: y + height }] }));
    }
  };
}
