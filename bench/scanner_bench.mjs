// Scanner page latency with the fake camera, the local Worker relay and the real korvane in dry run:
//   1. from the first camera frame that shows a code to its outcome on the page, over SCANS scans, split into the
//      decode of that frame (ZXing path) and the rest (hold logic, relay, korvane, acknowledgement, page);
//   2. the first scan after opening the page: in a fresh profile (everything fetched, the .wasm compiled), and as the
//      installed app opens it every day (its service worker answering from its cache), each split into its steps.
// THROTTLE=4 slows the phone's CPU that many times (a mid-range phone) through the DevTools protocol.
//
//   (cd tests/browser && KORVANE_BUILD=../../build/release [THROTTLE=4] [PROMPT_MS=1500] [GAP=0.3] node ../../bench/scanner_bench.mjs [SCANS] [OPENINGS])
import { startKorvane } from "../tests/browser/harness.mjs";
import {
  events,
  launchPhone,
  makeVideos,
  pairingLink,
  playFromStart,
  startWorkerRelay,
  switchableCamera,
  tempDir,
  videos,
} from "../tests/browser/scanner-harness.mjs";
import fs from "node:fs";

const scans = Number(process.argv[2] ?? 50);
const openings = Number(process.argv[3] ?? 5);
const throttle = Number(process.env.THROTTLE ?? 1);

// Ten different EAN-13 codes, each after a blank of GAP seconds (0.6; 0.3: items scanned one after the other, the
// next brought 0.3 s after the last left), so every appearance is a new scan, where the last one was.
const codes = Array.from({ length: 10 }, (_, i) => `40063813339${i}`);
const gap = Number(process.env.GAP ?? 0.6);
videos.bench = {
  segments: codes.flatMap((c) => [{ seconds: gap }, { zint: ["-b", "13", "-d", c.slice(0, 12), "--scale=3"], seconds: 0.6 }]),
};

const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
};
const ms = (x) => `${x.toFixed(0)} ms`;

const dir = tempDir("korvane-scanner-bench-");
const camera = switchableCamera(dir);
const [relay, clips] = await Promise.all([startWorkerRelay(), makeVideos(dir, ["bench", "ean13", "empty"])]);
const korvane = await startKorvane(relay.origin);
const link = pairingLink(relay.origin, korvane.config().key, "Bench");
camera.show(clips.empty);
const phone = await launchPhone({ video: camera.file });

try {
  // 1. Steady state.
  const { page, context } = await phone.open(link);
  await playFromStart(page, camera, clips.bench);
  await page.waitForFunction((n) => globalThis.korvaneEvents.filter((e) => e.event === "outcome").length >= n, scans,
    { timeout: scans * 3000 });
  const frames = await events(page, "frame");
  const outcomes = await events(page, "outcome");
  const sent = (await events(page, "scan")).slice(0, scans);
  const rows = [];
  for (const s of sent) {
    // The first frame of the appearance that made the scan: the hold may wait for more than one read of it.
    let i = frames.findLastIndex((f) => f.end <= s.t && f.codes.includes(s.code));
    const sending = frames[i];
    while (i > 0 && frames[i - 1].codes.includes(s.code)) i--;
    const first = frames[i];
    const before = frames.slice(0, i).reverse().find((f) => !f.codes.includes(s.code));
    const outcome = outcomes.find((o) => o.id === s.id);
    if (!first || !outcome || first.shown === undefined) continue;
    // Frames skipped while an earlier one was read may have shown the code first: then it counts from the frame
    // right after the last one read without it, so the figure is never flattered.
    let onset = first.shown;
    if (before && first.frame - before.frame > 1)
      onset = before.shown + (first.shown - before.shown) / (first.frame - before.frame);
    rows.push({ total: outcome.t - onset, decode: sending.end - sending.start, ok: outcome.kind === "ok",
      reads: frames.indexOf(sending) - i + 1, toOutcome: outcome.t - s.t });
  }
  const allDecodes = frames.map((f) => f.end - f.start);
  const withCode = frames.filter((f) => f.codes.length).map((f) => f.end - f.start);
  const total = rows.map((r) => r.total);
  const rest = rows.map((r) => r.total - r.decode);
  console.log(`scans measured: ${rows.length} (all typed: ${rows.every((r) => r.ok)}), frames read: ${frames.length}`);
  console.log(`first frame with the code -> outcome on the page: median ${ms(quantile(total, 0.5))}, p90 ${ms(quantile(total, 0.9))}`);
  console.log(`  decode of the frame that sent it: median ${ms(quantile(rows.map((r) => r.decode), 0.5))}; frames read with the code before it was sent: median ${quantile(rows.map((r) => r.reads), 0.5)}`);
  console.log(`  scan sent -> outcome (relay, korvane, acknowledgement, page): median ${ms(quantile(rows.map((r) => r.toOutcome), 0.5))}`);
  console.log(`  the rest:              median ${ms(quantile(rest, 0.5))}`);
  console.log(`decode per frame (ZXing): median ${ms(quantile(allDecodes, 0.5))} all frames, ${ms(quantile(withCode, 0.5))} frames with a code, p90 ${ms(quantile(allDecodes, 0.9))}`);
  await context.close();

  // 2. The first scan after opening the page, split into its steps from navigation start: the document begun (the
  //    browser has started a renderer and has the HTML), the script running, the camera's stream and its first
  //    picture playing, the reader ready and warmed up by its first (cold) read, the first frame read, the first frame read with the code, the scan sent,
  //    its outcome. First in a fresh profile each time (nothing cached), then as the installed app: one profile whose
  //    service worker was installed by a first visit, opened again and again.
  camera.show(clips.ean13);
  const firstScan = async (tab) => {
    await tab.page.waitForFunction(() => globalThis.korvaneEvents.some((e) => e.event === "outcome"), null, { timeout: 30000 });
    const all = await tab.page.evaluate(() => globalThis.korvaneEvents);
    const at = (name) => all.find((e) => e.event === name)?.t ?? NaN;
    const frames = all.filter((e) => e.event === "frame");
    return { doc: at("doc"), script: at("start"), stream: at("stream"), camera: at("camera"), reader: at("reader"),
      warm: at("warm"), firstFrame: frames[0]?.end ?? NaN, codeRead: frames.find((f) => f.codes.length)?.end ?? NaN, scan: at("scan"),
      outcome: at("outcome") };
  };
  const openTab = async (context) => {
    const page = await context.newPage();
    if (throttle > 1) await (await context.newCDPSession(page)).send("Emulation.setCPUThrottlingRate", { rate: throttle });
    return page;
  };
  const report = (what, runs) => {
    const median = (k) => quantile(runs.map((r) => r[k]), 0.5);
    console.log(`${what}, ${runs.length} openings: navigation start -> outcome median ${ms(median("outcome"))}, ` +
      `max ${ms(Math.max(...runs.map((r) => r.outcome)))}`);
    console.log(`  medians from navigation start: ${Object.keys(runs[0]).map((k) => `${k} ${ms(median(k))}`).join(", ")}`);
  };
  if (throttle > 1) console.log(`CPU throttled ${throttle}x`);
  const fresh = [];
  for (let i = 0; i < openings; i++) {
    const tab = await phone.open(null);
    await tab.page.close();
    const page = await openTab(tab.context);
    await page.goto(link, { waitUntil: "domcontentloaded" });
    fresh.push(await firstScan({ page }));
    await tab.context.close();
  }
  report("first scan after opening the page in a fresh profile", fresh);

  // A real first open asks the clerk for the camera, which the fake camera above is granted without asking: here
  // the page's request is answered `prompt` ms later, as by a clerk tapping Allow, and the time that counts for the
  // clerk runs from that tap.
  const prompt = Number(process.env.PROMPT_MS ?? 1500);
  const asked = [];
  for (let i = 0; i < openings; i++) {
    const tab = await phone.open(null);
    await tab.page.close();
    await tab.context.addInitScript((delay) => {
      const media = navigator.mediaDevices, ask = media.getUserMedia.bind(media);
      media.getUserMedia = (constraints) => new Promise((allowed) => setTimeout(() => {
        globalThis.korvaneAllowedAt ??= performance.now();
        allowed(ask(constraints));
      }, delay));
    }, prompt);
    const page = await openTab(tab.context);
    await page.goto(link, { waitUntil: "domcontentloaded" });
    const run = await firstScan({ page });
    const allow = await page.evaluate(() => globalThis.korvaneAllowedAt);
    asked.push({ allow, ...Object.fromEntries(Object.entries(run).map(([k, t]) => [k, t >= allow ? t - allow : 0])) });
    await tab.context.close();
  }
  const median = (k) => quantile(asked.map((r) => r[k]), 0.5);
  console.log(`first scan after a first-ever open, the camera allowed ${prompt} ms after the page asked, ${openings} openings: ` +
    `Allow -> outcome median ${ms(median("outcome"))}, max ${ms(Math.max(...asked.map((r) => r.outcome)))}`);
  console.log(`  medians from the Allow (0: before it): ${Object.keys(asked[0]).filter((k) => k !== "allow")
    .map((k) => `${k} ${ms(median(k))}`).join(", ")}; Allow at ${ms(median("allow"))} from navigation start`);

  const installed = [];
  const app = await phone.open(link, { timing: { swDelay: 0 } });
  await app.page.waitForFunction(async () => !!navigator.serviceWorker.controller, null, { timeout: 30000, polling: 100 });
  await app.page.close();
  for (let i = 0; i < openings; i++) {
    const page = await openTab(app.context);
    await page.goto(link.replace(/#.*/, ""), { waitUntil: "domcontentloaded" });
    installed.push(await firstScan({ page }));
    await page.close();
  }
  report("first scan after opening the installed app", installed);
  await app.context.close();
} finally {
  await phone.close();
  korvane.stop();
  await relay.stop();
  fs.rmSync(dir, { recursive: true, force: true });
}
