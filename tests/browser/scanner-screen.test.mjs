// The scanner page as the clerk sees it on a small phone, measured from the browser's layout and visible text: two
// computers with real names and paused, the last scan's code whole on its line for every outcome, the aiming frame
// clear of the last scan (GS1 parts too), the header within a quarter of the screen, every target a thumb's size.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { eventually, limit } from "./harness.mjs";
import { startFakeRelay } from "./fake-relay.mjs";
import { launchPhone, pairingLink, steppedCamera, typeCode } from "./scanner-harness.mjs";

const DESK = { key: "Desk_Desk_Desk_Desk_Des", pc: "DESKTOP-7K3J9QF" };
const RECEPTION = { key: "Recep_Recep_Recep_Recep", pc: "Reception-Laptop-2" };
const GS1 = "01040063813339311727033110LOT12\x1d21SN9";

let phone;
before(async () => {
  phone = await launchPhone({});
});
after(() => phone?.close());

// In the page: the lines `el`'s text is laid out on, as the clerk reads them (one string per line box).
function lineTexts(el) {
  const lines = [];
  let top = null;
  const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
  const range = document.createRange();
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    for (let i = 0; i < n.data.length; i++) {
      range.setStart(n, i);
      range.setEnd(n, i + 1);
      const r = range.getClientRects()[0];
      if (!r) continue;
      if (top === null || r.top > top + r.height / 2) {
        lines.push("");
        top = r.top;
      }
      lines[lines.length - 1] += n.data[i];
    }
  }
  return lines;
}

// Line breaks that split a run of up to 14 digits: ["4006|381333931"].
function brokenNumbers(lines) {
  const bad = [];
  for (let i = 1; i < lines.length; i++) {
    const head = lines[i - 1].match(/\d+$/)?.[0] ?? "", tail = lines[i].match(/^\d+/)?.[0] ?? "";
    if (head && tail && head.length + tail.length <= 14) bad.push(`${head}|${tail}`);
  }
  return bad;
}

async function open(t, { colorScheme, viewport }) {
  let answer = "typed";
  const relay = await startFakeRelay({
    answer: (m, p) => p.send(answer === "typed" ? { type: "ack", id: m.id, ok: true, action: "typed", error: "" }
      : answer === "paused" ? { type: "ack", id: m.id, ok: false, action: "", error: "Paused on the computer" }
        : { type: "undelivered", id: m.id, reason: "replaced" }),
  });
  t.after(() => relay.close());
  // A camera that shows a blank scene, so that the aiming frame is drawn.
  const tab = await phone.open(pairingLink(relay.origin, DESK.key, DESK.pc), {
    colorScheme, timing: { tick: 100, flash: 1 }, setup: (context) => steppedCamera(context, [null]),
  });
  t.after(async () => {
    await tab.context.close();
    assert.deepEqual(tab.faults, []);
  });
  const page = tab.page;
  await page.setViewportSize(viewport);
  await eventually(() => assert.deepEqual(relay.phones.map((p) => p.key), [DESK.key]), 20000);
  await page.goto(pairingLink(relay.origin, RECEPTION.key, RECEPTION.pc));
  await eventually(() => assert.deepEqual(relay.phones.map((p) => p.key), [RECEPTION.key]), 20000);
  await page.locator("#scanner[data-camera='on']").waitFor();
  return { relay, page, answerWith: (a) => (answer = a) };
}

// The aiming frame's box (with its outline) and every box drawn over the camera that is not the frame itself.
const overFrame = (page) => page.evaluate(() => {
  const f = document.querySelector(".frame span").getBoundingClientRect();
  const frame = { top: f.top - 3, bottom: f.bottom + 3, left: f.left - 3, right: f.right + 3 };
  const over = [];
  for (const el of document.querySelectorAll("#last, #torch, #next-quantity")) {
    const r = el.getBoundingClientRect();
    if (!r.height) continue;
    const dy = Math.min(r.bottom, frame.bottom) - Math.max(r.top, frame.top);
    const dx = Math.min(r.right, frame.right) - Math.max(r.left, frame.left);
    if (dx > 0 && dy > 0) over.push(`#${el.id} covers ${Math.round(dy)} px of the frame`);
  }
  return over;
});

// Every button and link the clerk can see on the page, smaller than 44×44 CSS px.
const smallTargets = (page) => page.evaluate(() => [...document.querySelectorAll("button, a[href], summary")]
  .filter((b) => b.checkVisibility())
  .map((b) => ({ name: b.id || b.className || b.textContent, r: b.getBoundingClientRect() }))
  .filter(({ r }) => r.width < 44 || r.height < 44)
  .map(({ name, r }) => `${name} ${Math.round(r.width)}×${Math.round(r.height)}`));

const scenes = [];
for (const viewport of [{ width: 360, height: 740 }, { width: 390, height: 844 }]) {
  for (const colorScheme of ["light", "dark"]) scenes.push({ viewport, colorScheme });
}

describe("the scanner page on a small phone, two computers with real names", () => {
  for (const { viewport, colorScheme } of scenes) {
    it(`${viewport.width}×${viewport.height} ${colorScheme}`, limit, async (t) => {
      const { relay, page, answerWith } = await open(t, { viewport, colorScheme });
      // Everything is measured before anything fails, so a report shows every fault's figure.
      const figures = [], faults = [];
      const expect = (ok, what) => ok || faults.push(what);

      // Paused: the header stays within a quarter of the screen, the chosen computer's name whole, each computer
      // one tap away.
      relay.status({ computer: true, paused: true });
      await eventually(async () => assert.equal(await page.getAttribute("#status", "data-state"), "paused"));
      const head = await page.evaluate(() => {
        const bar = document.querySelector(".bar").getBoundingClientRect();
        const chosen = document.querySelector("#computers [aria-pressed='true']");
        return { height: bar.height, chosen: chosen.innerText, clipped: chosen.scrollWidth > chosen.clientWidth,
          buttons: [...document.querySelectorAll("#computers button")].map((b) => b.checkVisibility() && b.innerText) };
      });
      figures.push(`header ${Math.round(head.height)} px`);
      expect(head.height <= viewport.height / 4, `the header takes ${head.height} of ${viewport.height} px`);
      expect(head.chosen === RECEPTION.pc && !head.clipped, `the chosen computer shows as "${head.chosen}", cut: ${head.clipped}`);
      expect(head.buttons.join() === [DESK.pc, RECEPTION.pc].join(), `the computers show as ${head.buttons}`);

      // The last scan's code, on one line for every outcome; a long code never splits a short number.
      const outcomes = [["typed", "Typed"], ["paused", "Not typed: Paused on the computer"], ["replaced", "Not sent: new pairing code"]];
      for (const code of ["4006381333931", "04006381333931"]) {
        for (const [answer, text] of outcomes) {
          answerWith(answer);
          await typeCode(page, code);
          await eventually(async () => assert.equal(await page.innerText("#last-outcome"), text));
          const lines = await page.$eval("#last-code", lineTexts);
          figures.push(`${code.length} digits ${answer}: ${lines.length} line(s)`);
          expect(lines.length === 1 && lines[0] === code, `${code}, ${text}: ${lines.join(" / ")}`);
        }
      }
      answerWith("typed");
      const long = "(01)04006381333931(17)270331(10)LOT12(21)SN9-SHELF-0042-B-REAR";
      await typeCode(page, long);
      await eventually(async () => assert.equal(await page.innerText("#last-outcome"), "Typed"));
      const longLines = await page.$eval("#last-code", lineTexts);
      assert.equal(longLines.join(""), long);
      expect(!brokenNumbers(longLines).length, `a long code: ${longLines.join(" / ")}`);

      // A GS1 label's parts under the code: the aiming frame stays clear.
      expect(!(await overFrame(page)).length, `after a long code: ${await overFrame(page)}`);
      await page.evaluate(({ gs1, code }) => {
        const h = JSON.parse(localStorage.getItem("korvane.history"));
        h.unshift({ ...h[0], id: "gs1-label", code, gs1, at: Date.now() });
        localStorage.setItem("korvane.history", JSON.stringify(h));
      }, { gs1: GS1, code: "(01)04006381333931(17)270331(10)LOT12(21)SN9" });
      await page.reload({ waitUntil: "domcontentloaded" });
      await page.locator("#scanner[data-camera='on']").waitFor();
      await page.locator("#last-parts").waitFor();
      const covered = await overFrame(page);
      figures.push(`GS1 last scan: ${covered.join(", ") || "frame clear"}`);
      expect(!covered.length, covered.join());
      // Its parts stay reachable: whole in its row of the history. The codes keep their size.
      const parts = await page.$eval("#history li .parts", (p) =>
        ({ text: p.innerText, cut: p.scrollWidth > p.clientWidth, whole: p.textContent }));
      expect(parts.text === parts.whole && !parts.cut && /GTIN 04006381333931/.test(parts.text), `the row's parts: ${parts.text}`);
      const sizes = await page.evaluate(() => ["#last-code", "#history .code"].map((q) =>
        parseFloat(getComputedStyle(document.querySelector(q)).fontSize)));
      expect(sizes[0] >= 17 && sizes[1] >= 16, `code sizes ${sizes}`);

      // Every button and link at least 44×44, with the history's buttons shown and the settings open.
      await page.locator("#clear").waitFor();
      const small = await smallTargets(page);
      figures.push(`targets under 44 px: ${small.join(", ") || "none"}`);
      expect(!small.length, `small targets: ${small}`);
      t.diagnostic(figures.join("; "));
      assert.deepEqual(faults, []);
    });
  }
});
