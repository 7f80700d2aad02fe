// Replays recorded camera frames (misread-frames.json, made by bench/misread_replay.mjs from the misread corpus)
// through the hold: what would be typed, frame by frame.
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { createHold } from "../public/tallyhop/scan/hold.js";

const here = path.dirname(fileURLToPath(import.meta.url));
export const loadSequences = () => JSON.parse(fs.readFileSync(path.join(here, "misread-frames.json"), "utf8"));

const LINEAR = /EAN|UPC|Code|ITF|Codabar|DataBar/i;

// A recorded read [code, x, y, w, h, format] in the hold's form. "zxing": as reader.js makes it from ZXing's result
// (a 1-D code's box is the line it read). "native": as the browser's detector gives it, a value and a box around the
// whole label, nothing more.
export function asRead([code, x, y, w, h, format], form = "zxing") {
  if (form === "native") h = Math.max(h, w * 0.6);
  return { code, x, y, w, h, linear: LINEAR.test(format) };
}

// Whether a typed code is the label's: its own text, or another spelling of it that ZXing read (a UPC-E as its
// UPC-A in EAN-13 form), listed in the sequence as `same`.
export const isRight = (seq) => (code) => code === seq.code || seq.same.includes(code);

// Frames read `every` ms apart, offset by (dx, dy) px -> the codes typed, with their frame index.
export function replay(frames, { form = "zxing", every = 66, timing, dx = 0, dy = 0 } = {}) {
  const hold = createHold(timing);
  const typed = [];
  frames.forEach((reads, i) => {
    const code = hold(reads.map((r) => asRead(r, form)).map((r) => ({ ...r, x: r.x + dx, y: r.y + dy })), i * every);
    if (code !== null) typed.push([i, code]);
  });
  return typed;
}

// What became of a label: "once" (its code typed once, nothing else), "wrong" (another code typed), "twice", or
// "none"; `right(code)` says whether a code is the label's.
export function outcome(typed, right) {
  if (typed.some(([, c]) => !right(c))) return "wrong";
  return ["none", "once"][typed.length] ?? "twice";
}
