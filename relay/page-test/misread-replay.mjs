// Replays recorded camera frames (misread-frames.json, made by bench/misread_replay.mjs from the misread corpus)
// through the hold: what would be typed, frame by frame.
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { createHold as newHold } from "../public/tallyhop/scan/hold.js";
import { outvoted } from "../public/tallyhop/scan/reader.js";

const here = path.dirname(fileURLToPath(import.meta.url));
export const loadSequences = () => JSON.parse(fs.readFileSync(path.join(here, "misread-frames.json"), "utf8"));

const LINEAR = /EAN|UPC|Code|ITF|Codabar|DataBar/i;

// A recorded read [code, x, y, w, h, format, lines, look] in the hold's form. "zxing": as reader.js makes it from ZXing's
// result (a 1-D code's box is the line it read). "native": as the browser's detector gives it, a value and a box
// around the whole label, nothing more.
export function asRead([code, x, y, w, h, format, lines], form = "zxing") {
  if (form === "native") return { code, x, y, w, h: Math.max(h, w * 0.6), linear: LINEAR.test(format) };
  return { code, x, y, w, h, linear: LINEAR.test(format), lines: lines ?? 0 };
}

// One frame's recorded reads as the hold gets them, after the reader's own safeguards: the second look
// (second-look.js, recorded with each read: 1 passes as ZXing's read, 2 as the browser detector's too, 0 dropped)
// and, for ZXing's reads, reader.js dropping the outvoted ones. `extras: false` keeps every read, to show what the
// hold alone does.
export function frameReads(reads, form = "zxing", extras = true) {
  const looked = extras ? reads.filter((r) => (r[7] ?? 2) >= (form === "native" ? 2 : 1)) : reads;
  const out = looked.map((r) => asRead(r, form));
  return form === "zxing" && extras ? outvoted(out) : out;
}

// Whether a typed code is the label's: its own text, or another spelling of it that ZXing read (a UPC-E as its
// UPC-A in EAN-13 form), listed in the sequence as `same`.
export const isRight = (seq) => (code) => code === seq.code || seq.same.includes(code);

// Frames read `every` ms apart -> the codes typed, with their frame index.
// `createHold` is the rule to replay through (hold.js's by default).
// `loops`: the frames that many times over, as a label held for a few seconds.
export function replay(frames, { form = "zxing", every = 66, timing, extras = true, createHold = newHold, loops = 1 } = {}) {
  const hold = createHold(timing);
  const typed = [];
  Array.from({ length: loops }, () => frames).flat().forEach((reads, i) => {
    const code = hold(frameReads(reads, form, extras), i * every);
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
