// The phone's scanner page under test: the Worker relay on workerd (wrangler dev), camera videos drawn by zint and
// made by ffmpeg, and Debian's chromium playing them as its camera.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import fs from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { promisify } from "node:util";
import { chromium } from "playwright-core";
import { eventually, tempDir } from "../support/processes.mjs";
import { relayDir } from "../support/relays.mjs";

export { relayDir, startWorkerRelay } from "../support/relays.mjs";

const run = promisify(execFile);

// What a phone in portrait shows; screenshots use the same.
export const phone = { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true };

export { tempDir };

// ---- the Worker relay ----

// A computer client of our own, for what the real korvane never does (holding an acknowledgement back).
export function connectComputer(origin, key) {
  const WebSocket = createRequire(path.join(relayDir, "package.json"))("ws");
  const ws = new WebSocket(origin.replace(/^http/, "ws") + "/tallyhop/api/ws", {
    headers: { Authorization: `Bearer ${key}` },
  });
  const scans = [];
  ws.on("message", (data) => {
    const text = String(data);
    if (text === "pong") return;
    const m = JSON.parse(text);
    if (m.type === "scan") scans.push(m);
  });
  return new Promise((resolve, reject) => {
    ws.once("error", reject);
    ws.once("open", () =>
      resolve({
        scans,
        ack(id, action = "typed") {
          ws.send(JSON.stringify({ type: "ack", id, ok: true, action, error: "" }));
        },
        close: () => ws.terminate(),
      }));
  });
}

// ---- korvane's log ----

// The codes that korvane in dry run typed, in order, from its output.
export function typedCodes(output) {
  return [...output.matchAll(/DRY RUN \S+ "((?:[^"\\]|\\.)*)", then/g)].map((m) =>
    m[1].replace(/\\(.)/g, (_, c) => ({ t: "\t", n: "\n" })[c] ?? c));
}

// ---- camera videos ----

// Portrait, as a phone held upright delivers its picture.
const W = 480, H = 640, FPS = 15;

// Each video is a list of segments: a barcode drawn by zint ({ zint: [...args], seconds }) or a blank scene
// ({ seconds }). Chromium loops the file, so a long blank tail keeps a one-time sequence from coming back.
export const videos = {
  ean13: { code: "4006381333931", segments: [{ zint: ["-b", "13", "-d", "400638133393", "--scale=3"], seconds: 1 }] },
  ean13b: { code: "5901234123457", segments: [{ zint: ["-b", "13", "-d", "590123412345", "--scale=3"], seconds: 1 }] },
  // ZXing reads light-on-dark codes in the 2-D formats only.
  lightOnDark: { code: "LIGHT-ON-DARK-7", segments: [{ zint: ["-b", "58", "-d", "LIGHT-ON-DARK-7", "--scale=6"], negate: true, seconds: 1 }] },
  code128: { code: "KORVANE-128/ok", segments: [{ zint: ["-b", "20", "-d", "KORVANE-128/ok", "--scale=2"], seconds: 1 }] },
  qr: { code: "Grüße aus Köln ✓ 東京", segments: [{ zint: ["-b", "58", "--eci=26", "-d", "Grüße aus Köln ✓ 東京", "--scale=6"], seconds: 1 }] },
  empty: { code: null, segments: [{ seconds: 1 }] },
  // Two items one after the other, the second brought 0.3 s after the first left. A 1-D code needs two reads, and a
  // starved machine was seen reading 1.3 s apart: there the blank may not be read at all, and the second code, read
  // where the first just was, waits until the first is gone (1.5 s and three frames); hence its 5 s.
  two: {
    segments: [{ seconds: 0.5 }, { zint: ["-b", "13", "-d", "400638133393", "--scale=3"], seconds: 3 }, { seconds: 0.3 },
      { zint: ["-b", "20", "-d", "KORVANE-128/ok", "--scale=2"], seconds: 5 }, { seconds: 30 }],
  },
  // The same code twice with a gap well beyond the 1.5 s hold (a starved machine's camera may run late), and with
  // one far shorter than it.
  againLong: {
    segments: [{ seconds: 0.5 }, { zint: ["-b", "13", "-d", "400638133393", "--scale=3"], seconds: 1 }, { seconds: 4 },
      { zint: ["-b", "13", "-d", "400638133393", "--scale=3"], seconds: 1 }, { seconds: 30 }],
  },
  againShort: {
    segments: [{ seconds: 0.5 }, { zint: ["-b", "13", "-d", "400638133393", "--scale=3"], seconds: 1 }, { seconds: 0.3 },
      { zint: ["-b", "13", "-d", "400638133393", "--scale=3"], seconds: 1 }, { seconds: 30 }],
  },
};

// The code fills most of the width, with white around it, as when a person aims at it.
const pad = `scale=${W - 40}:${H / 2}:force_original_aspect_ratio=decrease,pad=${W}:${H}:(ow-iw)/2:(oh-ih)/2:white`;

// A segment with `negate: true` is a light-on-dark label: the whole picture inverted.

// Makes `names` (keys of `videos`) in `dir` as MJPEG files: blank scenes compress to almost nothing, so a long
// tail costs no disk. Returns name -> absolute path.
export async function makeVideos(dir, names = Object.keys(videos)) {
  const made = {};
  await Promise.all(names.map(async (name) => {
    const inputs = [];
    const filters = [];
    for (const [i, seg] of videos[name].segments.entries()) {
      if (seg.zint) {
        const png = path.join(dir, `${name}-${i}.png`);
        await run("zint", [...seg.zint, "-o", png]);
        inputs.push("-loop", "1", "-t", String(seg.seconds), "-i", png);
        filters.push(`[${i}]${pad}${seg.negate ? ",negate" : ""},fps=${FPS},setsar=1[s${i}]`);
      } else {
        inputs.push("-f", "lavfi", "-t", String(seg.seconds), "-i", `color=white:s=${W}x${H}:r=${FPS}`);
        filters.push(`[${i}]fps=${FPS},setsar=1[s${i}]`);
      }
    }
    const n = videos[name].segments.length;
    const graph = `${filters.join(";")};${Array.from({ length: n }, (_, i) => `[s${i}]`).join("")}concat=n=${n}:v=1:a=0,format=yuvj420p`;
    const file = path.join(dir, `${name}.mjpeg`);
    await run("ffmpeg", ["-loglevel", "error", "-y", ...inputs, "-filter_complex", graph, "-c:v", "mjpeg", "-q:v", "2",
      "-f", "mjpeg", file]);
    made[name] = file;
  }));
  return made;
}

// ---- camera stills ----

// Real-looking camera frames of a code, made by zint and ffmpeg: a label on a scene, then what a camera does to it.
// makeStill(dir, code, scene) -> { 1920: png, 1280: png } whole frames of that width.
export const stillCodes = {
  ean13: { zint: ["-b", "13", "-d", "590123412345", "--scale=4"], text: "5901234123457" },
  code128: { zint: ["-b", "20", "-d", "SHELF-0042-B", "--scale=4"], text: "SHELF-0042-B" },
  qr: { zint: ["-b", "58", "-d", "https://shop.test/p/0042", "--scale=8"], text: "https://shop.test/p/0042" },
  // A pharmacy pack's GS1 DataMatrix: GTIN, expiry, then lot and serial, which only the GS (FNC1) between them parts.
  gs1: { zint: ["-b", "71", "--gs1", "-d", "[01]04006381333931[17]270331[10]LOT12[21]SN9", "--scale=8"],
    text: "01040063813339311727033110LOT12\x1d21SN9" },
};
// The label's width as a share of the frame's, the scene behind it, and what the camera does to the picture.
const glare = "geq=lum='min(255,lum(X,Y)+200*exp(-((X-W*0.52)^2+(Y-H*0.47)^2)/(2*(W*0.05)^2)))':cb=128:cr=128";
export const scenes = [
  { name: "clean", width: 0.3 },
  { name: "blur", width: 0.3, filter: "gblur=sigma=3" },
  { name: "noise", width: 0.3, filter: "noise=alls=30:allf=t" },
  { name: "low light", width: 0.3, filter: "eq=brightness=-0.3:contrast=0.45,noise=alls=14:allf=t" },
  { name: "glare", width: 0.3, filter: glare },
  { name: "tilted", width: 0.3, filter: "rotate=14*PI/180:fillcolor=gray" },
  { name: "curved", width: 0.36, filter: "lenscorrection=k1=0.35:k2=0.1" },
  { name: "keystone", width: 0.3, filter: "perspective=x0=40:y0=0:x1=W-40:y1=90:x2=0:y2=H:x3=W:y3=H-90" },
  { name: "busy package", width: 0.3, busy: true, filter: "gblur=sigma=1.2" },
  { name: "small, far", width: 0.12 },
  { name: "small, far, blurred", width: 0.12, filter: "gblur=sigma=1.2,noise=alls=10:allf=t" },
  { name: "tiny", width: 0.08 },
  { name: "wide, close", width: 0.62 },
];

export async function makeStill(dir, code, scene) {
  const png = path.join(dir, `${code}.png`);
  if (!fs.existsSync(png)) await run("zint", [...stillCodes[code].zint, "-o", png]);
  const base = `${code}-${scene.name.replace(/\W+/g, "-")}`;
  const bg = scene.busy ? "testsrc2=s=1920x1080:d=1" : "color=c=0x9a9a8c:s=1920x1080:d=1";
  const label = Math.round(1920 * scene.width);
  const chain = `[1]pad=iw+40:ih+40:20:20:white,scale=${label}:-1[l];[0][l]overlay=(W-w)/2:(H-h)/2,format=yuv420p` +
    (scene.filter ? `,${scene.filter}` : "") + ",format=rgb24";
  const out = {};
  for (const [w, h] of [[1920, 1080], [1280, 720]]) {
    const file = path.join(dir, `${base}-${w}.png`);
    await run("ffmpeg", ["-loglevel", "error", "-y", "-f", "lavfi", "-i", bg, "-i", png, "-filter_complex",
      `${chain},scale=${w}:${h}`, "-frames:v", "1", file]);
    out[w] = file;
  }
  return out;
}

// ZXing itself in Node, with the page's options and every pass on: read(png file) -> the texts it finds.
export async function zxingInNode() {
  const zxing = await import(path.join(relayDir, "node_modules/zxing-wasm/dist/es/reader/index.js"));
  await zxing.prepareZXingModule({
    overrides: { wasmBinary: fs.readFileSync(path.join(relayDir, "node_modules/zxing-wasm/dist/reader/zxing_reader.wasm")).buffer },
    fireImmediately: true,
  });
  const { ZXING_OPTIONS } = await import(path.join(relayDir, "public/tallyhop/scan/reader.js"));
  return async (file) =>
    (await zxing.readBarcodes(new Blob([fs.readFileSync(file)]), { ...ZXING_OPTIONS, tryInvert: true })).map((b) => b.text);
}

// What the page reads from `file` as every camera frame of its width (16:9): the codes of `count` frames read.
export async function pageReads(browser, url, file, width, count = 4) {
  const tab = await browser.open(url, {
    setup: (context) => steppedCamera(context, [file], { size: { width, height: width * 9 / 16 } }),
  });
  try {
    await tab.page.waitForFunction((n) => globalThis.korvaneEvents.filter((e) => e.event === "frame").length > n, count,
      { timeout: 60000 });
    // The first frame read is the camera's blank start.
    const frames = (await events(tab.page, "frame")).slice(1, count + 1);
    return { codes: frames.flatMap((f) => f.codes), ms: frames.map((f) => f.end - f.start), faults: tab.faults };
  } finally {
    await tab.context.close();
  }
}

// ---- the phone ----

const chromiumFlags = ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync"];

// A camera file whose picture can change between pages: chromium opens the file anew for every capture, so one
// browser serves many videos.
export function switchableCamera(dir) {
  const file = path.join(dir, "camera.mjpeg");
  return {
    file,
    show(video) {
      fs.rmSync(file, { force: true });
      fs.symlinkSync(video, file);
    },
  };
}

// Debian's chromium as a phone: `video` is its camera (none: no camera at all); `camera: false` refuses it.
export async function launchPhone({ video, camera = true, args = [], headless = true, env } = {}) {
  const flags = [...chromiumFlags, ...args];
  if (video) flags.push("--use-fake-device-for-media-stream", `--use-file-for-fake-video-capture=${video}`);
  if (video && camera) flags.push("--use-fake-ui-for-media-stream");
  const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless, args: flags, env });
  return {
    browser,
    // A new tab in a fresh profile; `timing` shortens the page's durations, `probe` records its events.
    // `setup(context)` runs before the page opens.
    async open(url, { timing, colorScheme, permissions = [], setup } = {}) {
      const context = await browser.newContext({ ...phone, colorScheme, permissions });
      await setup?.(context);
      // Every page of the context: a test may open the page again in it.
      await context.addInitScript((t) => {
        if (t) globalThis.korvaneTiming = t;
        // "doc": when the document began, after the browser started its renderer and had the page's HTML.
        globalThis.korvaneEvents = [{ event: "doc", t: performance.now() }];
        globalThis.korvaneProbe = (event, data) => globalThis.korvaneEvents.push({ event, ...data });
      }, timing ?? null);
      const page = await context.newPage();
      // A loaded machine can stall a page load well past playwright's 30 s default.
      page.setDefaultNavigationTimeout(60000);
      const faults = [];
      page.on("pageerror", (err) => faults.push(err.message));
      page.on("console", (msg) => /Content Security Policy|Refused to/.test(msg.text()) && faults.push(msg.text()));
      // Not waiting for "load": the tests wait for what they look at.
      if (url) await page.goto(url, { waitUntil: "domcontentloaded" });
      return { context, page, faults };
    },
    close: () => browser.close(),
  };
}

export const pairingLink = (origin, key, pc) =>
  `${origin}/tallyhop/scan/#pair=${key}&pc=${encodeURIComponent(pc).replace(/%20/g, "+")}`;

// The page's history as the user sees it: [{ code, outcome, kind }], newest first.
export function history(page) {
  return page.$$eval("#history li", (lis) => lis.map((li) => ({
    code: li.querySelector(".code").textContent,
    outcome: li.querySelector(".outcome").textContent,
    kind: li.dataset.kind,
  })));
}

export const events = (page, name) =>
  page.evaluate((n) => globalThis.korvaneEvents.filter((e) => e.event === n), name);

// Waits until the camera path has read `count` more frames, whatever they showed.
export async function framesRead(page, count, limitMs = 30000) {
  const start = (await events(page, "frame")).length;
  await eventually(async () => assert.ok((await events(page, "frame")).length >= start + count, "frames"), limitMs);
}

// Hides or shows the page as switching apps on a phone does; the page stops or restarts its camera.
export function setHidden(page, hidden) {
  return page.evaluate((h) => {
    Object.defineProperty(document, "hidden", { configurable: true, get: () => h });
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => (h ? "hidden" : "visible") });
    document.dispatchEvent(new Event("visibilitychange"));
  }, hidden);
}

// Starts `video` from its beginning once the page is reading frames, so a sequence is not missed while the page
// loads its reader.
export async function playFromStart(page, camera, video) {
  await framesRead(page, 1);
  // The camera is stopped before its file changes: chromium may take up the new file where the old one loops, and
  // the first capture would then show the sequence too (seen once on a loaded machine: a code typed twice).
  await setHidden(page, true);
  camera.show(video);
  await setHidden(page, false);
}

// A camera whose next picture is shown only once the page has read the previous one, so a sequence of frames
// reaches the reader as listed however slow the machine is. `frames` are PNG files (null: a blank scene), each drawn
// as the videos above draw a code; the last one stays. Until the page reads its first frame the camera shows a blank
// scene; a picture of a code that the page read nothing from is shown again. Added to `context` before the page opens.
// With `size: { width, height }` each picture is a whole camera frame of that size, drawn as it is.
// With `always: true` every picture is shown once, read or not (frames a camera gives that read as nothing). A frame
// is a PNG or JPEG file, or a Buffer of one.
export async function steppedCamera(context, frames, { size, always = false } = {}) {
  const sources = frames.map((f) => {
    if (!f) return null;
    const bytes = Buffer.isBuffer(f) ? f : fs.readFileSync(f);
    return `data:image/${bytes[0] === 0xff ? "jpeg" : "png"};base64,${bytes.toString("base64")}`;
  });
  await context.addInitScript(({ sources, W, H, whole, always }) => {
    const canvas = document.createElement("canvas");
    Object.assign(canvas, { width: W, height: H });
    const ctx = canvas.getContext("2d");
    const images = sources.map((src) => src && Object.assign(new Image(), { src }));
    let shown = -1, track = null;
    const draw = (img) => {
      ctx.fillStyle = "#fff";
      ctx.fillRect(0, 0, W, H);
      if (img && whole) ctx.drawImage(img, 0, 0, W, H);
      else if (img) {
        const k = Math.min((W - 40) / img.naturalWidth, H / 2 / img.naturalHeight);
        const w = img.naturalWidth * k, h = img.naturalHeight * k;
        ctx.drawImage(img, (W - w) / 2, (H - h) / 2, w, h);
      }
      track.requestFrame();
    };
    navigator.mediaDevices.getUserMedia = async () => {
      await Promise.all(images.filter(Boolean).map((i) => i.decode()));
      const stream = canvas.captureStream(0);
      track = stream.getVideoTracks()[0];
      const warmup = setInterval(() => draw(null), 100);
      const probe = globalThis.korvaneProbe;
      globalThis.korvaneProbe = (event, data) => {
        probe?.(event, data);
        if (event !== "frame") return;
        if (shown === -1) clearInterval(warmup);
        // A canvas that was not drawn again gives no new frame.
        else if (!always && images[Math.min(shown, images.length - 1)] && !data.codes.length) {
          return draw(images[Math.min(shown, images.length - 1)]);
        }
        shown++;
        draw(images[Math.min(shown, images.length - 1)]);
      };
      draw(null);
      return stream;
    };
  }, { sources, W: size?.width ?? W, H: size?.height ?? H, whole: !!size, always });
}

// Draws a code with zint into dir as a PNG: args are zint's.
export async function drawCode(dir, name, args) {
  const file = path.join(dir, `${name}.png`);
  await run("zint", [...args, "-o", file]);
  return file;
}

export async function typeCode(page, code) {
  await page.fill("#code", code);
  await page.press("#code", "Enter");
}
