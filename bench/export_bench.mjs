// What the spreadsheet export costs the scanner page in chromium: the time to write an .xlsx of SCANS scans (the
// writer runs on the page's thread: the zip is made synchronously, see relay/scripts/build-xlsx.mjs), the file's size,
// and the first Export's load of the writer (vendor/xlsx.js) from the page's own origin. Codes are EAN-13s with a
// GS1 label every tenth scan; the best of three runs.
//
//   (cd tests/browser && node ../../bench/export_bench.mjs [SCANS…])
import { startFakeRelay } from "../tests/browser/fake-relay.mjs";
import { launchPhone } from "../tests/browser/scanner-harness.mjs";

const counts = process.argv.length > 2 ? process.argv.slice(2).map(Number) : [1000, 10000, 50000];

const relay = await startFakeRelay();
const phone = await launchPhone({});
try {
  const tab = await phone.open(`${relay.origin}/tallyhop/scan/`);
  const results = await tab.page.evaluate(async (counts) => {
    const t0 = performance.now();
    const { scansXlsx } = await import("/tallyhop/scan/vendor/xlsx.js");
    const load = performance.now() - t0;
    const rows = [];
    for (const n of counts) {
      const scans = Array.from({ length: n }, (_, i) => ({
        at: Date.now() - (n - i) * 1000,
        pc: "DESKTOP-7K3J9QF",
        code: i % 10 ? `40063813${String(i % 100000).padStart(5, "0")}` : `(01)04012345678901(10)LOT${i}(21)SN${i}`,
        outcome: "Typed",
      }));
      let best = Infinity, size = 0;
      for (let run = 0; run < 3; run++) {
        const start = performance.now();
        const blob = await scansXlsx(["time", "computer", "code", "outcome"], scans);
        best = Math.min(best, performance.now() - start);
        size = blob.size;
      }
      rows.push({ n, ms: best, size });
    }
    return { load, rows };
  }, counts);
  console.log(`writer loaded at the first Export in ${results.load.toFixed(0)} ms (127.0.0.1)`);
  for (const { n, ms, size } of results.rows) {
    console.log(`${String(n).padStart(6)} scans: ${ms.toFixed(0).padStart(5)} ms, ${size} bytes`);
  }
} finally {
  await phone.close();
  await relay.close();
}
