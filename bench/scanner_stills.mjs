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
import { launchPhone, makeStill, pageReads, pairingLink, scenes, stillCodes as codes, tempDir, zxingInNode }
  from "../tests/browser/scanner-harness.mjs";

const run = promisify(execFile);
const dir = tempDir("korvane-stills-");

const library = await zxingInNode();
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
const page = (file, width) => pageReads(phone, pairingLink(relay.origin, key, "Bench"), file, width);

const rows = [];
try {
  for (const scene of scenes) {
    for (const code of Object.keys(codes)) {
      const still = await makeStill(dir, code, scene);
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
