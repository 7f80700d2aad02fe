// Hold and aim: which reads of which frames become scans, frame by frame.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import * as hold from "../public/tallyhop/scan/hold.js";
import { aimed, createHold, shownRect } from "../public/tallyhop/scan/hold.js";
import { invertSchedule } from "../public/tallyhop/scan/reader.js";

// A 1-D code at the middle, a look-alike read from the same label, another label beside it, and a QR code.
const A = { code: "4006381333931", x: 320, y: 240, w: 200, h: 80, linear: true };
const WRONG = { ...A, code: "4006381333948" };
const SIDE = { code: "5901234123457", x: 560, y: 240, w: 160, h: 70, linear: true };
const QR = { code: "https://example.test/x", x: 320, y: 240, w: 120, h: 120, linear: false };
const DARK = { ...QR, code: "LIGHT-ON-DARK", inverted: true };   // ZXing reads these in 2-D codes only

// Feeds frames read `every` ms apart (a slow phone reads few) and returns what was sent, with the frame index.
// A frame is a list of reads, or { reads, invertTried }.
function run(frames, { every = 66, timing } = {}) {
  const hold = createHold(timing);
  const sent = [];
  frames.forEach((f, i) => {
    const { reads, invertTried = true } = Array.isArray(f) ? { reads: f } : f;
    const code = hold(reads, i * every, { invertTried });
    if (code !== null) sent.push([i, code]);
  });
  return sent;
}
const repeat = (n, f) => Array.from({ length: n }, () => f);

describe("one hold, one scan", () => {
  const cases = [
    { name: "a 1-D code held steadily is sent once, on its second read", frames: repeat(60, [A]), sent: [[1, A.code]] },
    { name: "a QR code is sent on its first read", frames: repeat(10, [QR]), sent: [[0, QR.code]] },
    { name: "a code read once is not sent", frames: [[A], ...repeat(40, [])], sent: [] },
    // A slow phone (2.4 s a frame) reads the held code in every frame: never a gap of three read frames.
    { name: "a slow phone reading a frame every 2.4 s sends it once", every: 2400, frames: repeat(15, [A]),
      sent: [[1, A.code]] },
    { name: "a slow phone that misses it in one or two frames still sends it once", every: 2400,
      frames: [[A], [A], [], [A], [], [], [A], [A]], sent: [[1, A.code]] },
    { name: "gone for 1.5 s and three read frames, it is new again", frames: [[A], [A], ...repeat(23, []), [A], [A]],
      sent: [[1, A.code], [26, A.code]] },
    { name: "out of view 1.5 s but in fewer than three read frames, it is not new", every: 1000,
      frames: [[A], [A], [], [], [A], [A]], sent: [[1, A.code]] },
    { name: "three read frames without it but under 1.5 s, it is not new", frames: [[A], [A], [], [], [], [A], [A]],
      sent: [[1, A.code]] },
    { name: "two codes one after the other are both sent", frames: [[A], [A], [], [SIDE], [SIDE]],
      sent: [[1, A.code], [4, SIDE.code]] },
    { name: "two labels in view: the one nearest the middle, the other counts as handled",
      frames: repeat(10, [A, SIDE]), sent: [[1, A.code]] },
  ];
  for (const c of cases) {
    it(c.name, () => assert.deepEqual(run(c.frames, { every: c.every }), c.sent));
  }
});

describe("no wrong code typed", () => {
  // Frames are read 66 ms apart: a look-alike never sent is recent for 1.5 s (and three read frames).
  const cases = [
    { name: "a look-alike read once among right reads is never sent; the code waits until it is not recent",
      frames: [[A], [WRONG], ...repeat(30, [A])], sent: [[24, A.code]] },
    { name: "a look-alike read first does not shut the right code out", frames: [[WRONG], ...repeat(30, [A])],
      sent: [[23, A.code]] },
    { name: "frames alternating between a code and a look-alike send neither",
      frames: Array.from({ length: 40 }, (_, i) => (i % 2 ? [WRONG] : [A])), sent: [] },
    { name: "...until the look-alike has not been read for a while", frames: [[A], [WRONG], [A], [WRONG], ...repeat(30, [A])],
      sent: [[26, A.code]] },
    { name: "a look-alike while the right code is held is not sent", frames: [[A], [A], [WRONG], [A], [WRONG], [A]],
      sent: [[1, A.code]] },
    { name: "...however often it is read there, as long as the right code still is now and then",
      frames: [[A], [A], ...Array.from({ length: 36 }, (_, i) => [[WRONG], [WRONG], [WRONG], [], [WRONG], [A]][i % 6])],
      sent: [[1, A.code]] },
    { name: "...nor when read beside it in the same frames", frames: [[A], [A], ...repeat(20, [A, WRONG])],
      sent: [[1, A.code]] },
    { name: "reads with nothing between them count, wherever they fall", frames: [[A], [], [A]],
      sent: [[2, A.code]] },
    // A swaying hand: read now and then, the label left its place (no lock) but its agreement is kept.
    { name: "a label read once every ten frames is sent on its second read", frames: [[A], ...repeat(9, []), [A]],
      sent: [[10, A.code]] },
    { name: "...and a look-alike read in the gap holds it back until the look-alike is long gone",
      frames: [[A], ...repeat(4, []), [WRONG], ...repeat(4, []), [A], ...repeat(9, []), [A], ...repeat(9, []), [A]],
      sent: [[30, A.code]] },
    { name: "another label elsewhere is no look-alike: each is sent on its second read",
      frames: [[A], [SIDE], [A], [SIDE]], sent: [[2, A.code], [3, SIDE.code]] },
  ];
  for (const c of cases) {
    it(c.name, () => assert.deepEqual(run(c.frames), c.sent));
  }
});

describe("a new label at the same place", () => {
  const B = { ...A, code: "5901234123457", w: 190 };
  const cases = [
    // The first label leaves; 0.3 s later (four read frames of nothing) another is held where it was.
    { name: "brought after the last one left, it is sent on its second read",
      frames: [[A], [A], ...repeat(4, []), [B], [B]], sent: [[1, A.code], [7, B.code]] },
    // Items scanned one after the other on a phone reading fast: the third frame of nothing comes sooner after the
    // last read than a label takes to leave; the next label's first read ends the gap.
    { name: "brought as soon as the last one left (three frames of nothing), it is sent on its second read",
      every: 35, frames: [[A], [A], ...repeat(3, []), ...repeat(8, [B])], sent: [[1, A.code], [6, B.code]] },
    // The first read only once (the camera just starting), then one item every 0.4 s: what was read of one label
    // is no rival of the next, which is read in frames in a row.
    { name: "items one after the other, the first read once: each later one is sent",
      frames: [[A], [], [], [], [B], [B], [B], [], [], [], [WRONG], [WRONG], [WRONG], [], [], [], [A], [A]],
      sent: [[5, B.code], [11, WRONG.code], [17, A.code]] },
    { name: "a look-alike read where a label just left is a new label's read: it needs its agreement like any",
      frames: [[A], [A], ...repeat(4, []), [WRONG], [A], [WRONG], ...repeat(30, [A])], sent: [[1, A.code]] },
    // Swapped without the aim leaving the place: the first code must be gone (1.5 s, three frames) first.
    { name: "swapped for another without leaving, the new one once the old one is gone",
      frames: [[A], [A], ...repeat(30, [B])], sent: [[1, A.code], [24, B.code]] },
    { name: "a 2-D code needs one read, but no recent rival either", frames: [[WRONG], [QR], [QR], ...repeat(30, [QR])],
      sent: [[23, QR.code]] },
  ];
  for (const c of cases) {
    it(c.name, () => assert.deepEqual(run(c.frames, { every: c.every }), c.sent));
  }
});

describe("the same place", () => {
  it("a look-alike read on another line of the same label is at its place; a label beside it is not", () => {
    const { samePlace } = hold;
    // ZXing's box of a 1-D code is the line it read: no height.
    const line = (code, y) => ({ ...A, code, y, h: 0 });
    assert.equal(samePlace(line("a", 230), line("b", 262)), true);
    assert.equal(samePlace(A, SIDE), false);
    assert.deepEqual(run([[line(A.code, 230)], [line(WRONG.code, 262)], [line(A.code, 240)], [line(WRONG.code, 250)]]), []);
  });
});

describe("light-on-dark codes", () => {
  // Only frames that looked for light-on-dark codes can miss one.
  const looked = (reads) => ({ reads, invertTried: true });
  const notLooked = { reads: [], invertTried: false };
  it("a light-on-dark code read every fourth frame on a slow phone is sent once", () => {
    const frames = Array.from({ length: 40 }, (_, i) => (i % 4 === 3 ? looked([DARK]) : notLooked));
    assert.deepEqual(run(frames, { every: 1000 }), [[3, DARK.code]]);
  });
  it("it is gone once frames that looked no longer find it", () => {
    const frames = [looked([DARK]), looked([DARK]), ...repeat(30, looked([])), looked([DARK]), looked([DARK])];
    assert.deepEqual(run(frames), [[0, DARK.code], [32, DARK.code]]);
  });
  it("the schedule looks every fourth frame, and every frame while one is in view", () => {
    const s = invertSchedule(4);
    const looks = [];
    const inView = [false, false, false, false, false, false, false, true, true, true, false, false, false, false];
    for (let i = 0; i < inView.length; i++) {
      const look = s.next();
      looks.push(look);
      if (look) s.saw(inView[i]);
    }
    assert.deepEqual(looks.map(Number).join(""), "00010001111000");
  });
});

describe("aim", () => {
  const video = { videoWidth: 1280, videoHeight: 720, clientWidth: 366, clientHeight: 460 };
  it("reads only the part of a landscape frame that an upright phone shows", () => {
    assert.deepEqual(shownRect(video), { x: 353, y: 0, w: 573, h: 720 });
  });
  it("keeps the codes whose centre is shown, nearest the middle first", () => {
    const r = { x: 354, y: 0, w: 573, h: 720 };
    const found = [{ code: "edge", x: 900, y: 360 }, { code: "out", x: 100, y: 360 }, { code: "mid", x: 640, y: 380 },
      { code: "", x: 640, y: 360 }];
    assert.deepEqual(aimed(found, r).map((b) => b.code), ["mid", "edge"]);
  });
});

describe("formats", () => {
  it("2-D codes are told from 1-D ones in both readers' names", async () => {
    const { isMatrix } = await import("../public/tallyhop/scan/reader.js");
    const matrix = ["QRCode", "MicroQRCode", "RMQRCode", "DataMatrix", "PDF417", "CompactPDF417", "Aztec", "AztecRune",
      "qr_code", "data_matrix", "pdf417", "aztec"];
    const linear = ["EAN13", "EAN8", "UPCA", "UPCE", "Code128", "Code39", "Code93", "ITF", "Codabar", "ean_13", "upc_e",
      "code_128", "itf", "codabar"];
    assert.deepEqual(matrix.filter((f) => !isMatrix(f)), []);
    assert.deepEqual(linear.filter(isMatrix), []);
  });
});

describe("what part of the frame is read", () => {
  it("the shown part, and after a frame that found nothing there, the whole frame once", async () => {
    const { readArea } = await import("../public/tallyhop/scan/reader.js");
    const video = { videoWidth: 1280, videoHeight: 720 };
    const shown = { x: 353, y: 0, w: 573, h: 720 };
    const area = readArea();
    const found = [false, false, false, true, true, false, true];
    const read = found.map((f) => {
      const r = area.next(video, shown);
      area.saw(f);
      return r === shown ? "shown" : "whole";
    });
    assert.deepEqual(read, ["shown", "whole", "shown", "whole", "shown", "shown", "whole"]);
    // A view that shows the whole frame has nothing more to read.
    const all = readArea();
    all.saw(false);
    assert.equal(all.next(video, { x: 0, y: 0, w: 1280, h: 720 }).w, 1280);
  });
});
