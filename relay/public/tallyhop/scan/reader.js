// The barcode reader: the browser's BarcodeDetector where it reads every format, else ZXing-C++ as WebAssembly
// from this page's own folder, in a worker (reader-worker.js).
// makeReader() resolves to read(video, rect) -> { reads, invertTried }.
import { nativeGS1 } from "./gs1.js";
import { samePlace } from "./hold.js";
import { NATIVE_FORMATS } from "./second-look.js";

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
    w, h, linear: !isMatrix(b.format), inverted: !!b.isInverted, gs1: b.contentType === "GS1", lines: b.lineCount ?? 0 };
}

// ZXing's reads of one frame without the 1-D codes that another code at their place outvotes: read there on
// `margin` times as many scan lines. A blurred or creased label read right on a hundred lines gives now and then a
// valid code on two or five of them; both are reported, and the hold would have to refuse both. Extra safety on
// top of the hold (hold.js), which never sends either of two codes read at one place anyway.
export function outvoted(reads, margin = 2.5) {
  return reads.filter((r) => !(r.linear && reads.some((o) => o.code !== r.code && o.lines >= margin * Math.max(1, r.lines) &&
    samePlace(o, r))));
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
        return nativeReader(detector, probe);
      }
    } catch {}
  }
  const { read: reader } = await startWorker(probe);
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
    const found = await reader(ctx.getImageData(0, 0, r.w, r.h), invertTried);
    const reads = outvoted(found.filter((b) => b.isValid && b.text).map((b) => fromZXing(b, r)));
    if (invertTried) invert.saw(reads.some((b) => b.inverted));
    area.saw(reads.length > 0);
    return { reads, invertTried };
  };
}

// The browser's detector, with ZXing's second look (second-look.js) at the retail codes it finds: it misreads them as
// any reader does, and says nothing of how sure it is. ZXing starts at the first such code; should it fail to, the
// detector's reads go on as they are rather than the camera reading nothing.
function nativeReader(detector, probe) {
  let zxing = null;
  const canvas = document.createElement("canvas");
  const ctx = canvas.getContext("2d", { willReadFrequently: true });
  const corners = (b) => {
    const c = b.cornerPoints?.length === 4 ? b.cornerPoints : null;
    const { x, y, width: w, height: h } = b.boundingBox;
    return c ? { topLeft: c[0], topRight: c[1], bottomRight: c[2], bottomLeft: c[3] }
      : { topLeft: { x, y }, topRight: { x: x + w, y }, bottomRight: { x: x + w, y: y + h }, bottomLeft: { x, y: y + h } };
  };
  return async (v) => {
    let found = await detector.detect(v);
    const retail = found.map((b, i) => ({ i, text: b.rawValue, format: NATIVE_FORMATS[b.format], position: corners(b) }))
      .filter((b) => b.format);
    if (retail.length) {
      zxing ??= startWorker(probe).catch(() => null);
      const look = (await zxing)?.look;
      if (look) {
        const w = v.videoWidth, h = v.videoHeight;
        if (canvas.width !== w || canvas.height !== h) Object.assign(canvas, { width: w, height: h });
        ctx.drawImage(v, 0, 0, w, h);
        const passed = new Set((await look(ctx.getImageData(0, 0, w, h), retail).catch(() => retail)).map((b) => b.i));
        found = found.filter((b, i) => !NATIVE_FORMATS[b.format] || passed.has(i));
      }
    }
    return {
      invertTried: true,
      reads: found.map((b) => ({ code: b.rawValue, x: b.boundingBox.x + b.boundingBox.width / 2,
        y: b.boundingBox.y + b.boundingBox.height / 2, w: b.boundingBox.width, h: b.boundingBox.height,
        linear: !isMatrix(b.format), inverted: false, gs1: nativeGS1(b.format, b.rawValue) })),
    };
  };
}

// Starts the worker (reader-worker.js with ZXing, bundled into vendor/) and resolves, once ZXing is compiled there, to
// { read(image, tryInvert) -> ZXing's results, look(image, found) -> those of the detector's reads that pass the
// second look }; a frame it could not read rejects. The image's pixels are handed over, not
// copied: as a bare buffer, since an ImageData is copied whole when posted. The .wasm is fetched and compiled here, as
// the worker's script loads, rather than after it: one wait instead of two in a row.
function startWorker(probe) {
  // Asked for in this page's version (vendor/version.js, imported by scan.js): a newer one installed meanwhile takes
  // effect on the next open (sw.js). Beside the page, wherever this module was bundled to.
  const version = globalThis.korvanePage?.version;
  const pin = (file) => new URL(file + (version ? `?v=${version}` : ""), document.baseURI);
  const wasm = pin("vendor/zxing_reader.wasm");
  const compiling = WebAssembly.compileStreaming?.(fetch(wasm)).catch(() => null) ?? Promise.resolve(null);
  return new Promise((resolve, reject) => {
    const worker = new Worker(pin("vendor/reader-worker.js"), { type: "module" });
    const waiting = new Map();
    let nextId = 0, dead = null;
    const ask = (type, image, more) => new Promise((done, fail) => {
      if (dead) return fail(dead);
      const id = ++nextId;
      waiting.set(id, { done, fail });
      const { width, height, data: { buffer: pixels } } = image;
      worker.postMessage({ type, id, width, height, pixels, ...more }, [pixels]);
    });
    const read = (image, tryInvert) => ask("read", image, { tryInvert });
    const look = (image, found) => ask("look", image, { found });
    const die = (why) => {
      worker.terminate();
      dead = new Error(why);
      for (const w of waiting.values()) w.fail(dead);
      waiting.clear();
      // The next start of the camera starts a new one.
      readerPromise = null;
      reject(dead);
    };
    worker.onmessage = ({ data }) => {
      if (data.type === "read") {
        const w = waiting.get(data.id);
        waiting.delete(data.id);
        if (data.found) w?.done(data.found);
        else w?.fail(new Error("unreadable frame"));
      } else if (data.type === "ready") {
        probe("reader", { t: performance.now() });
        resolve({ read, look });
      } else if (data.type === "warm") {
        probe("warm", { t: performance.now() });
      } else if (data.type === "failed") {
        die(data.why);
      }
    };
    worker.onerror = (ev) => {
      ev.preventDefault?.();
      die(ev.message || "the reader stopped");
    };
    // A compiled module goes to the worker as it is; without one (an older browser) the worker fetches the .wasm.
    compiling.then((module) => worker.postMessage({ type: "start", options: ZXING_OPTIONS, module, wasm: wasm.href }));
  });
}
