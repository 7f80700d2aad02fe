// ZXing-C++ as WebAssembly, off the page's thread: a decode takes tens of milliseconds (hundreds on a slow phone or
// while the code is still cold), and on the page's thread it would hold back the computer's answer, the camera's start
// and every redraw. Started by reader.js, which may hand it the .wasm compiled; it answers "ready" or "failed", then
// "warm" once its first read is done.
// Messages in: { type: "read", id, width, height, pixels: ArrayBuffer of RGBA, tryInvert }
//   -> out: { type: "read", id, found: [{ text, format, contentType, isValid, isInverted, lineCount, position }] or null when it
//      failed }: the codes that passed the second look (second-look.js).
//   { type: "look", id, width, height, pixels, found: [{ text, format, position }] }: the browser's detector's retail
//      reads of a frame -> { type: "read", id, found: those that pass the second look, or null }.
// relay/scripts/build-page.mjs bundles it with ZXing's module into vendor/reader-worker.js, which the page starts: one
// file to fetch before the worker can begin, in the version the page asked for (its `?v=`, see sw.js).
import { prepareZXingModule, readBarcodes } from "zxing-wasm/reader";
import { secondLook } from "./second-look.js";

let options = null;

async function start({ options: readerOptions, module, wasm }) {
  options = readerOptions;
  const overrides = module
    ? { instantiateWasm: (imports, done) => void WebAssembly.instantiate(module, imports).then(done, fail) }
    : { locateFile: (p, prefix) => (p.endsWith(".wasm") ? wasm : prefix + p) };
  await prepareZXingModule({ overrides, fireImmediately: true });
  self.postMessage({ type: "ready" });
  // The first read runs cold (the browser finishes compiling ZXing's functions as they are first called) and takes
  // several times longer than later ones: one read of a drawn code now does that while the camera starts. A frame
  // that comes meanwhile waits for it, which costs no more than being that cold read itself.
  await readBarcodes(warmupImage(), options).catch(() => {});
  self.postMessage({ type: "warm" });
}

const fail = (err) => self.postMessage({ type: "failed", why: String(err?.message || err) });

self.onmessage = async ({ data }) => {
  if (data.type === "start") {
    // A module that can't be instantiated leaves ZXing waiting for good: the page hears of it through fail().
    await start(data).catch(fail);
    return;
  }
  let found = null;
  try {
    const image = new ImageData(new Uint8ClampedArray(data.pixels), data.width, data.height);
    if (data.type === "look") {
      found = await secondLook(image, data.found, readBarcodes, options, { agree: true });
    } else {
      const all = (await readBarcodes(image, { ...options, tryInvert: data.tryInvert })).filter((b) => b.isValid && b.text);
      found = (await secondLook(image, all, readBarcodes, options)).map((b) => ({ text: b.text, format: b.format,
        contentType: b.contentType, isValid: b.isValid, isInverted: b.isInverted, lineCount: b.lineCount,
        position: corners(b.position) }));
    }
  } catch {}
  self.postMessage({ type: "read", id: data.id, found });
};

const corners = (p) =>
  Object.fromEntries(["topLeft", "topRight", "bottomLeft", "bottomRight"].map((k) => [k, { x: p[k].x, y: p[k].y }]));

// The 95 modules of the EAN-13 4006381333931, three pixels a module, across a camera-sized white view.
const WARMUP_EAN13 = "10100011010100111010111101111010001001011001101010100001010000101000010111010010000101100110101";
function warmupImage() {
  const w = 480, h = 640, img = new ImageData(w, h);
  img.data.fill(255);
  const left = (w - 3 * WARMUP_EAN13.length) >> 1;
  for (let y = 260; y < 380; y++) {
    for (let m = 0; m < WARMUP_EAN13.length; m++) {
      if (WARMUP_EAN13[m] !== "1") continue;
      for (let x = left + 3 * m; x < left + 3 * m + 3; x++) img.data.fill(0, (y * w + x) * 4, (y * w + x) * 4 + 3);
    }
  }
  return img;
}
