// The control page in a real browser against the real korvane and the development relay.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import {
  artifacts,
  closedPort,
  eventually,
  expectOverlay,
  expectText,
  limit,
  launchBrowser,
  startKorvane,
  startRelay,
} from "./harness.mjs";
import { readXlsx } from "../../relay/page-test/read-xlsx.mjs";

const READY = "Ready for scans";
const NOT_RUNNING = [
  "Korvane isn't running",
  "Open it again from the Start menu, Applications or your app menu, then close this tab.",
];
const OFFLINE_REFUSED = "Can't reach korvane.example. Check the internet connection";

let browser;
let relay;

before(async () => {
  relay = await startRelay();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  relay?.stop();
});

// A fresh korvane and a new tab opened on the address that korvane itself would open. Both end with the test.
async function openPage(t, { server, colorScheme, viewport, program } = {}) {
  const korvane = await startKorvane(server ?? relay.origin, {}, program);
  let page;
  // The page goes first: a request it still had out to a stopped korvane would fail after the test had ended.
  t.after(async () => {
    await page?.close();
    korvane.stop();
  });
  page = await browser.context.newPage();
  // Uncaught script errors and refused content fail the test; failed requests are the page's business.
  const faults = [];
  page.on("pageerror", (err) => faults.push(err.message));
  page.on("console", (msg) => msg.text().includes("Content Security Policy") && faults.push(msg.text()));
  t.after(() => assert.deepEqual(faults, []));
  if (colorScheme) await page.emulateMedia({ colorScheme });
  if (viewport) await page.setViewportSize(viewport);
  await page.goto(`${korvane.origin}/?t=${korvane.token}`);
  return { korvane, page };
}

const qrPath = (svg) => svg.match(/ d="([^"]*)"/)?.[1];
const style = (page, selector, property) =>
  page.locator(selector).evaluate((el, p) => getComputedStyle(el).getPropertyValue(p), property);
const isDisabled = (page, selector) => page.locator(selector).evaluate((el) => el.matches(":disabled"));

describe("token and address", () => {
  it("moves the token from the address into the tab and keeps working after a reload", limit, async (t) => {
    const { korvane, page } = await openPage(t);
    await expectText(page, "#status-text", READY);
    assert.equal(page.url(), `${korvane.origin}/`);
    assert.equal(await page.evaluate(() => sessionStorage.getItem("token")), korvane.token);

    const state = await korvane.api("/api/state");
    await expectText(page, "#version", `Version ${state.app.version}`);
    await expectText(page, "#pc-name", state.app.pc);
    assert.equal(await page.locator("#help").getAttribute("href"), state.app.help);
    assert.equal(await page.locator("#qr svg[aria-label='Pairing QR code']").count(), 1);
    assert.equal(await page.locator("#qr svg path").getAttribute("d"), qrPath(state.pair.qr));

    await page.reload();
    await expectText(page, "#status-text", READY);
    assert.equal(page.url(), `${korvane.origin}/`);
    assert.equal(await page.locator("#overlay").isVisible(), false);
  });

  for (const { name, query } of [
    { name: "a fresh tab without a token", query: "" },
    { name: "a tab with a stale token", query: `?t=${"0".repeat(32)}` },
  ]) {
    it(`shows that Korvane isn't running for ${name}`, limit, async (t) => {
      const korvane = await startKorvane(relay.origin);
      t.after(() => korvane.stop());
      const page = await browser.context.newPage();
      t.after(() => page.close());
      await page.goto(`${korvane.origin}/${query}`);
      await expectOverlay(page, ...NOT_RUNNING);
      assert.equal(await page.locator("#status-text").textContent(), "Starting…");
      assert.equal(await korvane.api("/api/ping"), (await korvane.api("/api/state")).app.version);
    });
  }
});

describe("status line", () => {
  const cases = [
    { name: "connected", relay: true, paused: false, text: READY, state: "connected", dot: "rgb(31, 122, 85)" },
    { name: "offline with an error", relay: false, paused: false, text: OFFLINE_REFUSED, state: "offline", dot: "rgb(196, 50, 28)" },
    { name: "paused while offline", relay: false, paused: true, text: "Paused: scans are turned away", state: "offline", dot: "rgb(217, 164, 0)" },
    { name: "paused while connected", relay: true, paused: true, text: "Paused: scans are turned away", state: "connected", dot: "rgb(217, 164, 0)" },
  ];
  for (const c of cases) {
    it(`shows ${c.name}`, limit, async (t) => {
      const server = c.relay ? relay.origin : `http://127.0.0.1:${await closedPort()}`;
      const { korvane, page } = await openPage(t, { server });
      if (c.paused) {
        await expectText(page, "#status-text", c.relay ? READY : OFFLINE_REFUSED);
        await page.locator("#paused").check();
      }
      await expectText(page, "#status-text", c.text);
      assert.equal(await page.locator("#status").getAttribute("data-state"), c.state);
      assert.equal(await page.locator("#status").getAttribute("data-paused"), c.paused ? "" : null);
      assert.equal(await style(page, "#status .dot", "background-color"), c.dot);
      assert.equal((await korvane.api("/api/state")).settings.paused, c.paused);

      if (c.paused) {
        // The relay's own text comes back as soon as the pause ends.
        await page.locator("#paused").uncheck();
        await expectText(page, "#status-text", c.relay ? READY : OFFLINE_REFUSED);
        assert.equal(await page.locator("#status").getAttribute("data-paused"), null);
      }
    });
  }
});

describe("a build for another relay", () => {
  // korvane-other-relay is built with KORVANE_DEFAULT_SERVER set to KORVANE_TEST_OTHER_SERVER (tests/CMakeLists.txt).
  const HOST = "scans.other-relay.test";
  const HELP = "https://scans.other-relay.test:8443/tallyhop/";

  // A relay that takes the connection and never answers keeps Korvane connecting.
  async function silentRelay(t) {
    const held = [];
    const server = net.createServer((socket) => held.push(socket));
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    t.after(() => {
      for (const socket of held) socket.destroy();
      server.close();
    });
    return `http://127.0.0.1:${server.address().port}`;
  }

  const cases = [
    { name: "while connecting", server: silentRelay, text: `Connecting to ${HOST}…` },
    {
      name: "when it can't reach the relay",
      server: async () => `http://127.0.0.1:${await closedPort()}`,
      text: `Can't reach ${HOST}. Check the internet connection`,
    },
  ];
  for (const c of cases) {
    it(`names its own relay's host ${c.name}, in the steps and the help link`, limit, async (t) => {
      const { korvane, page } = await openPage(t, { server: await c.server(t), program: "korvane-other-relay" });
      // As served, before the script has rendered anything.
      const served = await (await fetch(`${korvane.origin}/`)).text();
      assert.ok(served.includes(`It opens the scanner on ${HOST}, paired with`), served);
      assert.ok(served.includes(`<a id="help" href="${HELP}"`), served);

      await expectText(page, "#status-text", c.text);
      assert.equal((await korvane.api("/api/state")).app.help, HELP);
      assert.equal(await page.locator("#help").getAttribute("href"), HELP);
      const steps = await page.locator(".steps").innerText();
      assert.ok(steps.includes(`It opens the scanner on ${HOST}, paired with`), steps);
      assert.ok(!(await page.content()).includes("korvane.example"), "the default build's relay is named");
    });
  }
});

describe("settings", () => {
  it("disables Then press while the mode is copy", limit, async (t) => {
    const { korvane, page } = await openPage(t);
    await expectText(page, "#status-text", READY);
    assert.equal(await isDisabled(page, "#after-set"), false);

    await page.locator("input[name=mode][value=copy]").check();
    await eventually(async () => assert.equal(await isDisabled(page, "input[name=after][value=tab]"), true));
    assert.equal(await style(page, "#after-set", "opacity"), "0.5");
    assert.equal((await korvane.api("/api/state")).settings.mode, "copy");

    await page.locator("input[name=mode][value=type]").check();
    await eventually(async () => assert.equal(await isDisabled(page, "#after-set"), false));
    assert.equal((await korvane.api("/api/state")).settings.mode, "type");
  });

  it("saves each change to the settings file and shows it again after a reload", limit, async (t) => {
    const { korvane, page } = await openPage(t);
    await expectText(page, "#status-text", READY);
    assert.equal(await page.locator("#start-at-login").isChecked(), true);
    // This korvane runs from its build folder: the page says that it never starts by itself.
    assert.equal((await korvane.api("/api/state")).app.loginItem, false);
    await expectText(page, "#start-at-login-note", "Only an installed Korvane starts when you sign in: this copy runs from a build folder.");

    await page.locator("input[name=mode][value=paste]").check();
    await page.locator(".segmented label", { hasText: "Tab" }).click();
    await page.locator("#start-at-login").uncheck();
    await eventually(() => {
      const cfg = korvane.config();
      assert.deepEqual([cfg.mode, cfg.after, cfg.startAtLogin], ["paste", "tab", false]);
    });

    await page.reload();
    await expectText(page, "#status-text", READY);
    await eventually(async () => assert.equal(await page.locator("input[name=mode][value=paste]").isChecked(), true));
    assert.equal(await page.locator("input[name=after][value=tab]").isChecked(), true);
    assert.equal(await page.locator("input[name=after][value=enter]").isChecked(), false);
    assert.equal(await page.locator("#start-at-login").isChecked(), false);
    assert.equal(await style(page, ".segmented input:checked + span", "background-color"), "rgb(31, 74, 62)");
  });
});

describe("new pairing code", () => {
  it("arms on the first click and shows a new code on the second", limit, async (t) => {
    const { korvane, page } = await openPage(t);
    await expectText(page, "#status-text", READY);
    const before = await page.locator("#qr svg path").getAttribute("d");
    const oldKey = korvane.config().key;
    const button = page.locator("#new-pair");

    await button.click();
    assert.equal(await button.textContent(), "Click again to unpair phones");
    assert.equal(await button.getAttribute("data-armed"), "");
    assert.equal(await style(page, "#new-pair", "background-color"), "rgb(196, 50, 28)");
    assert.equal(korvane.config().key, oldKey);

    await button.click();
    assert.equal(await button.textContent(), "New pairing code");
    assert.equal(await button.getAttribute("data-armed"), null);
    await eventually(async () => assert.notEqual(await page.locator("#qr svg path").getAttribute("d"), before));
    const state = await korvane.api("/api/state");
    assert.notEqual(korvane.config().key, oldKey);
    assert.ok(state.pair.url.includes(`#pair=${korvane.config().key}&`));
    assert.equal(await page.locator("#qr svg path").getAttribute("d"), qrPath(state.pair.qr));
    await expectText(page, "#status-text", READY);
  });
});

describe("test button", () => {
  const cases = [
    { mode: "type", text: "It works. Your scans will arrive the same way." },
    { mode: "copy", text: "Copied. Paste it into the box to check." },
    { mode: "type-copy", text: "It works, and the code is on the clipboard too. Your scans will arrive the same way." },
  ];
  for (const { mode, text } of cases) {
    it(`reports a dry-run test in mode ${mode}`, limit, async (t) => {
      const { korvane, page } = await openPage(t);
      await korvane.api("/api/settings", { mode });
      await eventually(async () => assert.equal(await page.locator(`input[name=mode][value=${mode}]`).isChecked(), true));
      await page.locator("#test-box").fill("left over");

      // The answer is held until the page has been looked at, so how fast the machine is doesn't matter.
      let release;
      const held = new Promise((resolve) => (release = resolve));
      let asked;
      const sent = new Promise((resolve) => (asked = resolve));
      await page.route("**/api/test", async (route) => {
        asked();
        await held;
        await route.continue();
      });
      await page.locator("#test").click();
      await sent;
      // While the answer is out, the box is ready and focused.
      assert.equal(await page.locator("#test-result").textContent(), "Typing a sample code…");
      assert.equal(await page.locator("#test-box").inputValue(), "");
      assert.equal(await page.evaluate(() => document.activeElement.id), "test-box");
      release();

      await expectText(page, "#test-result", text);
      assert.deepEqual((await korvane.api("/api/state")).scans, []);
      assert.equal(await page.locator("#no-scans").isVisible(), true);
    });
  }

  it("shows the server's refusal as the result", limit, async (t) => {
    const { page } = await openPage(t);
    await expectText(page, "#status-text", READY);
    await page.route("**/api/test", (route) =>
      route.fulfill({ status: 403, contentType: "text/plain; charset=utf-8", body: "Forbidden\n" }),
    );
    await page.locator("#test").click();
    await expectText(page, "#test-result", "Forbidden");
  });
});

describe("recent scans", () => {
  it("shows a markup code as text, a refused scan with its reason, and clears", limit, async (t) => {
    const { korvane, page } = await openPage(t);
    await expectText(page, "#status-text", READY);
    const key = korvane.config().key;
    const markup = `<img src=x onerror="window.injected=1"><b>bold</b> &amp; "quoted"`;

    const sent = await relay.scan(key, markup);
    assert.equal(sent.status, 200, sent.body);
    await eventually(async () => assert.equal(await page.locator("#scans li").count(), 1));
    const row = page.locator("#scans li").first();
    assert.equal(await row.locator(".code").textContent(), markup);
    assert.equal(await page.locator("#scans img, #scans b").count(), 0);
    assert.equal(await page.evaluate(() => window.injected), undefined);
    assert.equal(await row.locator(".result").textContent(), "Typed");
    assert.equal(await row.locator(".result").getAttribute("data-bad"), null);
    assert.equal(await row.locator(".reason").count(), 0);
    const [scan] = (await korvane.api("/api/state")).scans;
    assert.equal(await row.locator("time").getAttribute("datetime"), scan.at);
    assert.match(await row.locator("time").textContent(), /^\d{1,2}:\d\d:\d\d\s[AP]M$/);
    assert.equal(await page.locator("#no-scans").isVisible(), false);
    assert.equal(await page.locator("#clear").isVisible(), true);

    await page.locator("#paused").check();
    await expectText(page, "#status-text", "Paused: scans are turned away");
    await relay.scan(key, "4006381333931");
    await eventually(async () => assert.equal(await page.locator("#scans li").count(), 2));
    const refused = page.locator("#scans li").first();
    assert.equal(await refused.locator(".code").textContent(), "4006381333931");
    assert.equal(await refused.locator(".result").textContent(), "Not typed");
    assert.equal(await refused.locator(".result").getAttribute("data-bad"), "");
    assert.equal(await refused.locator(".reason").textContent(), "Paused on the computer");

    // Exported oldest first, with the computer's name and the reason of a refusal; the markup's quotes quoted.
    const [download] = await Promise.all([page.waitForEvent("download"), page.locator("#export").click()]);
    assert.match(download.suggestedFilename(), /^korvane-scans-\d{4}-\d\d-\d\d\.csv$/);
    const lines = fs.readFileSync(await download.path(), "utf8").split("\r\n");
    const pc = (await korvane.api("/api/state")).app.pc;
    assert.deepEqual(lines.map((l) => l.replace(/^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,/, "")), ["\ufefftime,computer,code,outcome",
      `${pc},"${markup.replace(/"/g, '""')}",Typed`, `${pc},4006381333931,Not typed: Paused on the computer`, ""]);
    assert.equal(lines[1].slice(0, 19), scan.at.slice(0, 19).replace("T", " "), "the computer's local time, as it says");

    // The same as a spreadsheet, read back by openpyxl: codes as text cells, times as dates.
    const [sheet] = await Promise.all([page.waitForEvent("download"), page.locator("#export-xlsx").click()]);
    assert.match(sheet.suggestedFilename(), /^korvane-scans-\d{4}-\d\d-\d\d\.xlsx$/);
    const read = await readXlsx(await sheet.path());
    assert.deepEqual(read.rows.map((r) => r.slice(1).map((c) => [c.t, c.v])), [
      [["s", "computer"], ["s", "code"], ["s", "outcome"]],
      [["s", pc], ["s", markup], ["s", "Typed"]],
      [["s", pc], ["s", "4006381333931"], ["s", "Not typed: Paused on the computer"]]]);
    assert.deepEqual(read.rows[1][0], { t: "d", fmt: "yyyy-mm-dd hh:mm:ss", v: scan.at.slice(0, 19).replace("T", " "),
      u: null });

    await page.locator("#clear").click();
    await eventually(async () => assert.equal(await page.locator("#scans li").count(), 0));
    assert.equal(await page.locator("#no-scans").isVisible(), true);
    assert.equal(await page.locator("#clear").isVisible(), false);
    assert.equal(await page.locator("#export").isVisible(), false);
    assert.equal(await page.locator("#export-xlsx").isVisible(), false);
    assert.deepEqual((await korvane.api("/api/state")).scans, []);
  });
});

describe("quit", () => {
  it("shows the quit overlay and Korvane ends", limit, async (t) => {
    const { korvane, page } = await openPage(t);
    await expectText(page, "#status-text", READY);
    await page.locator("#quit").click();
    await expectOverlay(page, "Korvane has quit", "You can close this tab. Open the app again whenever you want to scan.");
    assert.equal(await korvane.exited, 0);
    assert.equal(fs.existsSync(korvane.instanceFile), false);

    // The page has stopped for good: becoming visible again asks for nothing and keeps the quit overlay.
    const asked = [];
    page.on("request", (request) => asked.push(request.url()));
    await page.evaluate(async () => {
      document.dispatchEvent(new Event("visibilitychange"));
      await new Promise((resolve) => setTimeout(resolve, 100));
    });
    assert.deepEqual(asked, []);
    assert.equal(await page.locator("#overlay-title").textContent(), "Korvane has quit");
  });
});

describe("look", () => {
  const schemes = [
    { colorScheme: "light", background: "rgb(242, 244, 243)", card: "rgb(255, 255, 255)" },
    { colorScheme: "dark", background: "rgb(14, 20, 18)", card: "rgb(21, 29, 26)" },
  ];
  for (const { colorScheme, background, card } of schemes) {
    it(`draws the ${colorScheme} scheme`, limit, async (t) => {
      const { korvane, page } = await openPage(t, { colorScheme });
      await expectText(page, "#status-text", READY);
      await relay.scan(korvane.config().key, "4006381333931");
      await eventually(async () => assert.equal(await page.locator("#scans li").count(), 1));
      assert.equal(await style(page, "body", "background-color"), background);
      assert.equal(await style(page, "section[aria-labelledby=pair-heading]", "background-color"), card);
      fs.mkdirSync(artifacts, { recursive: true });
      await page.screenshot({ path: path.join(artifacts, `control-${colorScheme}.png`), fullPage: true });

      // The code as drawn on the label is what a phone's camera reads.
      const label = path.join(artifacts, `qr-${colorScheme}.png`);
      await page.locator("#qr").screenshot({ path: label });
      const read = spawnSync("zbarimg", ["--quiet", "--raw", label], { encoding: "utf8" });
      assert.equal(read.status, 0, read.stderr);
      assert.equal(read.stdout.trim(), (await korvane.api("/api/state")).pair.url);
    });
  }

  it("puts the cards in two columns from 820 pixels and in one below", limit, async (t) => {
    const { page } = await openPage(t);
    await expectText(page, "#status-text", READY);
    const pair = page.locator("section[aria-labelledby=pair-heading]");
    const scan = page.locator("section[aria-labelledby=scan-heading]");
    let [a, b] = [await pair.boundingBox(), await scan.boundingBox()];
    assert.ok(b.x > a.x + a.width && Math.abs(a.y - b.y) < 1, "side by side at 1100 pixels");

    await page.setViewportSize({ width: 700, height: 900 });
    [a, b] = [await pair.boundingBox(), await scan.boundingBox()];
    assert.ok(Math.abs(a.x - b.x) < 1 && b.y > a.y + a.height, "stacked at 700 pixels");
  });
});

// Documents that this build of korvane never serves: the real one with one part changed on its way to the page.
describe("rendering of other state documents", () => {
  let korvane;
  before(async () => {
    korvane = await startKorvane(relay.origin);
  });
  after(() => korvane?.stop());

  async function openWith(t, patch) {
    const page = await browser.context.newPage();
    t.after(() => page.close());
    await page.route("**/api/state", async (route) => {
      const response = await route.fetch();
      const doc = await response.json();
      patch(doc);
      await route.fulfill({ response, json: doc });
    });
    await page.goto(`${korvane.origin}/?t=${korvane.token}`);
    return page;
  }

  const at = "2026-03-04T05:06:07.5+01:00";
  const cases = [
    {
      name: "offline without an error",
      patch: (d) => (d.relay = { error: "", state: "offline" }),
      check: (page) => expectText(page, "#status-text", "Offline"),
    },
    {
      name: "a state word the page doesn't know",
      patch: (d) => (d.relay = { error: "", state: "sleeping" }),
      check: (page) => expectText(page, "#status-text", "sleeping"),
    },
    {
      name: "a failed scan without a reason and a scan with an unknown action",
      patch: (d) =>
        (d.scans = [
          { at, code: "A1", ok: false },
          { at, code: "B2", ok: true, action: "beamed" },
        ]),
      async check(page) {
        await eventually(async () => assert.equal(await page.locator("#scans li").count(), 2));
        assert.deepEqual(await page.locator("#scans .result").allTextContents(), ["Not typed", "Done"]);
        assert.equal(await page.locator("#scans .reason").count(), 0);
      },
    },
    {
      name: "no setup notes",
      patch: (d) => (d.notes = []),
      async check(page) {
        await expectText(page, "#status-text", READY);
        assert.equal(await page.locator("#notes-card").isVisible(), false);
      },
    },
    {
      name: "an installed copy",
      patch: (d) => (d.app.loginItem = true),
      async check(page) {
        await expectText(page, "#status-text", READY);
        assert.equal(await page.locator("#start-at-login-row").isVisible(), true);
        assert.equal(await page.locator("#start-at-login-note").isVisible(), false);
      },
    },
    {
      name: "a store build",
      patch: (d) => (d.app.store = true),
      async check(page) {
        await eventually(async () => assert.equal(await page.locator("#store-startup").isVisible(), true));
        assert.equal(
          await page.locator("#store-startup").textContent(),
          "Starts when you sign in to this computer. Change that in Windows Settings",
        );
        assert.equal(await page.locator("#start-at-login-row").isVisible(), false);
        assert.equal(await page.locator("#uninstall").isVisible(), false);
        await page.locator("#startup-settings").click();
        assert.equal(await page.locator("#overlay").isVisible(), false);
      },
    },
  ];
  for (const { name, patch, check } of cases) {
    it(`shows ${name}`, limit, async (t) => check(await openWith(t, patch)));
  }
});

describe("uninstall", () => {
  const cases = [
    { os: "darwin", text: "Its settings and login item are gone. Drag Korvane from Applications to the Trash to finish." },
    { os: "linux", text: "Its settings, shortcut and login item are gone. You can close this tab." },
  ];
  for (const { os, text } of cases) {
    it(`shows the removed overlay for ${os}`, limit, async (t) => {
      const korvane = await startKorvane(relay.origin);
      const page = await browser.context.newPage();
      // The page before korvane: its next look at the state would fail after the test had ended.
      t.after(async () => {
        await page.close();
        korvane.stop();
      });
      await page.route("**/api/state", async (route) => {
        const response = await route.fetch();
        const doc = await response.json();
        doc.app.os = os;
        await route.fulfill({ response, json: doc });
      });
      await page.goto(`${korvane.origin}/?t=${korvane.token}`);
      await expectText(page, "#status-text", READY);
      await page.locator("#uninstall").click();
      assert.equal(await page.locator("#overlay").isVisible(), false);
      await page.locator("#uninstall").click();
      await expectOverlay(page, "Korvane has been removed", text);
    });
  }
});
