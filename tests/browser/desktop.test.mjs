// Korvane typing for real on an X11 desktop: Xvfb, the real korvane and development relay, a headed chromium,
// xdotool and xclip. No window manager runs, so the browser window is focused with `xdotool windowfocus`.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { setTimeout as delay } from "node:timers/promises";
import { chromium } from "playwright-core";
import { eventually, expectText, limit, startKorvane, startRelay, startXvfb } from "./harness.mjs";

const missingTools = ["/usr/bin/Xvfb", "/usr/bin/xdotool", "/usr/bin/xclip"].filter((t) => !fs.existsSync(t));
const skip = missingTools.length ? `needs ${missingTools.join(", ")}: install xvfb, xdotool and xclip (scripts/setup)` : false;

const CODE = "4006381333931";
let xvfb, display, relay, korvane, context, page, profile;

function x(tool, args, input) {
  return execFileSync(tool, args, { env: { ...process.env, DISPLAY: display }, input, encoding: "utf8", timeout: 10000 });
}

const clipboard = () => x("/usr/bin/xclip", ["-selection", "clipboard", "-o"]);

// The real korvane on the Xvfb display, typing for real.
const startDesktopKorvane = (server) =>
  startKorvane(server, { DISPLAY: display, KORVANE_DRY_RUN: undefined, WAYLAND_DISPLAY: undefined });

// Gives the browser window the keyboard focus of the X server, as a window manager would on a click.
async function focusBrowser() {
  const ids = await eventually(() => {
    const out = x("/usr/bin/xdotool", ["search", "--onlyvisible", "--class", "chromium"]).trim();
    assert.ok(out, "no visible chromium window yet");
    return out.split("\n");
  }, 15000);
  // The last visible window of the class is the top-level one that holds the page.
  x("/usr/bin/xdotool", ["windowfocus", "--sync", ids[ids.length - 1]]);
}

before(async () => {
  if (skip) return;
  ({ child: xvfb, display } = await startXvfb());
  relay = await startRelay();
  korvane = await startDesktopKorvane(relay.origin);
  profile = fs.mkdtempSync(path.join(os.tmpdir(), "korvane-chromium-"));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: false,
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-sync",
      "--disable-component-update", "--window-position=0,0", "--window-size=1100,900"],
    env: { ...process.env, DISPLAY: display },
  });
  page = context.pages()[0] ?? (await context.newPage());
  await page.goto(`${korvane.origin}/?t=${korvane.token}`);
  await focusBrowser();
});

after(async () => {
  await context?.close();
  if (profile) fs.rmSync(profile, { recursive: true, force: true });
  korvane?.stop();
  relay?.stop();
  xvfb?.kill("SIGKILL");
});

test("Test types the sample code into the test box through xdotool", { ...limit, skip }, async () => {
  await korvane.api("/api/settings", { mode: "type", after: "enter" });
  await page.click("#test");
  await expectText(page, "#test-result", "It works. Your scans will arrive the same way.", 15000);
  assert.equal(await page.inputValue("#test-box"), CODE);
});

// A text field that records the after-key; Tab is kept from moving the focus. The listener is added from the test:
// the page keeps the control page's origin and policy, which refuses inline scripts.
async function showField() {
  await page.setContent(`<!doctype html><title>field</title><input id="field" autocomplete="off">`);
  await page.evaluate(() => {
    window.keys = [];
    document.getElementById("field").addEventListener("keydown", (e) => {
      if (e.key === "Enter" || e.key === "Tab") window.keys.push(e.key);
      if (e.key === "Tab") e.preventDefault();
    });
  });
  await page.click("#field");
}

const scanCases = [
  { mode: "type", after: "enter", code: "4006381333931", key: "Enter", copied: false },
  { mode: "type-copy", after: "tab", code: "978-3-16-148410-0", key: "Tab", copied: true },
  { mode: "paste", after: "enter", code: "PASTE 42/é", key: "Enter", copied: true },
  { mode: "paste", after: "none", code: "5901234123457", key: null, copied: true },
];

for (const c of scanCases) {
  test(`a scan in mode ${c.mode} with ${c.after} arrives in the focused field`, { ...limit, skip }, async () => {
    await korvane.api("/api/settings", { mode: c.mode, after: c.after });
    await showField();
    const res = await eventually(async () => {
      const r = await relay.scan(korvane.config().key, c.code);
      assert.equal(r.status, 200, r.body);
      return r;
    }, 15000);
    assert.match(res.body, /"ok":true/);
    await eventually(async () => assert.equal(await page.inputValue("#field"), c.code));
    await eventually(async () => assert.deepEqual(await page.evaluate(() => window.keys), c.key ? [c.key] : []));
    if (c.copied) assert.equal(clipboard(), c.code);
  });
}

test("a scan in mode copy puts the code on the clipboard and types nothing", { ...limit, skip }, async () => {
  await korvane.api("/api/settings", { mode: "copy", after: "enter" });
  await showField();
  const code = "COPY-ONLY-77";
  const res = await relay.scan(korvane.config().key, code);
  assert.equal(res.status, 200, res.body);
  assert.equal(clipboard(), code);
  await delay(300);  // typing, were it wrongly done, would have arrived by now
  assert.equal(await page.inputValue("#field"), "");
});
