// The phone's scanner page in Debian's chromium with a fake camera, against the Worker relay on workerd and the
// real korvane in dry run: what is read, what is sent, what korvane typed, and what the page shows of it.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { artifacts, eventually, limit, startKorvane } from "./harness.mjs";
import {
  connectComputer,
  drawCode,
  steppedCamera,
  switchableCamera,
  events,
  framesRead,
  history,
  launchPhone,
  makeVideos,
  pairingLink,
  playFromStart,
  setHidden,
  startWorkerRelay,
  tempDir,
  typeCode,
  typedCodes,
  videos,
} from "./scanner-harness.mjs";

const PC = "Shelf PC 2";
const NOT_CONNECTED = `${PC} isn't connected`;
const OTHER_KEY = "Zz9_Zz9_Zz9_Zz9_Zz9_Zz"; // a well-formed key no computer holds

let relay;
let korvane;
let clips;
let phone;
const fixtures = tempDir("korvane-scanner-videos-");
const camera = switchableCamera(fixtures);

before(async () => {
  [relay, clips] = await Promise.all([startWorkerRelay(), makeVideos(fixtures)]);
  camera.show(clips.empty);
  [korvane, phone] = await Promise.all([startKorvane(relay.origin), launchPhone({ video: camera.file })]);
  fs.mkdirSync(artifacts, { recursive: true });
});

after(async () => {
  await phone?.close();
  korvane?.stop();
  await relay?.stop();
  fs.rmSync(fixtures, { recursive: true, force: true });
});

const key = () => korvane.config().key;
const link = (k = key(), pc = PC) => pairingLink(relay.origin, k, pc);

// A tab in a fresh profile of the shared phone, its camera showing `video`, closed with the test; uncaught page
// errors and refused content fail the test. `launch` starts a browser of its own instead.
async function openPhone(t, { video = "empty", launch, url = link(), timing, colorScheme, permissions, setup } = {}) {
  let browser = phone;
  if (launch) {
    browser = await launchPhone(launch);
    t.after(() => browser.close());
  } else {
    camera.show(clips[video]);
  }
  const tab = await browser.open(url, { timing, colorScheme, permissions, setup });
  t.after(async () => {
    await tab.context.close();
    assert.deepEqual(tab.faults, []);
  });
  return tab;
}

// What korvane typed from here on.
function typedLog() {
  const start = korvane.output().length;
  return () => typedCodes(korvane.output().slice(start));
}

async function expectConnected(page) {
  await eventually(async () => assert.equal(await page.textContent("#status-text"), "Connected"), 20000);
}

async function settled(page, count, limitMs = 20000) {
  return eventually(async () => {
    const h = await history(page);
    assert.equal(h.length, count, JSON.stringify(h));
    assert.ok(h.every((s) => s.kind !== "wait"), JSON.stringify(h));
    return h;
  }, limitMs);
}

describe("camera: one hold, one scan, typed once", () => {
  const cases = [
    { name: "an EAN-13 held in view", video: "ean13", sent: ["4006381333931"] },
    { name: "a Code 128 held in view", video: "code128", sent: ["KORVANE-128/ok"] },
    { name: "a QR code with UTF-8 text held in view", video: "qr", sent: ["Grüße aus Köln ✓ 東京"] },
    { name: "two codes one after the other", video: "two", sequence: true, sent: ["4006381333931", "KORVANE-128/ok"] },
    { name: "the same code again after it was out of view", video: "againLong", sequence: true, sent: ["4006381333931", "4006381333931"] },
    { name: "the same code after a flicker shorter than the hold", video: "againShort", sequence: true, sent: ["4006381333931"] },
    { name: "an empty scene", video: "empty", sent: [] },
  ];
  // One tab for the table, reloaded for each case with its history cleared: the reader's .wasm stays compiled in
  // the browser's cache, as on a phone that opens the scanner again.
  let tab;
  before(async () => {
    tab = await phone.open(link());
  });
  after(async () => {
    await tab?.context.close();
    assert.deepEqual(tab?.faults, []);
  });
  for (const c of cases) {
    it(`${c.name}: sent ${c.sent.length} time(s)`, limit, async () => {
      const { page } = tab;
      await page.evaluate(() => localStorage.removeItem("korvane.history"));
      camera.show(clips[c.sequence ? "empty" : c.video]);
      const typed = typedLog();
      await page.reload({ waitUntil: "domcontentloaded" });
      await expectConnected(page);
      if (c.sequence) await playFromStart(page, camera, clips[c.video]);
      // Read for long enough that a code held in view passes the hold and the video loops at least once.
      await eventually(async () => assert.equal((await events(page, "scan")).length, c.sent.length,
        JSON.stringify(await events(page, "scan"))), 20000);
      await framesRead(page, 20);
      const h = await settled(page, c.sent.length);
      assert.deepEqual(h.map((s) => s.code).reverse(), c.sent);
      assert.deepEqual(h.map((s) => s.outcome), c.sent.map(() => "Typed"));
      assert.deepEqual(typed(), c.sent);
      assert.equal(await page.textContent("#last-outcome"), c.sent.length ? "Typed" : "");
    });
  }
});

describe("a slow phone and a misread label", () => {
  // A mid-range phone decodes several times slower than this machine: one hold must stay one scan however long
  // a read takes. There a read took longer than the 1.5 s hold; here, slowed 4× and 6×, one takes 0.15–0.4 s, so the
  // hold is shortened below that (the page counts absence in read frames too, and that is what is proven). The
  // three phones hold their codes at once, each in a browser of its own.
  it("a code held for 30 s with the CPU slowed 4× and 6× (and a light-on-dark one at 6×) is typed exactly once",
    { timeout: 240000 }, async (t) => {
      const holds = [{ rate: 4, video: "ean13" }, { rate: 6, video: "ean13b" }, { rate: 6, video: "lightOnDark" }];
      const typed = typedLog();
      const HOLD_MS = 30000;
      const results = await Promise.all(holds.map(async (h) => {
        const browser = await launchPhone({ video: clips[h.video] });
        t.after(() => browser.close());
        const { page, context, faults } = await browser.open(null, { timing: { holdGone: 100 } });
        t.after(() => assert.deepEqual(faults, []));
        const cdp = await context.newCDPSession(page);
        await cdp.send("Emulation.setCPUThrottlingRate", { rate: h.rate });
        await page.goto(link(), { waitUntil: "domcontentloaded" });
        await eventually(async () => assert.equal((await events(page, "scan")).length, 1), 90000);
        const start = (await events(page, "frame")).length;
        await page.waitForTimeout(HOLD_MS);
        const frames = (await events(page, "frame")).slice(start);
        return { ...h, code: videos[h.video].code, scans: (await events(page, "scan")).map((s) => s.code),
          frames: frames.length, withCode: frames.filter((f) => f.codes.length).length };
      }));
      for (const r of results) {
        assert.deepEqual(r.scans, [r.code], `${r.rate}×: ${JSON.stringify(r)}`);
        // It was read again and again while held: the hold, not a stalled reader, kept it to one scan.
        assert.ok(r.withCode >= 5, `${r.rate}× read the code in only ${r.withCode} of ${r.frames} frames`);
      }
      await eventually(() => assert.deepEqual(typed().sort(), results.map((r) => r.code).sort()), 20000);
    });

  it("frames alternating between a code and a look-alike type neither; the code held after them is typed once",
    limit, async (t) => {
      const right = await drawCode(fixtures, "right", ["-b", "13", "-d", "400638133393", "--scale=3"]);
      const alike = await drawCode(fixtures, "alike", ["-b", "13", "-d", "400638133394", "--scale=3"]);
      // The last picture stays: the code is held on after the look-alike was last read.
      const frames = [...Array.from({ length: 20 }, (_, i) => (i % 2 ? alike : right)), right];
      const typed = typedLog();
      const { page } = await openPhone(t, { setup: (context) => steppedCamera(context, frames) });
      await expectConnected(page);
      await eventually(async () => assert.equal((await events(page, "scan")).length, 1), 30000);
      const frameEvents = await events(page, "frame");
      const read = frameEvents.map((f) => f.codes.join());
      // The reader saw both, in turn: the test shows what it means to.
      assert.ok(read.filter((c) => c === "4006381333948").length >= 8, JSON.stringify(read));
      // Not before the look-alike had been out of the reads for a while.
      const lastAlike = frameEvents.findLast((f) => f.codes.includes("4006381333948"));
      assert.ok((await events(page, "scan"))[0].t - lastAlike.end >= 300, "sent only once the look-alike was not recent");
      await framesRead(page, 10);
      assert.deepEqual((await events(page, "scan")).map((s) => s.code), ["4006381333931"]);
      await eventually(() => assert.deepEqual(typed(), ["4006381333931"]));
    });
});

describe("outcomes from the computer and the relay", () => {
  // Dry run answers each mode's action; the page shows it in words.
  const modes = [
    { mode: "type", shown: "Typed" },
    { mode: "type-copy", shown: "Typed and copied" },
    { mode: "paste", shown: "Pasted" },
    { mode: "copy", shown: "Copied" },
  ];
  it("each delivery mode's outcome is shown on the scan and in the history", limit, async (t) => {
    t.after(() => korvane.api("/api/settings", { mode: "type" }));
    const { page } = await openPhone(t, { video: "empty" });
    await expectConnected(page);
    for (const [i, m] of modes.entries()) {
      await korvane.api("/api/settings", { mode: m.mode });
      await typeCode(page, `MODE-${m.mode}`);
      await eventually(async () => assert.equal(await page.textContent("#last-outcome"), m.shown));
      assert.equal((await history(page))[0].outcome, m.shown);
      assert.equal((await history(page)).length, i + 1);
    }
  });

  it("paused korvane says so before any scan, refuses the scan and types nothing", limit, async (t) => {
    await korvane.api("/api/settings", { paused: true });
    t.after(() => korvane.api("/api/settings", { paused: false }));
    const typed = typedLog();
    const { page } = await openPhone(t, { video: "ean13" });
    await eventually(async () => assert.equal(await page.textContent("#status-text"), `Paused on ${PC}`), 20000);
    await eventually(async () => assert.equal(await page.textContent("#last-outcome"), "Not typed: Paused on the computer"), 20000);
    const [scan] = await history(page);
    assert.deepEqual(scan, { code: "4006381333931", outcome: "Not typed: Paused on the computer", kind: "bad" });
    assert.deepEqual(typed(), []);
  });

  it("without korvane the status and the scan say the computer isn't connected", limit, async (t) => {
    const { page } = await openPhone(t, { url: link(OTHER_KEY), video: "ean13" });
    await eventually(async () => assert.equal(await page.textContent("#status-text"), NOT_CONNECTED), 20000);
    await eventually(async () => assert.equal(await page.textContent("#last-outcome"), `Not sent: ${NOT_CONNECTED}`), 20000);
    assert.equal((await history(page))[0].kind, "bad");
  });

  it("a code too long for the computer is refused by the relay", limit, async (t) => {
    const typed = typedLog();
    const { page } = await openPhone(t);
    await expectConnected(page);
    await typeCode(page, "9".repeat(70000));
    await eventually(async () => assert.equal(await page.textContent("#last-outcome"), "Not sent: too long to send"));
    assert.deepEqual(typed(), []);
  });

  it("the computer's status follows korvane live", limit, async (t) => {
    const other = await startKorvane(relay.origin);
    t.after(() => other.stop());
    const { page } = await openPhone(t, { url: link(other.config().key) });
    await expectConnected(page);
    other.stop();
    await eventually(async () => assert.equal(await page.textContent("#status-text"), NOT_CONNECTED), 20000);
    assert.equal(await page.getAttribute("#status", "data-state"), "offline");
  });

  it("a scan waiting for its acknowledgement is never shown as failed, and a late one still counts", limit, async (t) => {
    const waitKey = "Wait_Wait_Wait_Wait_Wa";
    const computer = await connectComputer(relay.origin, waitKey);
    t.after(() => computer.close());
    const { page } = await openPhone(t, { url: link(waitKey), timing: { ackWait: 5000, tick: 100 } });
    await expectConnected(page);
    await typeCode(page, "SLOW-1");
    await eventually(() => assert.equal(computer.scans.length, 1));
    assert.deepEqual(await history(page), [{ code: "SLOW-1", outcome: "Sending…", kind: "wait" }]);
    // Asked past its answer wait: a computer that can't be asked can't say.
    await eventually(async () => assert.deepEqual(await history(page),
      [{ code: "SLOW-1", outcome: `Outcome unknown: check ${PC}`, kind: "unknown" }]));
    computer.ack(computer.scans[0].id);
    await eventually(async () =>
      assert.deepEqual(await history(page), [{ code: "SLOW-1", outcome: "Typed", kind: "ok" }]));
  });
});

describe("a quantity", () => {
  it("is typed that many times, in order, each acknowledged; a code typed meanwhile comes after it", limit, async (t) => {
    const { page } = await openPhone(t);
    await expectConnected(page);
    const typed = typedLog();
    await page.fill("#quantity", "6");
    await typeCode(page, "4006381333931");
    await typeCode(page, "AFTER-1");
    const h = await settled(page, 7);
    assert.deepEqual(typed(), [...Array(6).fill("4006381333931"), "AFTER-1"]);
    assert.deepEqual(h.map((s) => s.outcome), ["Typed", ...[6, 5, 4, 3, 2, 1].map((n) => `Typed · ${n}/6`)]);
  });
});

describe("pairing", () => {
  it("takes the key out of the address, keeps the pairing and survives a reload", limit, async (t) => {
    const { page } = await openPhone(t);
    await expectConnected(page);
    assert.equal(page.url(), `${relay.origin}/tallyhop/scan/`);
    assert.equal(await page.textContent("#paired"), `Paired with ${PC}`);
    assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem("korvane.pairing"))), { key: key(), pc: PC });
    await page.goto(`${relay.origin}/tallyhop/scan/`);
    await expectConnected(page);
    assert.equal(await page.textContent("#paired"), `Paired with ${PC}`);
  });

  it("a new pairing link adds a computer; a tap goes back to the first, and each scan is typed by the chosen one",
    limit, async (t) => {
      const { page } = await openPhone(t);
      await expectConnected(page);
      await page.goto(link(OTHER_KEY, "Back office"));
      await eventually(async () => assert.equal(await page.textContent("#status-text"), "Back office isn't connected"));
      assert.equal(await page.textContent("#paired"), "Scans go to Back office");
      // An earlier version of the page reads the chosen pairing from here.
      assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem("korvane.pairing")).key), OTHER_KEY);
      const typed = typedLog();
      await page.click(`#computers button:has-text("${PC}")`);
      await expectConnected(page);
      await typeCode(page, "FIRST-PC-1");
      await settled(page, 1);
      assert.deepEqual(typed(), ["FIRST-PC-1"]);
      assert.equal(await page.textContent("#history .pc"), PC);
    });

  const unpaired = [
    { name: "no pairing", url: () => `${relay.origin}/tallyhop/scan/`, title: "Not paired yet" },
    { name: "a damaged link", url: () => `${relay.origin}/tallyhop/scan/#pair=short&pc=X`, title: "This pairing link is incomplete" },
    // The relay refuses such a key; a phone that took it would reconnect for ever.
    { name: "a key longer than the relay takes", url: () => `${relay.origin}/tallyhop/scan/#pair=${"k".repeat(129)}&pc=X`,
      title: "This pairing link is incomplete" },
  ];
  for (const c of unpaired) {
    it(`${c.name}: explains how to pair and starts no camera`, limit, async (t) => {
      const { page } = await openPhone(t, { url: c.url(), video: "ean13" });
      await page.locator("#unpaired").waitFor();
      assert.equal(await page.textContent("#unpaired-title"), c.title);
      assert.equal(await page.isVisible("#scanner"), false);
      assert.equal(await page.isVisible("#type-form"), false);
      assert.equal(page.url(), `${relay.origin}/tallyhop/scan/`);
      assert.equal(await page.evaluate(() => document.getElementById("video").srcObject), null);
    });
  }
});

describe("camera trouble", () => {
  const cases = [
    { name: "refused", launch: () => ({ video: clips.ean13, camera: false }),
      text: "The camera is blocked for this page. Allow it in the browser's settings, then tap Try again. You can still type codes below." },
    { name: "missing", launch: () => ({}), text: "No camera was found. You can still type codes below." },
  ];
  for (const c of cases) {
    it(`a camera ${c.name} is explained and the text box still works`, limit, async (t) => {
      const { page } = await openPhone(t, { launch: c.launch() });
      await eventually(async () => assert.equal(await page.textContent("#camera-text"), c.text), 20000);
      assert.equal(await page.isVisible("#camera-retry"), true);
      await typeCode(page, `BY-HAND-${c.name}`);
      await eventually(async () => assert.equal(await page.textContent("#last-outcome"), "Typed"));
    });
  }

  it("a page that is not secure says why there is no camera", limit, async (t) => {
    const { page } = await openPhone(t, { url: link().replace("127.0.0.1", "shop.test"),
      launch: { video: clips.ean13, args: ["--host-resolver-rules=MAP shop.test 127.0.0.1"] } });
    await eventually(async () => assert.match(await page.textContent("#camera-text"), /^The camera needs a secure page/));
  });

  it("the camera stops while the page is hidden and comes back when it is shown", limit, async (t) => {
    const { page } = await openPhone(t, { video: "empty" });
    const live = () => page.evaluate(() =>
      document.getElementById("video").srcObject?.getVideoTracks().some((tr) => tr.readyState === "live") ?? false);
    await eventually(async () => assert.equal(await live(), true), 20000);
    const track = await page.evaluateHandle(() => document.getElementById("video").srcObject.getVideoTracks()[0]);
    await setHidden(page, true);
    assert.equal(await track.evaluate((tr) => tr.readyState), "ended");
    assert.equal(await live(), false);
    await setHidden(page, false);
    await eventually(async () => assert.equal(await live(), true), 20000);
  });
});

describe("history", () => {
  it("keeps the last 50 scans newest first, also after a reload, and copies a code on a tap", limit, async (t) => {
    const { page } = await openPhone(t, { permissions: ["clipboard-read", "clipboard-write"] });
    await expectConnected(page);
    const codes = Array.from({ length: 55 }, (_, i) => `H-${String(i + 1).padStart(2, "0")}`);
    await page.evaluate((list) => {
      for (const code of list) {
        document.getElementById("code").value = code;
        document.getElementById("type-form").requestSubmit();
      }
    }, codes);
    const expected = codes.slice(5).reverse();
    let h = await settled(page, 50);
    assert.deepEqual(h.map((s) => s.code), expected);
    assert.ok(h.every((s) => s.outcome === "Typed"));
    await page.reload();
    h = await settled(page, 50);
    assert.deepEqual(h.map((s) => s.code), expected);

    await page.locator("#history li", { hasText: "H-42" }).click();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "H-42");
    assert.equal(await page.textContent("#toast"), "Copied H-42");
  });
});

describe("reliability", () => {
  it("a relay restart mid-stream types nothing twice and loses nothing unseen", { timeout: 180000 }, async (t) => {
    // Its own relay and korvane: this test kills the relay.
    // The relay's bound as long as the page's, so that waiting for korvane is never too late.
    let own = await startWorkerRelay({ vars: { READ_BOUND_MS: "150000" } });
    t.after(() => own.stop());
    const pc = await startKorvane(own.origin);
    t.after(() => pc.stop());
    const start = pc.output().length;
    const { page } = await openPhone(t, {
      url: pairingLink(own.origin, pc.config().key, PC),
      // Scans wait for korvane however long its own back-off keeps it away, so every one of them must be typed.
      timing: { backoffMin: 100, backoffMax: 1000, grace: 120000, maxAge: 150000, tick: 100, pongWait: 2000 },
    });
    await expectConnected(page);

    const codes = Array.from({ length: 40 }, (_, i) => `R-${String(i + 1).padStart(2, "0")}`);
    const stream = page.evaluate(async (list) => {
      const input = document.getElementById("code");
      for (const code of list) {
        input.value = code;
        document.getElementById("type-form").requestSubmit();
        await new Promise((r) => setTimeout(r, 40));
      }
    }, codes);
    await eventually(async () => assert.ok((await history(page)).length >= 12), 30000);
    own = await own.restart();
    await stream;
    const h = await settled(page, codes.length, 150000);

    const typed = typedCodes(pc.output().slice(start));
    assert.deepEqual(typed, [...new Set(typed)], "a code was typed twice");
    assert.deepEqual(typed, codes.filter((c) => typed.includes(c)), "codes typed out of order");
    // The relay records a scan as passed on before it leaves, so a retry can never type it twice; a relay killed
    // between the two loses that scan. The page asks what became of it, and says it truly: typed, or not sent.
    const missing = codes.filter((c) => !typed.includes(c));
    assert.ok(missing.length <= 2, `only a scan in flight as the relay died may be missing: ${missing}`);
    for (const s of h) {
      if (typed.includes(s.code)) assert.equal(s.outcome, "Typed", JSON.stringify(s));
      else assert.equal(s.outcome, "Not sent", `${s.code} was not typed: ${JSON.stringify(s)}`);
    }
  });
  it("a scan passed on just before the relay dies is not passed on again when the page re-sends it",
    limit, async (t) => {
    let own = await startWorkerRelay();
    t.after(() => own.stop());
    const pairKey = "Dies_Dies_Dies_Dies_Di";
    let computer = await connectComputer(own.origin, pairKey);
    const { page } = await openPhone(t, {
      url: pairingLink(own.origin, pairKey, PC),
      // The ack wait runs only while a scan is on a live socket, from its last sending: short, and still after the
      // re-sending.
      timing: { backoffMin: 100, backoffMax: 500, grace: 60000, maxAge: 90000, ackWait: 8000, tick: 100 },
    });
    await expectConnected(page);
    await typeCode(page, "DIES-1");
    await eventually(() => assert.equal(computer.scans.length, 1));
    const [passed] = computer.scans;
    // Killed at once, before any acknowledgement: the page still waits for one and sends the scan again.
    own = await own.restart();
    computer.close();
    computer = await connectComputer(own.origin, pairKey);
    await expectConnected(page);
    await typeCode(page, "DIES-2");
    await eventually(() => assert.ok(computer.scans.some((s) => s.code === "DIES-2")), 20000);
    assert.deepEqual(computer.scans.map((s) => s.id).filter((id) => id === passed.id), [], "passed on twice");
    // No ack will come for it, and a computer that can't be asked can't say: the page says to check it, and neither
    // calls it typed nor a failure.
    await eventually(async () => {
      const s = (await history(page)).find((x) => x.code === "DIES-1");
      assert.deepEqual({ kind: s.kind, outcome: s.outcome }, { kind: "unknown", outcome: `Outcome unknown: check ${PC}` });
    }, 30000);
  });
});

describe("screenshots", () => {
  it("a phone-sized page in light and dark, paired and not", limit, async (t) => {
    const { page } = await openPhone(t, { video: "ean13", colorScheme: "light" });
    await page.locator("#history-section").waitFor();
    await eventually(async () => assert.equal(await page.textContent("#last-outcome"), "Typed"), 20000);
    for (const code of ["KORVANE-128/ok", "978-3-16-148410-0"]) await typeCode(page, code);
    await settled(page, 3);
    const { page: unpaired } = await openPhone(t, { url: `${relay.origin}/tallyhop/scan/` });
    for (const colorScheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme });
      await unpaired.emulateMedia({ colorScheme });
      await page.screenshot({ path: path.join(artifacts, `scanner-${colorScheme}.png`) });
      await unpaired.screenshot({ path: path.join(artifacts, `scanner-unpaired-${colorScheme}.png`) });
    }
  });
});

describe("origin", () => {
  it("everything the page loads, the reader's .wasm included, comes from the relay itself", limit, async (t) => {
    const { page } = await openPhone(t, { video: "empty" });
    const urls = new Set();
    page.on("request", (r) => urls.add(r.url()));
    await page.reload();
    await expectConnected(page);
    // The page's bundle, and the reader's worker and .wasm (these asked for in the page's version, ?v=).
    const loaded = () => [...urls].map((u) => new URL(u).pathname);
    for (const file of ["/vendor/scan.js", "/vendor/zxing_reader.wasm", "/vendor/reader-worker.js"])
      await eventually(async () => assert.ok(loaded().some((p) => p.endsWith(file)), file));
    for (const u of urls) assert.ok(u.startsWith(relay.origin + "/") || u.startsWith("data:"), u);
  });

  it("an unpaired phone fetches neither the reader nor its .wasm (about 1 MB); pairing it then does", limit, async (t) => {
    const { page } = await openPhone(t, { url: null });
    const urls = [];
    page.on("request", (r) => urls.push(new URL(r.url()).pathname));
    await page.goto(`${relay.origin}/tallyhop/scan/`, { waitUntil: "networkidle" });
    await page.locator("#unpaired").waitFor();
    assert.ok(urls.includes("/tallyhop/scan/vendor/scan.js"), urls.join(" "));
    assert.deepEqual(urls.filter((u) => /wasm|reader/.test(u)), []);
    await page.evaluate((h) => (location.hash = h), new URL(link()).hash);
    await expectConnected(page);
    for (const file of ["/vendor/zxing_reader.wasm", "/vendor/reader-worker.js"])
      await eventually(async () => assert.ok(urls.some((u) => u.endsWith(file)), file));
  });
});
