// Real-looking codes, not only drawn ones: camera frames made by zint and ffmpeg (blur, noise, low light, glare, a
// tilted or curved label, a small code far away, a busy package behind it), read by ZXing itself from the whole still
// and by the scanner page through its own camera path (it reads the part of the frame it shows), at 1280×720 (what
// the page asks for) and 1920×1080 (more pixels).
//
//   (cd tests/browser && node ../../bench/scanner_stills.mjs)
import { execFile } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { promisify } from "node:util";
import { startFakeRelay } from "../tests/browser/fake-relay.mjs";
import { events, launchPhone, pairingLink, relayDir, steppedCamera, tempDir } from "../tests/browser/scanner-harness.mjs";

const run = promisify(execFile);
const dir = tempDir("korvane-stills-");

const codes = {
  ean13: { zint: ["-b", "13", "-d", "590123412345", "--scale=4"], text: "5901234123457" },
  code128: { zint: ["-b", "20", "-d", "SHELF-0042-B", "--scale=4"], text: "SHELF-0042-B" },
  qr: { zint: ["-b", "58", "-d", "https://shop.test/p/0042", "--scale=8"], text: "https://shop.test/p/0042" },
};
// The label's width as a share of the frame's, the scene behind it, and what the camera does to the picture.
const glare = "geq=lum='min(255,lum(X,Y)+200*exp(-((X-W*0.52)^2+(Y-H*0.47)^2)/(2*(W*0.05)^2)))':cb=128:cr=128";
const scenes = [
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

async function makeStill(code, scene) {
  const png = path.join(dir, `${code}.png`);
  if (!fs.existsSync(png)) await run("zint", [...codes[code].zint, "-o", png]);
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

// ZXing itself, with the page's options and every pass on, over the whole still.
const zxing = await import(path.join(relayDir, "node_modules/zxing-wasm/dist/es/reader/index.js"));
await zxing.prepareZXingModule({
  overrides: { wasmBinary: fs.readFileSync(path.join(relayDir, "node_modules/zxing-wasm/dist/reader/zxing_reader.wasm")).buffer },
  fireImmediately: true,
});
const { ZXING_OPTIONS } = await import(path.join(relayDir, "public/tallyhop/scan/reader.js"));
const library = async (file) =>
  (await zxing.readBarcodes(new Blob([fs.readFileSync(file)]), { ...ZXING_OPTIONS, tryInvert: true })).map((b) => b.text);
// The part of a frame that the page shows on a 390 px wide phone in portrait (see hold.js's shownRect).
const shown = { 1280: "573:720:353:0", 1920: "859:1080:530:0" };
async function libraryShown(file, w) {
  const crop = file.replace(/\.png$/, "-shown.png");
  await run("ffmpeg", ["-loglevel", "error", "-y", "-i", file, "-vf", `crop=${shown[w]}`, crop]);
  return library(crop);
}

const relay = await startFakeRelay();
const phone = await launchPhone({});
const key = "Bench_Bench_Bench_Benc";
// The page through its camera path: the still as every frame, four frames read.
async function page(file, width) {
  const tab = await phone.open(pairingLink(relay.origin, key, "Bench"), {
    setup: (context) => steppedCamera(context, [file], { size: { width, height: width * 9 / 16 } }),
  });
  await tab.page.waitForFunction(() => globalThis.korvaneEvents.filter((e) => e.event === "frame").length >= 5, null,
    { timeout: 60000 });
  // The first frame read is the camera's blank start.
  const frames = (await events(tab.page, "frame")).slice(1, 5);
  await tab.context.close();
  return { codes: frames.flatMap((f) => f.codes), ms: frames.map((f) => f.end - f.start) };
}

const rows = [];
try {
  for (const scene of scenes) {
    for (const code of Object.keys(codes)) {
      const still = await makeStill(code, scene);
      const want = codes[code].text;
      const row = { scene: scene.name, code };
      for (const w of [1280, 1920]) {
        row[`lib${w}`] = (await library(still[w])).includes(want);
        row[`libShown${w}`] = (await libraryShown(still[w], w)).includes(want);
        const p = await page(still[w], w);
        row[`page${w}`] = p.codes.filter((c) => c === want).length;   // of 4 frames
        row[`wrong${w}`] = p.codes.filter((c) => c !== want).length;
        row[`ms${w}`] = Math.round(p.ms.sort((a, b) => a - b)[1]);
      }
      rows.push(row);
      console.log(JSON.stringify(row));
    }
  }
} finally {
  await phone.close();
  await relay.close();
  fs.rmSync(dir, { recursive: true, force: true });
}
const count = (k) => rows.filter((r) => (typeof r[k] === "number" ? r[k] > 0 : r[k])).length;
console.log(`\n${rows.length} stills. Read by ZXing over the whole still: ${count("lib1280")} at 1280×720, ${count("lib1920")} at 1920×1080.`);
console.log(`Read by ZXing over the part the page shows: ${count("libShown1280")} at 1280×720, ${count("libShown1920")} at 1920×1080.`);
console.log(`Read by the page (at least one of 4 frames): ${count("page1280")} at 1280×720, ${count("page1920")} at 1920×1080.`);
const lost = rows.filter((r) => r.lib1280 && !r.page1280).map((r) => `${r.scene}/${r.code}`);
console.log(`Read by ZXing but not by the page at 1280×720: ${lost.join(", ") || "none"}`);
console.log(`Wrong codes read by the page: ${rows.reduce((n, r) => n + r.wrong1280 + r.wrong1920, 0)}`);
