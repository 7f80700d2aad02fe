// What storing one scan costs the scanner page as its record of every scan since Clear grows, in chromium's own
// localStorage: the record (chunks of rows, one chunk written per scan) against the whole history written on every
// scan, as the page did before the record (its cost grows with the history, so it runs to WHOLE scans only). Each
// scan is added, then given its outcome (two saves), as on the page.
//
//   (cd tests/browser && node ../../bench/scanner_record_bench.mjs [SCANS] [WHOLE])
import { startFakeRelay } from "../tests/browser/fake-relay.mjs";
import { launchPhone } from "../tests/browser/scanner-harness.mjs";

const total = Number(process.argv[2] ?? 10000);
const wholeTotal = Math.min(total, Number(process.argv[3] ?? 2000));

const relay = await startFakeRelay();
const phone = await launchPhone({});
try {
  const tab = await phone.open(`${relay.origin}/tallyhop/scan/`);
  const result = await tab.page.evaluate(async ({ total, wholeTotal }) => {
    const { openRecord } = await import("/tallyhop/scan/record.js");
    const { addScan, savedHistory } = await import("/tallyhop/scan/history.js");
    const storage = {
      get: (n) => localStorage.getItem(n),
      set(n, t) {
        try {
          localStorage.setItem(n, t);
          return true;
        } catch {
          return false;
        }
      },
      remove: (n) => localStorage.removeItem(n),
    };
    const scan = (i) => ({ id: `scan-${i.toString(36).padStart(8, "0")}`, code: `40063813${String(i % 1e5).padStart(5, "0")}`,
      at: Date.now(), done: false, sent: false, kind: "wait", text: "", retry: false, resent: false, gs1: null,
      to: "pairing-1", pc: "DESKTOP-7K3J9QF" });
    // ms per scan (its two saves) over the 200 scans ending at each mark.
    const run = (total, save) => {
      const marks = [200, 1000, 2000, 5000, total].filter((m) => m <= total);
      localStorage.clear();
      const out = {};
      const scans = [];
      let t0 = 0;
      for (let i = 0; i < total; i++) {
        if (marks.includes(i + 200)) t0 = performance.now();
        const s = scan(i);
        addScan(scans, s);
        if (save(scans, s) === false) return { ...out, full: i };
        Object.assign(s, { done: true, sent: true, kind: "ok", text: "Typed" });
        if (save(scans, s) === false) return { ...out, full: i };
        if (marks.includes(i + 1)) out[i + 1] = (performance.now() - t0) / 200;
      }
      return out;
    };
    const record = openRecord(storage);
    const chunked = run(total, (scans) => {
      localStorage.setItem("korvane.history", JSON.stringify(savedHistory(scans)));
      return record.sync([...scans].reverse());
    });
    const used = Object.keys(localStorage).reduce((n, k) => n + k.length + localStorage.getItem(k).length, 0);
    // Before: the whole history, every scan of it, written on every save.
    const all = [];
    const whole = run(wholeTotal, (_, s) => {
      if (all[0] !== s) all.unshift(s);
      return storage.set("korvane.history", JSON.stringify(savedHistory(all)));
    });
    localStorage.clear();
    return { chunked, whole, used };
  }, { total, wholeTotal });
  const fmt = (r) => Object.entries(r).map(([n, ms]) => (n === "full" ? `storage full at ${ms}` : `${n}: ${ms.toFixed(3)} ms`)).join(", ");
  console.log(`record in chunks, ms per scan at record size  ${fmt(result.chunked)}`);
  console.log(`whole history per save, ms per scan at size   ${fmt(result.whole)}`);
  console.log(`localStorage used by ${total} scans: ${(result.used / 1e6).toFixed(2)} M characters`);
  await tab.context.close();
} finally {
  await phone.close();
  await relay.close();
}
