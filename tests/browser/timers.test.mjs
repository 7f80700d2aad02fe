// What the page does with time: the two-click buttons' 4000 ms and the polling. The page's clock is faked, so
// nothing waits for real; this file has a browser of its own because a fake clock holds for the whole context.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { eventually, expectText, launchBrowser, limit, startKorvane, startRelay } from "./harness.mjs";

let browser;
let relay;

before(async () => {
  relay = await startRelay();
  browser = await launchBrowser();
  await browser.context.clock.install();
});

after(async () => {
  await browser?.close();
  relay?.stop();
});

describe("two-click buttons", () => {
  const cases = [
    { id: "new-pair", normal: "New pairing code", armed: "Click again to unpair phones" },
    { id: "uninstall", normal: "Uninstall", armed: "Click again to uninstall" },
  ];
  for (const { id, normal, armed } of cases) {
    it(`${normal} returns to its label after 4000 ms and does nothing`, limit, async (t) => {
      const korvane = await startKorvane(relay.origin);
      t.after(() => korvane.stop());
      const page = await browser.context.newPage();
      t.after(() => page.close());
      await page.goto(`${korvane.origin}/?t=${korvane.token}`);
      await expectText(page, "#status-text", "Ready for scans");
      const before = await korvane.api("/api/state");
      const button = page.locator(`#${id}`);

      // Time stands still from here on, so only the test moves it.
      await browser.context.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
      await button.click();
      assert.equal(await button.textContent(), armed);
      await browser.context.clock.fastForward(3900);
      assert.equal(await button.textContent(), armed);
      assert.equal(await button.getAttribute("data-armed"), "");

      await browser.context.clock.fastForward(200);
      assert.equal(await button.textContent(), normal);
      assert.equal(await button.getAttribute("data-armed"), null);

      // Still running, with the same pairing, and the page still live.
      const now = await korvane.api("/api/state");
      assert.equal(now.pair.url, before.pair.url);
      assert.equal(await page.locator("#overlay").isVisible(), false);

      // A click after the timer only arms again.
      await button.click();
      assert.equal(await button.textContent(), armed);
      assert.equal((await korvane.api("/api/state")).pair.url, before.pair.url);
      await browser.context.clock.resume();
    });
  }
});

describe("polling", () => {
  it("polls each second while visible, never while hidden, and once on becoming visible", limit, async (t) => {
    const korvane = await startKorvane(relay.origin);
    t.after(() => korvane.stop());
    const page = await browser.context.newPage();
    t.after(() => page.close());
    // Headless tabs are always visible; the test decides instead.
    await page.addInitScript(() => {
      Object.defineProperty(document, "visibilityState", { get: () => (window.testHidden ? "hidden" : "visible") });
    });
    await page.goto(`${korvane.origin}/?t=${korvane.token}`);
    await expectText(page, "#status-text", "Ready for scans");

    await browser.context.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    let polls = 0;
    page.on("request", (request) => request.url().endsWith("/api/state") && polls++);
    const clock = browser.context.clock;
    for (const expected of [1, 2, 3]) {
      await clock.fastForward(1000);
      await eventually(() => assert.equal(polls, expected));
    }

    const setHidden = (hidden) =>
      page.evaluate((h) => {
        window.testHidden = h;
        document.dispatchEvent(new Event("visibilitychange"));
      }, hidden);
    await setHidden(true);
    await clock.fastForward(5000);
    await setHidden(false);
    await eventually(() => assert.equal(polls, 4));
    assert.equal(await page.evaluate(() => fetch("/").then(() => "settled")), "settled");
    assert.equal(polls, 4, "no poll while hidden, one on becoming visible");
    await clock.resume();
  });
});
