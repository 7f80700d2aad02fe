// The scanner page against a stand-in relay that says on cue what the real one says rarely: a paused computer, a
// pairing replaced by a new code, a scan not delivered. What the clerk sees, what the page sends, and what it offers
// to do about a failed scan; then its accessibility (axe-core, served from the test itself) and opening offline.
import assert from "node:assert/strict";
import fs from "node:fs";
import { createRequire } from "node:module";
import { after, before, describe, it } from "node:test";
import { eventually, limit } from "./harness.mjs";
import { startFakeRelay } from "./fake-relay.mjs";
import { history, launchPhone, makeVideos, pairingLink, tempDir, typeCode } from "./scanner-harness.mjs";
import { readXlsx } from "../../relay/page-test/read-xlsx.mjs";

const PC = "Shelf PC 2";
const KEY = "Fake_Fake_Fake_Fake_Fa";
const axeSource = fs.readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

let phone;
before(async () => {
  phone = await launchPhone({});
});
after(() => phone?.close());

// A relay of its own and a tab paired with it; uncaught page errors and refused content fail the test.
async function open(t, { answer, timing, viewport } = {}) {
  const relay = await startFakeRelay({ answer });
  t.after(() => relay.close());
  const tab = await phone.open(pairingLink(relay.origin, KEY, PC), { timing: { tick: 100, flash: 300, ...timing } });
  t.after(async () => {
    await tab.context.close();
    assert.deepEqual(tab.faults, []);
  });
  if (viewport) await tab.page.setViewportSize(viewport);
  await eventually(() => assert.equal(relay.phones.length, 1), 20000);
  return { relay, page: tab.page, context: tab.context };
}

const header = async (page) => ({ text: await page.textContent("#status-text"),
  state: await page.getAttribute("#status", "data-state") });

describe("states a clerk can trust", () => {
  it("paused and resumed on the computer: the header says so before any scan", limit, async (t) => {
    const { relay, page } = await open(t);
    await eventually(async () => assert.deepEqual(await header(page), { text: "Connected", state: "ok" }));
    relay.status({ computer: true, paused: true });
    await eventually(async () => assert.deepEqual(await header(page), { text: `Paused on ${PC}`, state: "paused" }));
    // Not green: the dot is the amber of a state that needs the clerk.
    assert.notEqual(await page.$eval("#status .dot", (d) => getComputedStyle(d).backgroundColor), "rgb(74, 222, 128)");
    relay.status({ computer: true, paused: false });
    await eventually(async () => assert.deepEqual(await header(page), { text: "Connected", state: "ok" }));
  });

  it("a new pairing code on the computer: the phone says so, asks for the new QR code, and its scans say why they failed",
    limit, async (t) => {
      const { relay, page } = await open(t, {
        answer: (m, p) => p.send({ type: "undelivered", id: m.id, reason: "replaced" }),
      });
      relay.status({ computer: false, replaced: true });
      await eventually(async () =>
        assert.deepEqual(await header(page), { text: `${PC} has a new pairing code`, state: "replaced" }));
      assert.equal(await page.isVisible("#unpaired"), true);
      assert.equal(await page.textContent("#unpaired-title"), "New pairing code");
      assert.equal(await page.textContent("#unpaired-text"),
        `${PC} made a new pairing code. Scan the new QR code in Korvane's window with this phone's camera to pair again.`);
      // Not held back as for a computer that may be back in a moment: sent, and refused with the reason.
      await typeCode(page, "4006381333931");
      await eventually(async () => assert.deepEqual(await history(page),
        [{ code: "4006381333931", outcome: "Not sent: new pairing code", kind: "bad" }]));
    });

  it("with no connection at all the header says what the clerk can check, not how it works", limit, async (t) => {
    const { relay, page } = await open(t, { timing: { backoffMin: 50, backoffMax: 200 } });
    await relay.close();
    await eventually(async () => assert.deepEqual(await header(page),
      { text: "Can't reach the scanning service. Trying again… If this lasts, reload the page", state: "down" }));
  });
});

describe("a failed scan can be sent again", () => {
  it("Send again is a new scan with a new id, sent at once; tapping the row still copies; a long code wraps at 360 px",
    limit, async (t) => {
      let refuse = true;
      const { relay, page, context } = await open(t, {
        viewport: { width: 360, height: 740 },
        answer: (m, p) => p.send(refuse ? { type: "undelivered", id: m.id, reason: "busy" }
          : { type: "ack", id: m.id, ok: true, action: "typed", error: "" }),
      });
      await context.grantPermissions(["clipboard-read", "clipboard-write"]);
      const code = "5901234123457-0042-SHELF-B-LONG";
      await typeCode(page, code);
      await eventually(async () => assert.deepEqual(await history(page), [{ code, outcome: "Not sent: too many at once. Slow down", kind: "bad" }]));
      // The whole code is on screen, in the last-scan box and in the history, however narrow the phone.
      for (const selector of ["#last-code", "#history .code"]) {
        const box = await page.$eval(selector, (e) => ({ text: e.innerText.replace(/\s/g, ""), fits: e.scrollWidth <= e.clientWidth }));
        assert.deepEqual(box, { text: code, fits: true }, selector);
      }
      const [phoneSide] = relay.phones;
      assert.equal(phoneSide.scans.length, 1);
      refuse = false;
      await page.click("#history li .again");
      await eventually(async () => assert.deepEqual(await history(page), [
        { code, outcome: "Typed", kind: "ok" },
        { code, outcome: "Not sent: too many at once. Slow down · Sent again", kind: "bad" },
      ]));
      assert.equal(phoneSide.scans.length, 2);
      assert.equal(phoneSide.scans[1].code, code);
      assert.notEqual(phoneSide.scans[1].id, phoneSide.scans[0].id);
      assert.deepEqual(await page.$$eval("#history .again", (b) => b.map((x) => !x.hidden)), [false, false]);
      await page.click("#history li:nth-child(2) .scan");
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), code);
    });

  it("nothing is sent again on its own: a scan given up stays given up after the connection is back", limit, async (t) => {
    // The phone comes back 4-6 s after the drop: long after the scan was given up, however slow this machine is.
    const { relay, page } = await open(t, { timing: { maxAge: 500, backoffMin: 5000, backoffMax: 5000 } });
    for (const p of [...relay.phones]) p.close();
    await eventually(async () => assert.equal((await header(page)).state, "down"));
    await typeCode(page, "OFFLINE-1");
    await eventually(async () => assert.deepEqual(await history(page),
      [{ code: "OFFLINE-1", outcome: "Not sent: no connection", kind: "bad" }]));
    await eventually(async () => assert.deepEqual(await header(page), { text: "Connected", state: "ok" }), 15000);
    await page.waitForTimeout(300);
    assert.deepEqual(relay.phones[0].scans, []);
    assert.equal(await page.isVisible("#history .again"), true);
  });
});

describe("the outcome at arm's length", () => {
  it("a big ✓ or ✗ over the camera for a moment after each outcome", limit, async (t) => {
    let ok = true;
    const { page } = await open(t, {
      timing: { flash: 1500 },
      answer: (m, p) => p.send(ok ? { type: "ack", id: m.id, ok: true, action: "typed", error: "" }
        : { type: "ack", id: m.id, ok: false, action: "", error: "Paused on the computer" }),
    });
    // Recorded in the page as it changes: polling from here can miss a mark shown for 1.5 s on a busy machine.
    await page.evaluate(() => {
      const f = document.getElementById("flash");
      globalThis.flashes = [];
      new MutationObserver(() => globalThis.flashes.push({ shown: !f.hidden, mark: f.textContent, kind: f.dataset.kind }))
        .observe(f, { attributes: true, childList: true, characterData: true, subtree: true });
    });
    for (const [good, mark, kind] of [[true, "✓", "ok"], [false, "✗", "bad"]]) {
      ok = good;
      await page.evaluate(() => (globalThis.flashes.length = 0));
      await typeCode(page, `MARK-${kind}`);
      await eventually(async () => assert.deepEqual(
        (await page.evaluate(() => globalThis.flashes)).find((f) => f.shown), { shown: true, mark, kind }));
      await eventually(async () => assert.equal(await page.isVisible("#flash"), false));
    }
  });
});

describe("accessibility", () => {
  // axe-core from the test's own packages, run in the page; the page loads nothing from elsewhere.
  async function violations(page) {
    await page.evaluate(axeSource);
    // The rule that a control's name contains what it shows is experimental in axe-core: asked for by name.
    const result = await page.evaluate(() =>
      globalThis.axe.run(document, { rules: { "label-content-name-mismatch": { enabled: true } } }));
    return result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => `${n.target.join(" ")} (${n.failureSummary})`).join(", ")}`);
  }

  it("no axe-core violations, light and dark: the paired page with scans of every outcome, the unpaired page, the help page",
    limit, async (t) => {
      const outcomes = [{ type: "ack", ok: true, action: "typed" }, { type: "undelivered", reason: "busy" }, null,
        { type: "ack", ok: false, error: "Paused on the computer" }];
      let n = 0;
      const { relay, page } = await open(t, {
        timing: { ackWait: 300 },
        answer: (m, p) => {
          const o = outcomes[n++ % outcomes.length];
          if (o) p.send({ ...o, id: m.id });
        },
      });
      for (const code of ["4006381333931", "5901234123457", "KORVANE-128/ok", "978-3-16-148410-0"]) await typeCode(page, code);
      await eventually(async () => assert.ok((await history(page)).every((s) => s.kind !== "wait")));
      relay.status({ computer: true, paused: true });
      await eventually(async () => assert.equal((await header(page)).state, "paused"));
      // A profile of its own: in this one the page remembers its pairing.
      const fresh = await page.context().browser().newContext();
      t.after(() => fresh.close());
      const unpaired = await fresh.newPage();
      await unpaired.goto(`${relay.origin}/tallyhop/scan/`);
      await unpaired.locator("#unpaired").waitFor();
      assert.equal(await unpaired.textContent("#unpaired-title"), "Not paired yet");
      const help = await page.context().newPage();
      await help.goto(`${relay.origin}/tallyhop/`);
      for (const colorScheme of ["light", "dark"]) {
        for (const p of [page, unpaired, help]) {
          await p.emulateMedia({ colorScheme });
          assert.deepEqual(await violations(p), [], `${p.url()} in ${colorScheme}`);
        }
      }
    });

  it("no axe-core violations at 360 px, light and dark: two computers, a quantity counted, a question open",
    limit, async (t) => {
      const { relay, page } = await open(t, {
        viewport: { width: 360, height: 740 },
        answer: (m, p) => p.send({ type: "ack", id: m.id, ok: true, action: "typed", error: "" }),
      });
      await page.goto(pairingLink(relay.origin, "Other_Other_Other_Other", "Back office"));
      await page.locator("#computers").waitFor();
      await page.fill("#quantity", "3");
      await typeCode(page, "4006381333931");
      await eventually(async () => assert.equal(await page.textContent("#last-outcome"), "3 of 3 typed"));
      await page.fill("#quantity", "5");
      const check = async (what) => {
        for (const colorScheme of ["light", "dark"]) {
          await page.emulateMedia({ colorScheme });
          assert.deepEqual(await violations(page), [], `${what} in ${colorScheme}`);
        }
      };
      await check("the page");
      await page.click("#computer-list button[aria-label='Remove Back office']");
      await check("the question");
      await page.click("#ask-no");
    });
});

describe("offline", () => {
  it("the installed app opens with no network, shows its history and says it can't send now", limit, async (t) => {
    const { relay, page, context } = await open(t, {
      timing: { swDelay: 0 },
      answer: (m, p) => p.send({ type: "ack", id: m.id, ok: true, action: "typed", error: "" }),
    });
    await typeCode(page, "BEFORE-1");
    await eventually(async () => assert.equal((await history(page))[0]?.outcome, "Typed"));
    // Installed: the worker has cached this version and controls the page.
    await page.evaluate(() => navigator.serviceWorker.ready);
    await eventually(async () => assert.ok(await page.evaluate(() => !!navigator.serviceWorker.controller)));
    await relay.close();
    await context.setOffline(true);
    await page.reload({ waitUntil: "domcontentloaded" });
    await eventually(async () => assert.deepEqual(await header(page),
      { text: "This phone is offline. Check its Wi-Fi or mobile data. Trying again…", state: "down" }), 20000);
    assert.deepEqual(await history(page), [{ code: "BEFORE-1", outcome: "Typed", kind: "ok" }]);
    assert.equal(await page.getAttribute("link[rel=stylesheet]", "href"), "vendor/scan.css");
    assert.equal(await page.$eval("main", (m) => getComputedStyle(m).display), "flex", "the style sheet came from the cache");
    // The spreadsheet writer was kept too, though this page never loaded it.
    await page.click("#export");
    const [sheet] = await Promise.all([page.waitForEvent("download"), page.click("#ask-yes")]);
    assert.deepEqual((await readXlsx(await sheet.path())).rows.map((r) => r[2].v), ["code", "BEFORE-1"]);
  });
});

describe("a new version", () => {
  it("takes effect on the next open, not in the middle of a visit, and sends nothing on its own", limit, async (t) => {
    // A camera, so that pairing in the middle of the visit starts the reader then, as a page opened unpaired does.
    const dir = tempDir("korvane-scanner-update-");
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    const { empty } = await makeVideos(dir, ["empty"]);
    const withCamera = await launchPhone({ video: empty });
    t.after(() => withCamera.close());
    const relay = await startFakeRelay({
      answer: (m, p) => p.send({ type: "undelivered", id: m.id, reason: "offline" }),
    });
    t.after(() => relay.close());
    const tab = await withCamera.open(`${relay.origin}/tallyhop/scan/`, { timing: { swDelay: 0, tick: 100 } });
    t.after(() => assert.deepEqual(tab.faults, []));
    const { page, context } = tab;
    const installed = () => page.evaluate(async () => {
      const r = await navigator.serviceWorker.getRegistration();
      return { caches: await caches.keys(), settled: !!r?.active && !r.installing && !r.waiting,
        controlled: !!navigator.serviceWorker.controller };
    });
    await eventually(async () => assert.deepEqual(await installed(),
      { caches: [await page.evaluate(() => `korvane-scan-${globalThis.korvanePage.version}`)], settled: true, controlled: true }));
    const first = await page.evaluate(() => globalThis.korvanePage.version);

    // A new build on the server: another version, a style sheet and a reader that say so.
    const scan = "/tallyhop/scan/";
    relay.serve(`${scan}vendor/version.js`, (text) => text.replace(first, "0000000000000002"));
    relay.serve(`${scan}vendor/scan.css`, (text) => `${text}\n:root { --build: "2"; }\n`);
    relay.serve(`${scan}vendor/reader-worker.js`, (text) => `${text}\nself.korvaneBuild = 2;\n`);
    await page.evaluate(async () => (await navigator.serviceWorker.getRegistration()).update());
    await eventually(async () => assert.deepEqual(await installed(),
      { caches: [`korvane-scan-${first}`, "korvane-scan-0000000000000002"], settled: true, controlled: true }));

    // Paired now, in the same visit: the reader it starts is still this visit's version.
    await page.evaluate((h) => (location.hash = h), new URL(pairingLink(relay.origin, KEY, PC)).hash);
    await eventually(() => assert.equal(relay.phones.length, 1), 20000);
    await eventually(() => assert.ok(page.workers().some((w) => w.url().includes("reader-worker.js"))), 20000);
    const build = async (p) => ({
      page: await p.evaluate(() => [globalThis.korvanePage.version,
        getComputedStyle(document.documentElement).getPropertyValue("--build").trim()]),
      reader: await Promise.all(p.workers().filter((w) => w.url().includes("reader-worker.js"))
        .map((w) => w.evaluate(() => globalThis.korvaneBuild ?? 1))),
    });
    assert.deepEqual(await build(page), { page: [first, ""], reader: [1] });
    await typeCode(page, "FAILED-1");
    await eventually(async () => assert.equal((await history(page))[0]?.outcome, `Not sent: ${PC} isn't connected`));

    // The next open has the new version, reader and all, and sends nothing by itself: the failed scan stays failed.
    await page.close();
    const again = await context.newPage();
    await again.goto(`${relay.origin}${scan}`, { waitUntil: "domcontentloaded" });
    await eventually(() => assert.equal(relay.phones.length, 1), 20000);
    await eventually(async () => assert.equal(again.workers().length, 1), 20000);
    await eventually(async () => assert.deepEqual(await build(again), { page: ["0000000000000002", '"2"'], reader: [2] }));
    assert.deepEqual(await history(again), [{ code: "FAILED-1", outcome: `Not sent: ${PC} isn't connected`, kind: "bad" }]);
    // A few of the page's ticks, each of which would send what waits.
    await again.waitForTimeout(500);
    assert.deepEqual(relay.sent.map((m) => m.code), ["FAILED-1"]);
    assert.deepEqual((await again.evaluate(() => caches.keys())).sort(),
      [`korvane-scan-${first}`, "korvane-scan-0000000000000002"].sort());
  });
});
