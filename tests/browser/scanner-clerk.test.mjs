// What a clerk doing stock-taking reaches for, on the scanner page against the stand-in relay: several computers on
// one phone (which key each scan travels on), a quantity and "+1" (each its own scan), and the question before a code
// scanned again. The fake proves what the page sends and shows; scanner.test.mjs proves what korvane types.
import assert from "node:assert/strict";
import fs from "node:fs";
import { after, before, describe, it } from "node:test";
import { eventually, limit } from "./harness.mjs";
import { startFakeRelay } from "./fake-relay.mjs";
import { history, launchPhone, pairingLink, typeCode } from "./scanner-harness.mjs";
import { readXlsx } from "../../relay/page-test/read-xlsx.mjs";

const SHELF = { key: "Shelf_Shelf_Shelf_Shelf", pc: "Shelf PC" };
const TILL = { key: "Till_Till_Till_Till_Til", pc: "Till 2" };
const ack = (m) => ({ type: "ack", id: m.id, ok: true, action: "typed", error: "" });

let phone;
before(async () => {
  phone = await launchPhone({});
});
after(() => phone?.close());

// A relay of its own and a tab paired with `pairing`; uncaught page errors and refused content fail the test.
async function open(t, { answer = (m, p) => p.send(ack(m)), timing, pairing = SHELF, viewport } = {}) {
  const relay = await startFakeRelay({ answer });
  t.after(() => relay.close());
  const tab = await phone.open(pairingLink(relay.origin, pairing.key, pairing.pc),
    { timing: { tick: 100, flash: 100, ...timing } });
  t.after(async () => {
    await tab.context.close();
    assert.deepEqual(tab.faults, []);
  });
  if (viewport) await tab.page.setViewportSize(viewport);
  await connectedTo(relay, pairing);
  return { relay, page: tab.page };
}

// The one phone socket the relay holds is on `pairing`'s key.
const connectedTo = (relay, pairing) =>
  eventually(() => assert.deepEqual(relay.phones.map((p) => p.key), [pairing.key]), 20000);

const strip = (page) => page.$$eval("#computers button", (bs) => bs.map((b) => b.textContent + (b.getAttribute("aria-pressed") === "true" ? "*" : "")));
const rowsWithComputer = (page) => page.$$eval("#history li", (lis) => lis.map((li) =>
  `${li.querySelector(".code").textContent} ${li.querySelector(".pc").textContent}: ${li.querySelector(".outcome").textContent}`));

describe("several computers on one phone", () => {
  it("each link adds a computer; one tap chooses where scans go, the connection follows, rows name their computer",
    limit, async (t) => {
      const { relay, page } = await open(t, { viewport: { width: 360, height: 740 } });
      assert.equal(await page.isVisible("#computers"), false, "no choice to make with one computer");
      await typeCode(page, "SHELF-1");
      await eventually(async () => assert.equal((await history(page))[0]?.outcome, "Typed"));

      await page.goto(pairingLink(relay.origin, TILL.key, TILL.pc));
      await connectedTo(relay, TILL);
      assert.deepEqual(await strip(page), ["Shelf PC", "Till 2*"]);
      assert.equal(await page.textContent("#paired"), "Scans go to Till 2");
      await typeCode(page, "TILL-1");
      await eventually(async () => assert.equal((await history(page))[0]?.outcome, "Typed"));
      assert.deepEqual(relay.phones[0].scans.map((s) => s.code), ["TILL-1"]);

      await page.click("#computers button:has-text('Shelf PC')");
      await connectedTo(relay, SHELF);
      assert.deepEqual(await strip(page), ["Shelf PC*", "Till 2"]);
      await typeCode(page, "SHELF-2");
      await eventually(async () => assert.deepEqual(await rowsWithComputer(page),
        ["SHELF-2 Shelf PC: Typed", "TILL-1 Till 2: Typed", "SHELF-1 Shelf PC: Typed"]));
      assert.deepEqual(relay.phones[0].scans.map((s) => s.code), ["SHELF-2"]);
      // Saved with the history: what the export reads.
      assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem("korvane.history")).map((s) => s.pc)),
        ["Shelf PC", "Till 2", "Shelf PC"]);
      // The strip fits a narrow phone: nothing wider than the screen.
      assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= innerWidth));

      // A link whose key the phone has chooses that computer and takes its new name; nothing is added.
      await page.goto(pairingLink(relay.origin, TILL.key, "Till 2 (front)"));
      await connectedTo(relay, TILL);
      assert.deepEqual(await strip(page), ["Shelf PC", "Till 2 (front)*"]);
    });

  it("a computer is removed only once the clerk confirms; then scans go to the one left", limit, async (t) => {
    const { relay, page } = await open(t);
    await page.goto(pairingLink(relay.origin, TILL.key, TILL.pc));
    await connectedTo(relay, TILL);
    await page.click("#computer-list button[aria-label='Remove Till 2']");
    assert.equal(await page.textContent("#ask-title"), "Remove Till 2?");
    await page.click("#ask-no");
    assert.deepEqual(await strip(page), ["Shelf PC", "Till 2*"]);
    await page.click("#computer-list button[aria-label='Remove Till 2']");
    await page.click("#ask-yes");
    await connectedTo(relay, SHELF);
    assert.equal(await page.isVisible("#computers"), false);
    assert.equal(await page.textContent("#paired"), "Paired with Shelf PC");
    assert.deepEqual(await page.$$eval("#computer-list .name", (n) => n.map((x) => x.textContent)), ["Shelf PC"]);
    // Gone for good: a reload does not bring it back.
    await page.reload({ waitUntil: "domcontentloaded" });
    await connectedTo(relay, SHELF);
    assert.deepEqual(await page.$$eval("#computer-list .name", (n) => n.map((x) => x.textContent)), ["Shelf PC"]);
  });

  it("the one pairing an earlier version saved is kept, with its history, and a new link adds to it", limit, async (t) => {
    const relay = await startFakeRelay({ answer: (m, p) => p.send(ack(m)) });
    t.after(() => relay.close());
    const tab = await phone.open(null, { timing: { tick: 100 } });
    t.after(async () => {
      await tab.context.close();
      assert.deepEqual(tab.faults, []);
    });
    const { page } = tab;
    // What an earlier version left in storage.
    await page.goto(`${relay.origin}/tallyhop/`);
    await page.evaluate((p) => {
      localStorage.setItem("korvane.pairing", JSON.stringify({ key: p.key, pc: p.pc }));
      localStorage.setItem("korvane.history", JSON.stringify([{ id: "old-1", code: "OLD-1", at: Date.now() - 60000,
        done: true, sent: true, kind: "ok", text: "Typed", retry: false, resent: false }]));
    }, SHELF);
    await page.goto(`${relay.origin}/tallyhop/scan/`);
    await connectedTo(relay, SHELF);
    assert.equal(await page.textContent("#paired"), "Paired with Shelf PC");
    assert.deepEqual(await history(page), [{ code: "OLD-1", outcome: "Typed", kind: "ok" }]);
    await page.goto(pairingLink(relay.origin, TILL.key, TILL.pc));
    await connectedTo(relay, TILL);
    assert.deepEqual(await strip(page), ["Shelf PC", "Till 2*"]);
  });
});

describe("a new pairing code on a computer", () => {
  const NEW = { key: "Shelf2_Shelf2_Shelf2_Sh", pc: SHELF.pc };
  const names = (page) => page.$$eval("#computer-list .name", (n) => n.map((x) => x.textContent));
  const refused = (m) => ({ type: "undelivered", id: m.id, reason: "replaced" });

  // The phone heard the relay say the key was replaced (open at the time, or told when it reconnected), or never
  // heard it (closed at the time: it asks the relay about the old key when the new link comes).
  for (const heard of [true, false]) {
    it(`the new link ${heard ? "renews the pairing the relay said was replaced" : "asks the relay about the old key"}: ` +
      "one computer, its rows follow, the next scan is typed", limit, async (t) => {
      const { relay, page } = await open(t, { answer: (m, p) => p.send(p.key === SHELF.key ? refused(m) : ack(m)) });
      if (heard) relay.status({ computer: false, replaced: true }, SHELF.key);
      await typeCode(page, "BEFORE-1");
      await eventually(async () => assert.deepEqual(await rowsWithComputer(page), ["BEFORE-1 Shelf PC: Not sent: new pairing code"]));
      if (heard) await eventually(async () => assert.equal(await page.textContent("#status-text"), "Shelf PC has a new pairing code"));
      else {
        await page.goto("about:blank");
        relay.status({ computer: false, replaced: true }, SHELF.key);
      }
      await page.goto(pairingLink(relay.origin, NEW.key, NEW.pc));
      await eventually(async () => assert.deepEqual(await names(page), ["Shelf PC"]));
      await eventually(() => assert.deepEqual(relay.phones.map((p) => p.key), [NEW.key]), 20000);
      assert.equal(await page.isVisible("#computers"), false);
      assert.equal(await page.textContent("#paired"), "Paired with Shelf PC");
      // The failed scan may be sent again, to the new pairing.
      await page.click("#history li .again");
      await eventually(async () => assert.deepEqual(await rowsWithComputer(page),
        ["BEFORE-1 Shelf PC: Typed", "BEFORE-1 Shelf PC: Not sent: new pairing code · Sent again"]));
      await typeCode(page, "AFTER-1");
      await eventually(async () => assert.equal((await history(page))[0]?.outcome, "Typed"));
      assert.deepEqual(relay.phones[0].scans.map((s) => s.code), ["BEFORE-1", "AFTER-1"]);
      await page.reload({ waitUntil: "domcontentloaded" });
      await connectedTo(relay, NEW);
      assert.deepEqual(await names(page), ["Shelf PC"]);
    });
  }

  it("a link with the same name whose old key is still in use adds a second computer (two may share a name)", limit,
    async (t) => {
      const { relay, page } = await open(t);
      await page.goto(pairingLink(relay.origin, NEW.key, NEW.pc));
      await connectedTo(relay, NEW);
      await eventually(async () => assert.deepEqual(await strip(page), ["Shelf PC", "Shelf PC*"]));
      // Asked once and let go: only the chosen one's connection stays.
      await eventually(() => assert.deepEqual(relay.phones.map((p) => p.key), [NEW.key]));
    });
});

describe("every scan since Clear, exported", () => {
  // The CSV file's rows as "code outcome", oldest first.
  async function exported(page) {
    await page.click("#export");
    const [download] = await Promise.all([page.waitForEvent("download"), page.click("#ask-no")]);
    const lines = fs.readFileSync(await download.path(), "utf8").replace(/^\ufeff/, "").trim().split("\r\n").slice(1);
    return lines.map((l) => l.split(",").slice(2).join(" "));
  }

  it("a quantity of 99 and more: the screen shows the latest 50, the export every one, across a reload, from a phone " +
    "that stored its history before", limit, async (t) => {
    const { relay, page } = await open(t);
    // What a phone of the earlier version stored: its history alone.
    await page.evaluate((at) => {
      localStorage.setItem("korvane.history", JSON.stringify([{ id: "old-1", code: "OLD-1", at, done: true, sent: true,
        kind: "ok", text: "Typed", retry: false, resent: false }]));
      for (const k of Object.keys(localStorage)) if (k.startsWith("korvane.record")) localStorage.removeItem(k);
    }, Date.now() - 60000);
    await page.reload({ waitUntil: "domcontentloaded" });
    await connectedTo(relay, SHELF);
    await page.fill("#quantity", "99");
    await page.dispatchEvent("#quantity", "change");
    await typeCode(page, "BOX-99");
    await eventually(async () => assert.equal(await page.textContent("#last-outcome"), "99 of 99 typed"), 30000);
    await typeCode(page, "LAST-1");
    await eventually(async () => assert.equal((await history(page))[0]?.outcome, "Typed"));
    assert.equal((await history(page)).length, 50);
    const expected = ["OLD-1 Typed", ...Array(99).fill("BOX-99 Typed"), "LAST-1 Typed"];
    assert.deepEqual(await exported(page), expected);
    await page.reload({ waitUntil: "domcontentloaded" });
    await connectedTo(relay, SHELF);
    assert.deepEqual(await exported(page), expected);
    // Clear empties the record too.
    await page.click("#clear");
    await page.click("#clear");
    await typeCode(page, "NEXT-1");
    await eventually(async () => assert.equal((await history(page))[0]?.outcome, "Typed"));
    assert.deepEqual(await exported(page), ["NEXT-1 Typed"]);
  });
});

describe("exported as a spreadsheet", () => {
  it("Export asks which file; the spreadsheet's writer loads only then, and openpyxl reads every code back as text " +
    "and every time as a date", limit, async (t) => {
    const { page } = await open(t, { viewport: { width: 360, height: 740 } });
    const asked = [];
    page.on("request", (r) => asked.push(new URL(r.url()).pathname));
    let downloads = 0;
    page.on("download", () => downloads++);
    const codes = ["00012345678905", "4006381333931", "012345678905"];
    for (const code of codes) {
      await typeCode(page, code);
      await eventually(async () => assert.equal((await history(page))[0]?.outcome, "Typed"));
    }
    assert.ok(!asked.some((p) => p.endsWith("/xlsx.js")), "not loaded before Export");

    // The writer out of reach (no network, and not kept yet): the clerk is told, and a later try loads it.
    await page.route("**/vendor/xlsx.js*", (route) => route.abort("internetdisconnected"));
    await page.click("#export");
    await page.click("#ask-yes");
    await eventually(async () => assert.equal(await page.textContent("#toast"),
      "Couldn't make the spreadsheet. Try again, or save the scans as CSV."));
    await page.unroute("**/vendor/xlsx.js*");

    await page.click("#export");
    assert.equal(await page.textContent("#ask-title"), "Save the scans as");
    for (const [id, label] of [["#ask-yes", "Spreadsheet (.xlsx)"], ["#ask-no", "CSV"]]) {
      assert.equal(await page.textContent(id), label);
      const box = await page.locator(id).boundingBox();
      assert.ok(box.width >= 44 && box.height >= 44, `${label}: ${box.width}×${box.height}`);
    }
    const [download] = await Promise.all([page.waitForEvent("download"), page.click("#ask-yes")]);
    assert.match(download.suggestedFilename(), /^korvane-scans-\d{4}-\d\d-\d\d\.xlsx$/);
    assert.ok(asked.some((p) => p.endsWith("/scan/vendor/xlsx.js")));
    const read = await readXlsx(await download.path());
    assert.deepEqual(read.rows.map((r) => r.slice(1).map((c) => `${c.t} ${c.v}`)), [
      ["s computer", "s code", "s outcome"],
      ...codes.map((code) => ["s Shelf PC", `s ${code}`, "s Typed"])]);
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("korvane.history")).map((s) => s.at));
    const local = (ms) => new Date(ms - new Date(ms).getTimezoneOffset() * 60000).toISOString().slice(0, 19).replace("T", " ");
    assert.deepEqual(read.rows.slice(1).map((r) => [r[0].t, r[0].v]), stored.reverse().map((at) => ["d", local(at)]));
    await eventually(async () => assert.equal(await page.textContent("#toast"), "Saved 3 scans"));

    // Closed with neither answer: nothing saved. Then CSV, as before.
    await page.click("#export");
    await page.keyboard.press("Escape");
    assert.equal(await page.locator("#ask").isVisible(), false);
    await page.click("#export");
    const [csv] = await Promise.all([page.waitForEvent("download"), page.click("#ask-no")]);
    assert.match(csv.suggestedFilename(), /\.csv$/);
    assert.equal(downloads, 2);
  });
});

describe("the same item again on purpose", () => {
  it("a quantity sends the code that many times, each its own scan, one after the other, and counts them", limit,
    async (t) => {
      const { relay, page } = await open(t);
      await page.fill("#quantity", "4");
      await page.dispatchEvent("#quantity", "change");
      assert.equal(await page.textContent("#next-quantity"), "× 4");
      await typeCode(page, "BOX-12");
      await eventually(async () => assert.equal(await page.textContent("#last-outcome"), "4 of 4 typed"));
      const scans = relay.phones[0].scans;
      assert.deepEqual(scans.map((s) => s.code), ["BOX-12", "BOX-12", "BOX-12", "BOX-12"]);
      assert.equal(new Set(scans.map((s) => s.id)).size, 4);
      assert.deepEqual((await history(page)).map((h) => h.outcome), ["Typed · 4/4", "Typed · 3/4", "Typed · 2/4", "Typed · 1/4"]);
      // The quantity was for that scan only.
      assert.equal(await page.inputValue("#quantity"), "1");
      assert.equal(await page.isVisible("#next-quantity"), false);

      await page.click("#again");
      await eventually(async () => assert.equal(scans.length, 5));
      assert.equal(scans[4].code, "BOX-12");
      await eventually(async () => assert.equal(await page.textContent("#last-outcome"), "Typed"));
    });

  it("a code read while a quantity is under way is typed after it, and the history keeps that order", limit, async (t) => {
    const held = [];
    const { relay, page } = await open(t, { answer: (m, p) => held.push(() => p.send(ack(m))) });
    const scans = relay.phones[0].scans;
    await page.fill("#quantity", "3");
    await page.dispatchEvent("#quantity", "change");
    await typeCode(page, "BOX-7");
    await eventually(async () => assert.equal(held.length, 1));
    await typeCode(page, "NEXT-2");
    // One answer at a time, each once its scan is out: the rest of the quantity is sent after NEXT-2 was read.
    for (let i = 0; i < 4; i++) {
      await eventually(async () => assert.equal(held.length, 1));
      held.shift()();
    }
    await eventually(async () => assert.equal(await page.textContent("#last-outcome"), "Typed"));
    assert.deepEqual(scans.map((s) => s.code), ["BOX-7", "BOX-7", "BOX-7", "NEXT-2"]);
    assert.deepEqual((await history(page)).map((h) => `${h.code} ${h.outcome}`),
      ["NEXT-2 Typed", "BOX-7 Typed · 3/3", "BOX-7 Typed · 2/3", "BOX-7 Typed · 1/3"]);
  });

  it("a failure stops the rest and says how many went; a code read meanwhile goes after it", limit, async (t) => {
    let n = 0;
    const { relay, page } = await open(t, {
      // The 4th is refused; each answer comes a moment later, as from a computer typing.
      answer: (m, p) => setTimeout(() => p.send(m.code === "BOX-12" && ++n === 4
        ? { type: "undelivered", id: m.id, reason: "busy" } : ack(m)), 30),
    });
    await page.fill("#quantity", "12");
    await page.dispatchEvent("#quantity", "change");
    await typeCode(page, "BOX-12");
    await typeCode(page, "NEXT-1");
    await eventually(async () => assert.equal(await page.textContent("#last-outcome"), "Typed"));
    assert.deepEqual(relay.phones[0].scans.map((s) => s.code), ["BOX-12", "BOX-12", "BOX-12", "BOX-12", "NEXT-1"]);
    assert.equal(await page.textContent("#toast"), "BOX-12: 3 of 12 typed · 4th: Not sent: too many at once. Slow down · 8 not sent");
    assert.deepEqual((await history(page)).slice(0, 2).map((h) => h.outcome), ["Typed", "Not sent: too many at once. Slow down · 4/12"]);
    assert.deepEqual(await page.$$eval("#history li .again", (b) => b.map((x) => !x.hidden)),
      [false, true, false, false, false]);
  });

  // A phone 6× slower than this machine loses its connection mid-quantity: the scan that was on it goes out again with
  // its id (the relay answers a known id with its ack, never typing it twice), and the quantity carries on from there.
  it("on a slow phone whose connection drops mid-quantity, each scan of it is sent with its own id and counted once",
    limit, async (t) => {
      let dropped = false;
      const { relay, page } = await open(t, {
        timing: { backoffMin: 50, backoffMax: 200 },
        answer: (m, p) => {
          // The 3rd scan's socket dies before its ack leaves; afterwards every scan is answered.
          if (p.scans.filter((s) => s.code === "BOX-5").length === 3 && !dropped) {
            dropped = true;
            p.close();
          } else p.send(ack(m));
        },
      });
      const cdp = await page.context().newCDPSession(page);
      await cdp.send("Emulation.setCPUThrottlingRate", { rate: 6 });
      await page.fill("#quantity", "5");
      await typeCode(page, "BOX-5");
      await eventually(async () => assert.equal(await page.textContent("#last-outcome"), "5 of 5 typed"), 20000);
      const ids = relay.sent.filter((s) => s.code === "BOX-5").map((s) => s.id);
      assert.equal(ids.length, 6, "the 3rd went out twice");
      assert.equal(new Set(ids).size, 5, "with the same id");
      assert.deepEqual((await history(page)).map((h) => h.outcome),
        ["Typed · 5/5", "Typed · 4/5", "Typed · 3/5", "Typed · 2/5", "Typed · 1/5"]);
    });

  it("Stop ends a quantity: the scan under way finishes and no more go", limit, async (t) => {
    let hold = null;
    const { relay, page } = await open(t, { answer: (m, p) => (hold = () => p.send(ack(m))) });
    await page.fill("#quantity", "5");
    await page.dispatchEvent("#quantity", "change");
    await typeCode(page, "BOX-5");
    await eventually(() => assert.ok(hold));
    assert.equal(await page.textContent("#again"), "Stop");
    await page.click("#again");
    hold();
    await eventually(async () => assert.equal(await page.textContent("#last-outcome"), "1 of 5 typed · Stopped · 4 not sent"));
    assert.equal(await page.getAttribute("#last", "data-kind"), "bad");
    assert.equal(relay.phones[0].scans.length, 1);
    assert.equal(await page.textContent("#again"), "+1");
  });
});

describe("a code scanned again by mistake", () => {
  it("off by default; once on, the same code within the time asks first, and only a yes sends it", limit, async (t) => {
    const { relay, page } = await open(t);
    const sent = () => relay.phones[0].scans.map((s) => s.code);
    await typeCode(page, "DUP-1");
    await typeCode(page, "DUP-1");
    await eventually(() => assert.deepEqual(sent(), ["DUP-1", "DUP-1"]));

    assert.equal(await page.inputValue("#repeat-window"), "0");
    await page.selectOption("#repeat-window", "30000");
    await typeCode(page, "DUP-1");
    await page.locator("#ask").waitFor();
    assert.match(await page.textContent("#ask-title"), /^Scanned \d+ s ago\. Send again\?$/);
    assert.equal(await page.textContent("#ask-text"), "DUP-1");
    await page.click("#ask-no");
    await typeCode(page, "OTHER-1");
    await eventually(() => assert.deepEqual(sent(), ["DUP-1", "DUP-1", "OTHER-1"]));
    await typeCode(page, "DUP-1");
    await page.click("#ask-yes");
    await eventually(() => assert.deepEqual(sent(), ["DUP-1", "DUP-1", "OTHER-1", "DUP-1"]));
    // Kept for the next visit; "+1" is on purpose and never asks.
    await page.reload({ waitUntil: "domcontentloaded" });
    await connectedTo(relay, SHELF);
    assert.equal(await page.inputValue("#repeat-window"), "30000");
    await page.click("#again");
    await eventually(() => assert.equal(relay.phones[0].scans.length, 1));
    assert.equal(await page.isVisible("#ask"), false);
  });
});
