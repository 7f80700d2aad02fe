// The clerk's words: no engineering word on the scanner page, its help page or Korvane's control page, in the states
// they show, as the browser lays them out (innerText, the title, and what a screen reader names and describes); and
// the control page words each outcome of a scan as the phone does, from the module both read.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { answered } from "../../relay/shared/outcomes.js";
import { eventually, launchBrowser, limit, startKorvane, startRelay } from "./harness.mjs";
import { startFakeRelay } from "./fake-relay.mjs";
import { history, launchPhone, pairingLink, typeCode } from "./scanner-harness.mjs";

const ENGINEERING = /\b(relay|relays|x ?server|xtest|websockets?|acks?|acknowledge?ment)\b/i;
// The relay status sentences Korvane's control page shows word for word, as they were specified.
const FIXED = ["The relay didn't accept this computer's pairing key", "Disconnected from the relay. Reconnecting"];

const PC = "DESKTOP-7K3J9QF";
const KEY = "Fake_Fake_Fake_Fake_Fa";

// Everything of the page a person can read or hear now, one text a line.
function readable(page) {
  return page.evaluate(() => {
    const out = [document.title, document.body.innerText];
    for (const el of document.querySelectorAll("*")) {
      if (!el.checkVisibility()) continue;
      for (const name of ["aria-label", "aria-description", "title", "placeholder", "alt"]) {
        if (el.hasAttribute(name)) out.push(el.getAttribute(name));
      }
      for (const name of ["aria-describedby", "aria-labelledby"]) {
        for (const id of (el.getAttribute(name) ?? "").split(/\s+/).filter(Boolean)) {
          out.push(document.getElementById(id)?.textContent ?? "");
        }
      }
    }
    return out.join("\n");
  });
}

// Fails with the state's name and every line that holds an engineering word.
async function expectPlain(page, state) {
  const text = await readable(page);
  const bad = text.split("\n").filter((line) => ENGINEERING.test(FIXED.reduce((l, f) => l.replaceAll(f, ""), line)));
  assert.deepEqual(bad, [], `${state}: ${bad.join(" | ")}`);
  return text;
}

describe("the scanner page and its help page", () => {
  let phone;
  before(async () => {
    phone = await launchPhone({});
  });
  after(() => phone?.close());

  it("speak of the phone, the computer and the code in every state", limit, async (t) => {
    // Each code is answered as its name says; the others are typed.
    const answers = {
      PAUSED: { ok: false, error: "Paused on the computer" },
      SCREEN: { ok: false, error: "Couldn't type: the computer's screen isn't answering" },
    };
    const relay = await startFakeRelay({
      answer: (m, p) => {
        if (m.code.startsWith("UNDELIVERED-")) {
          return p.send({ type: "undelivered", id: m.id, reason: m.code.slice(12).toLowerCase() });
        }
        const a = answers[m.code] ?? { ok: true, action: "typed", error: "" };
        p.send({ type: "ack", id: m.id, action: "", error: "", ...a });
      },
    });
    t.after(() => relay.close());

    const unpaired = await phone.open(`${relay.origin}/tallyhop/scan/`);
    t.after(() => unpaired.context.close());
    await eventually(async () => assert.equal(await unpaired.page.isVisible("#unpaired"), true));
    await expectPlain(unpaired.page, "not paired");
    await unpaired.page.goto(`${relay.origin}/tallyhop/scan/#pair=short`);
    await eventually(async () => assert.equal(await unpaired.page.textContent("#unpaired-title"),
      "This pairing link is incomplete"));
    await expectPlain(unpaired.page, "an incomplete link");

    // The help page: its pictures all there, and nothing it loads or links from another origin.
    const help = await unpaired.context.newPage();
    await help.goto(`${relay.origin}/tallyhop/`, { waitUntil: "load" });
    await expectPlain(help, "the help page");
    const pictures = await help.$$eval("img", (imgs) => imgs.map((i) => ({ src: i.src, shown: i.naturalWidth > 0 })));
    assert.ok(pictures.length >= 5, `${pictures.length} pictures`);
    assert.deepEqual(pictures.filter((p) => !p.shown), []);
    const foreign = await help.$$eval("[src], [href]", (els) =>
      els.map((e) => e.src || e.href).filter((u) => new URL(u).origin !== location.origin));
    assert.deepEqual(foreign, []);

    const tab = await phone.open(pairingLink(relay.origin, KEY, PC), { timing: { tick: 100, flash: 300, backoffMin: 50,
      backoffMax: 200 } });
    t.after(() => tab.context.close());
    const { page, context } = tab;
    await eventually(() => assert.equal(relay.phones.length, 1), 20000);
    await eventually(async () => assert.equal(await page.textContent("#status-text"), "Connected"));
    await expectPlain(page, "connected");

    const codes = ["4006381333931", "PAUSED", "SCREEN", "UNDELIVERED-OFFLINE", "UNDELIVERED-TOO-BIG",
      "UNDELIVERED-BUSY", "UNDELIVERED-REPLACED", "UNDELIVERED-CONFLICT", "UNDELIVERED-LATER"];
    for (const code of codes) {
      await typeCode(page, code);
      await eventually(async () => assert.notEqual((await history(page))[0]?.kind, "wait"));
      await expectPlain(page, `after ${code}`);
    }
    assert.deepEqual((await history(page)).map((h) => h.outcome).slice(0, 3), ["Not sent", "Not sent: scan it again",
      "Not sent: new pairing code"]);

    for (const [status, state] of [[{ computer: true, paused: true }, "paused"], [{ computer: false }, "offline"],
      [{ computer: false, replaced: true }, "replaced"]]) {
      relay.status(status);
      await eventually(async () => assert.equal(await page.getAttribute("#status", "data-state"), state));
      await expectPlain(page, state);
    }
    relay.status({ computer: true });

    // No connection, and then no network: each says only what is known.
    await relay.close();
    await eventually(async () => assert.equal(await page.getAttribute("#status", "data-state"), "down"));
    assert.equal(await page.textContent("#status-text"),
      "Can't reach the scanning service. Trying again… If this lasts, reload the page");
    await expectPlain(page, "no connection");
    await context.setOffline(true);
    await eventually(async () => assert.equal(await page.textContent("#status-text"),
      "This phone is offline. Check its Wi-Fi or mobile data. Trying again…"));
    await expectPlain(page, "no network");
  });
});

describe("Korvane's control page", () => {
  let browser, relay;
  before(async () => {
    relay = await startRelay();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    relay?.stop();
  });

  async function open(t, env) {
    const korvane = await startKorvane(relay.origin, env);
    const page = await browser.context.newPage();
    t.after(async () => {
      await page.close();
      korvane.stop();
    });
    await page.goto(`${korvane.origin}/?t=${korvane.token}`);
    await eventually(async () => assert.equal(await page.textContent("#status-text"), "Ready for scans"));
    return { korvane, page };
  }

  // The setup notes differ by desktop: an X11 session, and a Wayland one whose compositor isn't there.
  const desktops = [
    { name: "X11", env: { DISPLAY: ":98", WAYLAND_DISPLAY: undefined } },
    { name: "Wayland", env: { DISPLAY: undefined, WAYLAND_DISPLAY: "korvane-test-none" } },
  ];
  for (const d of desktops) {
    it(`speaks plainly on ${d.name}: ready, paused with a refused scan, tested`, limit, async (t) => {
      const { korvane, page } = await open(t, d.env);
      await expectPlain(page, "ready");
      const key = korvane.config().key;
      await relay.scan(key, "4006381333931");
      await page.locator("#paused").check();
      await relay.scan(key, "4006381333931");
      await eventually(async () => assert.equal(await page.locator("#scans li").count(), 2));
      await expectPlain(page, "paused, a typed and a refused scan");
      await page.locator("#test").click();
      await eventually(async () => assert.notEqual(await page.textContent("#test-result"), "Typing a sample code…"));
      await expectPlain(page, "tested");
    });
  }

  it("words each outcome as the phone does", limit, async (t) => {
    const korvane = await startKorvane(relay.origin);
    const page = await browser.context.newPage();
    t.after(async () => {
      await page.close();
      korvane.stop();
    });
    const at = "2026-03-04T05:06:07.5+01:00";
    const scans = [
      { ok: true, action: "typed" }, { ok: true, action: "typed-copied" }, { ok: true, action: "pasted" },
      { ok: true, action: "copied" }, { ok: true, action: "beamed" }, { ok: false, error: "Paused on the computer" },
      { ok: false, error: "Nothing to type" }, { ok: false, action: "copied", error: "Couldn't copy: the clipboard didn't take the code" },
      { ok: false, error: "" },
    ].map((s, i) => ({ at, code: `C${i}`, action: "", error: "", ...s }));
    await page.route("**/api/state", async (route) => {
      const response = await route.fetch();
      const doc = await response.json();
      doc.scans = scans;
      await route.fulfill({ response, json: doc });
    });
    await page.goto(`${korvane.origin}/?t=${korvane.token}`);
    await eventually(async () => assert.equal(await page.locator("#scans li").count(), scans.length));
    const rows = await page.$$eval("#scans li", (lis) => lis.map((li) => ({
      result: li.querySelector(".result").textContent,
      reason: li.querySelector(".reason")?.textContent ?? "",
      bad: li.querySelector(".result").hasAttribute("data-bad"),
    })));
    assert.deepEqual(rows, scans.map((s) => {
      const { kind, result, reason } = answered(s);
      return { result, reason, bad: kind !== "ok" };
    }));
    assert.equal(rows[5].result + ": " + rows[5].reason, "Not typed: Paused on the computer");
  });
});
