// The scanner page in the engines other than chromium that phones run it in: Firefox ESR (Debian's firefox-esr,
// headless, over WebDriver BiDi) and WebKitGTK, the engine of every iPhone browser (Debian's MiniBrowser over
// WebKitWebDriver, under Xvfb). In each, through the Worker relay on workerd and the real korvane in dry run: the page
// opens from the relay in a secure context, pairs through its link, reads with ZXing in its worker, installs its
// service worker, and a code shown to its camera is typed once and shown as typed; then axe-core on the paired page.
//
// The camera is a stand-in: a canvas stream showing a code drawn by zint. Neither engine's own fake camera shows a
// barcode. Firefox takes it before the page's scripts run (a BiDi preload script); classic WebDriver has no such
// thing, so in WebKitGTK the page first opens WebKit's own mock camera, and the stand-in comes in when the page starts
// its camera again on coming back into view, as on a phone switching apps.
import assert from "node:assert/strict";
import fs from "node:fs";
import { createRequire } from "node:module";
import { after, before, describe, it } from "node:test";
import { eventually, startKorvane } from "./harness.mjs";
import { drawCode, pairingLink, startWorkerRelay, tempDir, typedCodes } from "./scanner-harness.mjs";
import { FIREFOX, launchFirefox, launchWebKit, MINIBROWSER, WEBKIT_DRIVER } from "./webdriver.mjs";

const axeSource = fs.readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

const PC = "Desk";
// A phone in portrait.
const viewport = { width: 390, height: 844, scale: 2 };

// Between them, both colour schemes.
const engines = [
  { name: "Firefox ESR", launch: () => launchFirefox({ colorScheme: "dark" }), scheme: "dark", needs: [FIREFOX],
    package: "firefox-esr",
    code: { zint: ["-b", "13", "-d", "400638133393", "--scale=3"], text: "4006381333931" } },
  // WebKit's mock camera lets the page's first getUserMedia succeed as a phone's would.
  { name: "WebKitGTK", launch: () => launchWebKit({ settings: { "enable-mock-capture-devices": true } }), scheme: "light",
    needs: [WEBKIT_DRIVER, MINIBROWSER, "/usr/bin/Xvfb"], package: "webkit2gtk-driver and xvfb",
    code: { zint: ["-b", "20", "-d", "WEBKIT-128/ok", "--scale=2"], text: "WEBKIT-128/ok" } },
];

let relay, korvane;
const fixtures = tempDir("korvane-engines-");

before(async () => {
  relay = await startWorkerRelay();
  korvane = await startKorvane(relay.origin);
});

after(async () => {
  korvane?.stop();
  await relay?.stop();
  fs.rmSync(fixtures, { recursive: true, force: true });
});

const link = () => pairingLink(relay.origin, korvane.config().key, PC);

// ---- run in the page ----

// Records the page's probe events, and makes getUserMedia give a canvas stream of the picture (a PNG, base64; null:
// none) drawn on white as a person aims at a code: most of the width, in the middle. The canvas is drawn again and
// again, since a canvas stream gives frames only as it is drawn: a canvas drawn once never started WebKitGTK's video.
const standInCamera = String(({ png, width, height }) => {
  globalThis.korvaneEvents ??= [];
  globalThis.korvaneProbe = (event, data) => globalThis.korvaneEvents.push({ event, ...data });
  const picture = png && createImageBitmap(new Blob([Uint8Array.from(atob(png), (c) => c.charCodeAt(0))], { type: "image/png" }));
  navigator.mediaDevices.getUserMedia = async () => {
    const img = await picture;
    const canvas = Object.assign(document.createElement("canvas"), { width, height });
    const ctx = canvas.getContext("2d");
    const k = img && Math.min((width - 40) / img.width, height / 2 / img.height);
    const draw = () => {
      ctx.fillStyle = "#fff";
      ctx.fillRect(0, 0, width, height);
      if (img) ctx.drawImage(img, (width - img.width * k) / 2, (height - img.height * k) / 2, img.width * k, img.height * k);
    };
    draw();
    const stream = canvas.captureStream(15);
    const timer = setInterval(draw, 66);
    const track = stream.getVideoTracks()[0];
    const stop = track.stop.bind(track);
    track.stop = () => {
      clearInterval(timer);
      stop();
    };
    globalThis.korvaneEvents.push({ event: "stand-in camera" });
    return stream;
  };
});

// Hides or shows the page as switching apps on a phone does; the page stops or starts its camera.
const setHidden = String((hidden) => {
  Object.defineProperty(document, "hidden", { configurable: true, get: () => hidden });
  Object.defineProperty(document, "visibilityState", { configurable: true, get: () => (hidden ? "hidden" : "visible") });
  document.dispatchEvent(new Event("visibilitychange"));
});

// What the page and the engine say about themselves once paired and reading.
const pageState = String(async () => {
  const registration = await navigator.serviceWorker?.getRegistration();
  return {
    secure: globalThis.isSecureContext,
    origin: location.origin,
    status: document.getElementById("status").dataset.state,
    heading: document.getElementById("paired").textContent,
    nativeReader: "BarcodeDetector" in globalThis,
    scheme: matchMedia("(prefers-color-scheme: dark)").matches ? "dark" : "light",
    size: [innerWidth, innerHeight, devicePixelRatio],
    fetched: performance.getEntriesByType("resource").map((e) => new URL(e.name).pathname),
    events: (globalThis.korvaneEvents ?? []).map((e) => ({ event: e.event, codes: e.codes, code: e.code })),
    worker: registration?.active ? { state: registration.active.state, scope: new URL(registration.scope).pathname,
      script: new URL(registration.active.scriptURL).pathname } : null,
    history: [...document.querySelectorAll("#history li")].map((li) => ({
      code: li.querySelector(".code").textContent, outcome: li.querySelector(".outcome").textContent })),
  };
});

// axe-core's violations, each as "rule: where (why)", and how many of its rules the page passed.
const axeRun = String(async () => {
  // The rule that a control's name contains what it shows is experimental in axe-core: asked for by name.
  const result = await globalThis.axe.run(document, { rules: { "label-content-name-mismatch": { enabled: true } } });
  return {
    violations: result.violations.map((v) =>
      `${v.id}: ${v.nodes.map((n) => `${n.target.join(" ")} (${n.failureSummary})`).join(", ")}`),
    passed: result.passes.length,
  };
});

for (const engine of engines) {
  const missing = engine.needs.filter((f) => !fs.existsSync(f));
  const skip = missing.length ? `needs ${missing.join(", ")}: install ${engine.package} (scripts/setup)` : false;

  describe(engine.name, { skip }, () => {
    let browser;
    before(async () => {
      browser = await engine.launch();
    });
    after(() => browser?.close());

    // Opens the pairing link in a fresh document with the stand-in camera showing `picture` (a PNG file; none: a
    // blank scene).
    async function openPaired(picture) {
      const camera = { png: picture ? fs.readFileSync(picture).toString("base64") : null, width: 480, height: 640 };
      // From elsewhere first: opening the same link again would only change the page's hash.
      await browser.open("about:blank");
      await browser.open(link(), { viewport, preload: browser.preloads ? standInCamera : undefined, arg: camera });
      if (!browser.preloads) {
        await browser.run(standInCamera, camera);
        await browser.run(setHidden, true);
        await browser.run(setHidden, false);
      }
    }

    it("opens in a secure context, pairs, reads in its worker, installs its service worker, and types a code once",
      { timeout: 120000 }, async () => {
        const picture = await drawCode(fixtures, engine.name.replace(/\W+/g, "-"), engine.code.zint);
        const start = korvane.output().length;
        await openPaired(picture);
        const code = engine.code.text;

        const state = await eventually(async () => {
          const s = await browser.run(pageState);
          assert.deepEqual(s.history, [{ code, outcome: "Typed" }], JSON.stringify(s.events.slice(-5)));
          return s;
        }, 60000);
        assert.equal(state.secure, true);
        assert.equal(state.origin, relay.origin);
        assert.equal(state.status, "ok");
        assert.match(state.heading, new RegExp(PC));
        // ZXing in the page's worker, not a reader the engine has built in.
        assert.equal(state.nativeReader, false);
        for (const file of ["/tallyhop/scan/vendor/reader-worker.js", "/tallyhop/scan/vendor/zxing_reader.wasm"]) {
          assert.ok(state.fetched.includes(file), `${file} not fetched: ${state.fetched.join(" ")}`);
        }
        assert.ok(state.events.some((e) => e.event === "stand-in camera"), "the page never asked for the camera");
        assert.ok(state.events.some((e) => e.event === "frame" && e.codes.includes(code)), "no frame read the code");

        // Held in view for more frames, the code is not sent again.
        const frames = state.events.filter((e) => e.event === "frame").length;
        await eventually(async () => {
          const s = await browser.run(pageState);
          assert.ok(s.events.filter((e) => e.event === "frame").length >= frames + 10, "frames");
        }, 30000);
        assert.deepEqual(typedCodes(korvane.output().slice(start)), [code]);
        assert.deepEqual((await browser.run(pageState)).history, [{ code, outcome: "Typed" }]);

        // The offline copy: installed once the page had its time (5 s after it opened).
        const worker = await eventually(async () => {
          const w = (await browser.run(pageState)).worker;
          assert.equal(w?.state, "activated");
          return w;
        }, 30000);
        assert.deepEqual(worker, { state: "activated", scope: "/tallyhop/scan/", script: "/tallyhop/scan/sw.js" });
      });

    it(`no axe-core violations on the paired page, ${engine.scheme}`, { timeout: 120000 }, async (t) => {
      await openPaired(null);
      const state = await eventually(async () => {
        const s = await browser.run(pageState);
        assert.equal(s.status, "ok");
        return s;
      }, 30000);
      t.diagnostic(`${engine.name} ${browser.version}, a ${state.size[0]}×${state.size[1]} px viewport at ${state.size[2]}×`);
      assert.equal(state.scheme, engine.scheme);
      await browser.evaluate(axeSource);
      const { violations, passed } = await browser.run(axeRun);
      assert.deepEqual(violations, []);
      // It looked at the page, not at an empty document.
      assert.ok(passed > 10, `axe-core passed only ${passed} rules`);
    });
  });
}
