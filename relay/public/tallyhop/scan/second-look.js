// A second look at the retail codes ZXing finds in a frame, before the hold (hold.js) sees them. The usual misreads
// of an EAN or UPC have a valid check digit: an EAN-8 or UPC-E found inside a longer code, or a digit flipped on a
// blurred label read on a line or two. Three cheap checks, each on just the code's own part of the frame:
// - read again with another binarizer: another code there is a rival and the first read is dropped;
// - a read on fewer than `minLines` scan lines that the second read doesn't confirm is dropped: a flipped digit
//   agrees with itself on a line or two, rarely on more;
// - an EAN-8 or UPC-E needs its margins clear: a bar right beside its end is a longer code it was found inside.
// Plain code: the reader's worker runs it on the camera's frames, the corpus tools in Node on recorded ones.

// Modules from the first bar to the last, by ZXing's format names.
const MODULES = { EAN13: 95, UPCA: 95, EAN8: 67, UPCE: 51 };
// The formats that fit inside a longer retail code.
const SHORT = new Set(["EAN8", "UPCE"]);
export const isRetail = (format) => format in MODULES;
// The browser's detector's names for them.
export const NATIVE_FORMATS = { ean_13: "EAN13", upc_a: "UPCA", ean_8: "EAN8", upc_e: "UPCE" };

// The item a retail code names, however it was spelled: a UPC-E as its UPC-A, a UPC-A as the EAN-13 with a
// leading 0 (ZXing and the browser's detector spell them differently).
export function item(text, format) {
  if (!/^\d+$/.test(text)) return text;
  if (format === "UPCE" && text.length === 8) {
    const [ns, d1, d2, d3, d4, d5, d6] = text;
    const mid = d6 <= "2" ? `${d1}${d2}${d6}0000${d3}${d4}${d5}` : d6 === "3" ? `${d1}${d2}${d3}00000${d4}${d5}`
      : d6 === "4" ? `${d1}${d2}${d3}${d4}00000${d5}` : `${d1}${d2}${d3}${d4}${d5}0000${d6}`;
    text = ns + mid + text[7];
  }
  return text.replace(/^0+/, "");
}

// The found code's part of the frame, with a margin, as a new image (what the second read reads).
export function crop(img, position) {
  const xs = Object.values(position).map((p) => p.x), ys = Object.values(position).map((p) => p.y);
  const w = Math.max(...xs) - Math.min(...xs), h = Math.max(...ys) - Math.min(...ys);
  const mx = w * 0.15 + 8, my = Math.max(h / 2, w * 0.3) + 8;
  const x0 = Math.max(0, Math.floor(Math.min(...xs) - mx)), x1 = Math.min(img.width, Math.ceil(Math.max(...xs) + mx));
  const y0 = Math.max(0, Math.floor((Math.min(...ys) + Math.max(...ys)) / 2 - h / 2 - my));
  const y1 = Math.min(img.height, Math.ceil((Math.min(...ys) + Math.max(...ys)) / 2 + h / 2 + my));
  const cw = Math.max(0, x1 - x0), ch = Math.max(0, y1 - y0), data = new Uint8ClampedArray(cw * ch * 4);
  for (let y = 0; y < ch; y++) {
    data.set(img.data.subarray(((y0 + y) * img.width + x0) * 4, ((y0 + y) * img.width + x1) * 4), y * cw * 4);
  }
  return { width: cw, height: ch, data };
}

// Whether the margins beside a short retail code are clear of bars, on the middle of the lines it was read on.
// Looks from 1.5 to 5.5 modules past each end: inside a longer code a bar comes within 5 modules (no space there is
// wider than 4), while a blurred edge of the code's own guard bar has faded by 1.5. A margin outside the frame, or a
// code with too little contrast to tell, counts as clear: this check only ever removes.
export function marginsClear(img, position, format, minContrast = 80) {
  const modules = MODULES[format];
  if (!SHORT.has(format)) return true;
  const p = position;
  const a = { x: (p.topLeft.x + p.bottomLeft.x) / 2, y: (p.topLeft.y + p.bottomLeft.y) / 2 };
  const b = { x: (p.topRight.x + p.bottomRight.x) / 2, y: (p.topRight.y + p.bottomRight.y) / 2 };
  const len = Math.hypot(b.x - a.x, b.y - a.y);
  if (len < modules) return true;
  const ux = (b.x - a.x) / len, uy = (b.y - a.y) / len, m = len / modules;
  // Luminance at distance t along the line from a (negative: before it), a little averaged across the line.
  const at = (t) => {
    let sum = 0;
    for (const s of [-1, 0, 1]) {
      const x = Math.round(a.x + ux * t - uy * s), y = Math.round(a.y + uy * t + ux * s);
      if (x < 0 || y < 0 || x >= img.width || y >= img.height) return null;
      const i = (y * img.width + x) * 4;
      sum += 0.299 * img.data[i] + 0.587 * img.data[i + 1] + 0.114 * img.data[i + 2];
    }
    return sum / 3;
  };
  // Bar and space as this end of the code shows them (light falls off across a label in a dim shop), from its
  // nearest 12 modules; too little contrast there, and that margin can't be told.
  const side = (sign) => {
    const vs = [];
    for (let t = 0; t <= 12 * m; t += m / 3) vs.push(at(sign < 0 ? t : len - t));
    const known = vs.filter((v) => v !== null).sort((x, y) => x - y);
    if (known.length < 12) return true;
    const dark = known[Math.floor(known.length * 0.1)], light = known[Math.floor(known.length * 0.9)];
    if (light - dark < minContrast) return true;
    // A bar: dark on two samples in a row (two thirds of a module), not a speck of noise.
    const mid = (dark + light) / 2;
    let run = 0;
    for (let t = 1.5 * m; t <= 5.5 * m; t += m / 3) {
      const v = at(sign < 0 ? -t : len + t);
      if (v === null) return true;
      run = v < mid ? run + 1 : 0;
      if (run >= 2) return false;
    }
    return true;
  };
  return side(-1) && side(1);
}

// ZXing's valid results of one frame -> those that pass the second look. `read(image, options)` is ZXing's
// readBarcodes; `options` the page's. A 2-D code and a 1-D code of another kind pass as they are.
// `minLines`: a read on fewer scan lines needs the second read to confirm it; `agree`: every read needs that (the
// browser's own detector says nothing of how it read a code).
export async function secondLook(img, found, read, options, { minLines = 4, agree = false } = {}) {
  const kept = [];
  for (const b of found) {
    if (!isRetail(b.format)) {
      kept.push(b);
      continue;
    }
    if (!marginsClear(img, b.position, b.format)) continue;
    const again = (await read(crop(img, b.position), { ...options, formats: [b.format], binarizer: "GlobalHistogram",
      tryRotate: true, tryDownscale: false, tryInvert: false, maxNumberOfSymbols: 2 }).catch(() => []))
      .filter((x) => x.isValid && x.text);
    const same = item(b.text, b.format);
    if (again.some((x) => item(x.text, x.format) !== same)) continue;
    if (!again.length && (agree || (b.lineCount ?? 0) < minLines)) continue;
    kept.push(b);
  }
  return kept;
}
