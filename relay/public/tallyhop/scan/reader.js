// The barcode reader: the browser's BarcodeDetector where it reads every format, else ZXing-C++ as WebAssembly
// from this page's own folder. makeReader() resolves to read(video, rect) -> { reads, invertTried }.
import { nativeGS1 } from "./gs1.js";

// Everything the camera path reads, in the names of the browser's detector and of ZXing.
const FORMATS = ["ean_13", "ean_8", "upc_a", "upc_e", "code_128", "code_39", "code_93", "itf", "codabar", "qr_code",
  "data_matrix", "pdf417", "aztec"];
// 2-D codes carry error correction, so one read of them is trusted; see hold.js. The names of the browser's
// detector and of ZXing's results ("QRCode", "MicroQRCode", "DataMatrix", "CompactPDF417", "AztecRune"…).
export const isMatrix = (format) => /qr|matrix|pdf417|aztec|maxi/i.test(String(format));
export const ZXING_OPTIONS = {
  formats: ["EAN-13", "EAN-8", "UPC-A", "UPC-E", "Code128", "Code39", "Code93", "ITF", "Codabar", "QRCode", "DataMatrix",
    "PDF417", "Aztec"],
  tryHarder: true,
  tryRotate: true,
  tryDownscale: true,
  maxNumberOfSymbols: 4,
  textMode: "Plain",
};

// Light-on-dark codes are rare (ZXing reads them in 2-D formats only), and looking for them costs a second pass: every `every`th frame looks, and while
// one is in view every frame does, so it is read as often as any other code.
// -> { next() -> whether this frame looks, saw(foundInverted) after reading it }
export function invertSchedule(every = 4) {
  let n = 0, hot = false;
  return {
    next: () => hot || ++n % every === 0,
    saw(foundInverted) {
      hot = foundInverted;
    },
  };
}

// A code held close to the camera is wider than what the page shows, and cut there it can't be read: after a frame
// whose shown part held nothing, the next reads the whole frame (the aim still takes only codes whose middle is in
// view). A frame that found a code goes back to the shown part, so an ordinary scan is never slowed.
// -> { next(video, shown) -> the rect to read, saw(found) after reading it }
export function readArea() {
  let wholeNext = false;
  let whole = false;
  return {
    next(v, shown) {
      whole = wholeNext && (shown.w < v.videoWidth || shown.h < v.videoHeight);
      return whole ? { x: 0, y: 0, w: v.videoWidth, h: v.videoHeight } : shown;
    },
    saw(found) {
      wholeNext = !found && !whole;
    },
  };
}

// ZXing's result -> a read for hold.js, in video pixels, offset by the rect that was read; `gs1` marks a GS1 code.
export function fromZXing(b, r) {
  const p = b.position;
  const xs = [p.topLeft.x, p.topRight.x, p.bottomLeft.x, p.bottomRight.x];
  const ys = [p.topLeft.y, p.topRight.y, p.bottomLeft.y, p.bottomRight.y];
  const w = Math.max(...xs) - Math.min(...xs), h = Math.max(...ys) - Math.min(...ys);
  return { code: b.text, x: r.x + (Math.max(...xs) + Math.min(...xs)) / 2, y: r.y + (Math.max(...ys) + Math.min(...ys)) / 2,
    w, h, linear: !isMatrix(b.format), inverted: !!b.isInverted, gs1: b.contentType === "GS1" };
}

let readerPromise = null;

// probe(event, data) records timings for tests and the benchmark.
export function makeReader(probe = () => {}) {
  readerPromise ??= load(probe).catch((err) => {
    readerPromise = null;
    throw err;
  });
  return readerPromise;
}

async function load(probe) {
  const Native = globalThis.BarcodeDetector;
  if (Native) {
    try {
      const supported = await Native.getSupportedFormats();
      if (FORMATS.every((f) => supported.includes(f))) {
        const detector = new Native({ formats: FORMATS });
        return async (v) => ({
          invertTried: true,
          reads: (await detector.detect(v)).map((b) => ({ code: b.rawValue,
            x: b.boundingBox.x + b.boundingBox.width / 2, y: b.boundingBox.y + b.boundingBox.height / 2,
            w: b.boundingBox.width, h: b.boundingBox.height, linear: !isMatrix(b.format), inverted: false,
            gs1: nativeGS1(b.format, b.rawValue) })),
        });
      }
    } catch {}
  }
  const zxing = await import("./vendor/zxing-reader.js");
  const wasmBase = new URL("vendor/", import.meta.url).href;
  await zxing.prepareZXingModule({
    overrides: { locateFile: (p, prefix) => (p.endsWith(".wasm") ? wasmBase + p : prefix + p) },
    fireImmediately: true,
  });
  // Browsers compile WebAssembly functions on their first call: reading one drawn EAN-13 does that for the common
  // path while the camera starts, rather than on the first real frame.
  await zxing.readBarcodes(warmupImage(), ZXING_OPTIONS).catch(() => {});
  probe("reader", { t: performance.now() });
  const canvas = document.createElement("canvas");
  const ctx = canvas.getContext("2d", { willReadFrequently: true });
  const invert = invertSchedule();
  const area = readArea();
  return async (v, shown) => {
    // Mostly only the part of the frame that the page shows: codes outside it are not aimed at, and a smaller image
    // reads faster. See readArea for when the whole frame is read.
    const r = area.next(v, shown);
    if (canvas.width !== r.w || canvas.height !== r.h) Object.assign(canvas, { width: r.w, height: r.h });
    ctx.drawImage(v, r.x, r.y, r.w, r.h, 0, 0, r.w, r.h);
    const invertTried = invert.next();
    const found = await zxing.readBarcodes(ctx.getImageData(0, 0, r.w, r.h), { ...ZXING_OPTIONS, tryInvert: invertTried });
    const reads = found.filter((b) => b.isValid && b.text).map((b) => fromZXing(b, r));
    if (invertTried) invert.saw(reads.some((b) => b.inverted));
    area.saw(reads.length > 0);
    return { reads, invertTried };
  };
}

// The 95 modules of the EAN-13 4006381333931, drawn two pixels a module with a quiet zone.
const WARMUP_EAN13 = "10100011010100111010111101111010001001011001101010100001010000101000010111010010000101100110101";
function warmupImage() {
  const w = 240, h = 60, img = new ImageData(w, h);
  img.data.fill(255);
  for (let y = 0; y < h; y++) {
    for (let m = 0; m < WARMUP_EAN13.length; m++) {
      if (WARMUP_EAN13[m] !== "1") continue;
      for (const x of [25 + 2 * m, 26 + 2 * m]) img.data.fill(0, (y * w + x) * 4, (y * w + x) * 4 + 3);
    }
  }
  return img;
}
