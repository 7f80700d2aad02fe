// What a clerk does with the scans beyond sending them: a GS1 label photographed, shown as its parts and sent in the
// form the phone chose; the history exported as a CSV file and cleared. The page runs in Debian's chromium against
// the stand-in relay, which acknowledges every scan; scanner-desktop.test.mjs types a GS1 label into a real window.
import assert from "node:assert/strict";
import fs from "node:fs";
import { createRequire } from "node:module";
import { after, before, describe, it } from "node:test";
import { artifacts, eventually, limit } from "./harness.mjs";
import { startFakeRelay } from "./fake-relay.mjs";
import {
  history,
  launchPhone,
  makeStill,
  pairingLink,
  scenes,
  steppedCamera,
  tempDir,
  typeCode,
} from "./scanner-harness.mjs";

const PC = "Stock room";
const KEY = "Labels_Labels_Labels_L";
const axeSource = fs.readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
const dir = tempDir("korvane-labels-");
let relay, phone, still;
const sent = [];   // the codes the phones sent, in order

before(async () => {
  // A label on a shelf photographed at an angle, as the phone's camera delivers it.
  [relay, phone, still] = await Promise.all([
    startFakeRelay({ answer: (m, p) => {
      sent.push(m.code);
      p.send({ type: "ack", id: m.id, ok: true, action: "typed", error: "" });
    } }),
    launchPhone({}),
    makeStill(dir, "gs1", scenes.find((s) => s.name === "tilted")).then((s) => s[1280])]);
});

after(async () => {
  await phone?.close();
  await relay?.close();
  fs.rmSync(dir, { recursive: true, force: true });
});

async function openPhone(t, options = {}) {
  const tab = await phone.open(pairingLink(relay.origin, KEY, PC), options);
  t.after(async () => {
    await tab.context.close();
    assert.deepEqual(tab.faults, []);
  });
  await eventually(async () => assert.equal(await tab.page.textContent("#status-text"), "Connected"), 20000);
  return tab;
}

async function violations(page) {
  await page.evaluate(axeSource);
  const result = await page.evaluate(() =>
    globalThis.axe.run(document, { rules: { "label-content-name-mismatch": { enabled: true } } }));
  return result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
}

describe("GS1 labels", () => {
  it("a photographed GS1 DataMatrix is shown as its parts and sent in each form the phone chooses", limit, async (t) => {
    // Counted before the page opens: the label is in view from the start, and may be sent before "Connected" is seen.
    const start = sent.length;
    const { page } = await openPhone(t, { setup: (context) => steppedCamera(context, [still], { size: { width: 1280, height: 720 } }) });
    const forms = [
      { choose: null, sent: "(01)04006381333931(17)270331(10)LOT12(21)SN9" },
      { choose: async () => {
        await page.check('input[name="gs1-form"][value="sep"]');
        await page.selectOption("#gs1-sep", "~");
      }, sent: "01040063813339311727033110LOT12~21SN9" },
      { choose: () => page.check('input[name="gs1-form"][value="gtin"]'), sent: "04006381333931" },
    ];
    for (const [i, f] of forms.entries()) {
      if (f.choose) {
        await f.choose();
        // The camera starts over: the label is in view again, a new hold.
        await page.reload({ waitUntil: "domcontentloaded" });
      }
      const rows = await eventually(async () => {
        const h = await history(page);
        assert.equal(h.length, i + 1, JSON.stringify(h));
        assert.equal(h[0].outcome, "Typed");
        return h;
      }, 30000);
      assert.equal(rows[0].code, f.sent);
      const parts = await page.textContent("#history li .parts");
      for (const part of ["GTIN 04006381333931", "Expiry", "2027", "Batch/lot LOT12", "Serial SN9"]) {
        assert.ok(parts.includes(part), `${part} in ${parts}`);
      }
      assert.equal(await page.textContent("#last-parts"), parts);
    }
    assert.deepEqual(sent.slice(start), forms.map((f) => f.sent));

    // The settings and the parts read well and pass axe at a 360 px phone's width, light and dark.
    await page.setViewportSize({ width: 360, height: 740 });
    assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), 360);
    for (const colorScheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme });
      assert.deepEqual(await violations(page), [], colorScheme);
      fs.mkdirSync(artifacts, { recursive: true });
      await page.screenshot({ path: `${artifacts}/scanner-gs1-${colorScheme}.png`, fullPage: true });
    }
  });
});

describe("the history as a file", () => {
  it("exports time, computer, code and outcome as CSV, guarded against formulas; clears on a second tap", limit, async (t) => {
    const { page } = await openPhone(t);
    const codes = ["4006381333931", "=1+2", 'A,"B"'];
    for (const code of codes) await typeCode(page, code);
    await eventually(async () => assert.deepEqual((await history(page)).map((s) => s.outcome), ["Typed", "Typed", "Typed"]));

    // Export asks how to save: CSV here (the spreadsheet is read back in scanner-clerk.test.mjs).
    await page.click("#export");
    const [download] = await Promise.all([page.waitForEvent("download"), page.click("#ask-no")]);
    assert.match(download.suggestedFilename(), /^korvane-scans-\d{4}-\d\d-\d\d\.csv$/);
    const text = fs.readFileSync(await download.path(), "utf8");
    const lines = text.replace(/^\ufeff/, "").split("\r\n");
    assert.equal(lines[0], "time,computer,code,outcome");
    assert.deepEqual(lines.slice(1).map((l) => l.replace(/^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,/, "")),
      [`${PC},4006381333931,Typed`, `${PC},'=1+2,Typed`, `${PC},"A,""B""",Typed`, ""]);

    await page.click("#clear");
    assert.equal(await page.textContent("#clear"), "Tap again to clear");
    assert.equal((await history(page)).length, 3, "one tap clears nothing");
    await page.click("#clear");
    await eventually(async () => assert.equal((await history(page)).length, 0));
    assert.equal(await page.isVisible("#export"), false);
    await page.reload({ waitUntil: "domcontentloaded" });
    await eventually(async () => assert.equal(await page.isVisible("#history-empty"), true));
    assert.equal((await history(page)).length, 0);
  });
});
