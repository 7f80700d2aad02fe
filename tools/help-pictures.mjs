// Makes the help page's pictures (relay/public/tallyhop/help/*.webp) from the real scanner page: Debian's chromium as
// a 360 × 740 phone, its camera a video of a label drawn by zint, and the stand-in relay of the browser tests saying on
// cue what a computer answers. Run by scripts/help-pictures, never by the page build: the pictures are committed.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import { startFakeRelay } from "../tests/browser/fake-relay.mjs";
import { eventually } from "../tests/support/processes.mjs";
import { launchPhone, makeVideos, pairingLink, tempDir, typeCode, videos } from "../tests/browser/scanner-harness.mjs";

const run = promisify(execFile);
const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const out = path.join(root, "relay/public/tallyhop/help");
const size = { width: 360, height: 740 };
const DESK = { key: "Help_Desk_Help_Desk_He", pc: "DESKTOP-7K3J9QF" };
const RECEPTION = { key: "Help_Reception_Help_Re", pc: "Reception-Laptop-2" };
const EAN = "4006381333931";

// The camera's videos: a code held in view for long (the page sends it once), and a GS1 DataMatrix of a pharmacy pack.
Object.assign(videos, {
  helpEan: { segments: [{ zint: ["-b", "13", "-d", "400638133393", "--scale=3"], seconds: 60 }] },
  helpGs1: { segments: [{ zint: ["-b", "71", "--gs1", "-d", "[01]04006381333931[17]270331[10]LOT12[21]SN9",
    "--scale=8"], seconds: 60 }] },
  helpEmpty: { segments: [{ seconds: 1 }] },
});

const work = tempDir("korvane-help-pictures-");
const made = await makeVideos(work, ["helpEan", "helpGs1", "helpEmpty"]);
fs.mkdirSync(out, { recursive: true });

// Every picture: its name, the camera, and what puts the page in its state. `shot` (optional) scrolls to what the
// picture shows and returns the part of the screen to take; by default the top 600 px of the screen. The help page
// gives each picture's size (360 × 600, the scans 360 × 280): change both together.
const pictures = [
  {
    name: "scanning", video: "helpEan",
    async state({ page }) {
      await eventually(async () => assert.equal(await page.textContent("#last-outcome"), "Typed"), 30000);
    },
  },
  {
    name: "refused", video: "helpEmpty",
    answer: (m, p) => p.send({ type: "ack", id: m.id, ok: false, action: "", error: "Paused on the computer" }),
    async state({ page, relay }) {
      relay.status({ computer: true, paused: true });
      await typeCode(page, EAN);
      await eventually(async () => assert.equal(await page.textContent("#again"), "Send again"));
    },
  },
  {
    name: "computers", video: "helpEmpty",
    async state({ page, relay }) {
      await page.goto(pairingLink(relay.origin, RECEPTION.key, RECEPTION.pc), { waitUntil: "domcontentloaded" });
      await eventually(async () => assert.equal(await page.locator("#computers button").count(), 2));
      await typeCode(page, "5901234123457");
      await eventually(async () => assert.equal(await page.textContent("#last-outcome"), "Typed"));
    },
  },
  {
    name: "quantity", video: "helpEmpty",
    async state({ page }) {
      await page.fill("#quantity", "12");
      await page.dispatchEvent("#quantity", "change");
      await typeCode(page, EAN);
      await eventually(async () => assert.equal(await page.textContent("#last-outcome"), "12 of 12 typed"), 30000);
      await page.fill("#quantity", "6");
      await page.dispatchEvent("#quantity", "change");
    },
  },
  {
    name: "again", video: "helpEmpty",
    async state({ page }) {
      await page.selectOption("#repeat-window", "30000");
      await typeCode(page, EAN);
      await eventually(async () => assert.equal(await page.textContent("#last-outcome"), "Typed"));
      await typeCode(page, EAN);
      await page.locator("#ask").waitFor({ state: "visible" });
    },
  },
  {
    name: "gs1", video: "helpGs1",
    async state({ page }) {
      await eventually(async () => assert.equal(await page.textContent("#last-outcome"), "Typed"), 30000);
      await eventually(async () => assert.equal(await page.isVisible("#last-parts"), true));
    },
  },
  {
    name: "scans", video: "helpEmpty",
    async state({ page }) {
      for (const code of ["4006381333931", "5901234123457", "SHELF-0042-B"]) {
        await typeCode(page, code);
        await eventually(async () => assert.equal(await page.textContent("#last-outcome"), "Typed"));
      }
    },
    async shot(page) {
      return page.$eval("#history-section", (el) => {
        el.scrollIntoView();
        const r = el.getBoundingClientRect();
        return { x: 0, y: Math.max(0, r.top - 8), width: innerWidth, height: 280 };
      });
    },
  },
  {
    name: "camera-blocked", camera: false, video: "helpEmpty",
    async state({ page }) {
      await page.locator("#camera-note").waitFor({ state: "visible" });
    },
  },
  {
    name: "not-connected", video: "helpEmpty",
    answer: (m, p) => p.send({ type: "undelivered", id: m.id, reason: "offline" }),
    async state({ page, relay }) {
      relay.status({ computer: false });
      await eventually(async () => assert.equal(await page.getAttribute("#status", "data-state"), "offline"));
      await typeCode(page, EAN);
      await eventually(async () => assert.match(await page.textContent("#last-outcome"), /^Not sent/), 30000);
    },
  },
];

const only = process.argv.slice(2);
for (const pic of pictures) {
  if (only.length && !only.includes(pic.name)) continue;
  const relay = await startFakeRelay({ answer: pic.answer ?? ((m, p) => setTimeout(() =>
    p.send({ type: "ack", id: m.id, ok: true, action: "typed", error: "" }), 20)) });
  const phone = await launchPhone({ video: made[pic.video], camera: pic.camera ?? true });
  try {
    const { page, context } = await phone.open(null, { timing: { tick: 100, flash: 1, swDelay: 600000 },
      colorScheme: "light" });
    await page.setViewportSize(size);
    await page.goto(pairingLink(relay.origin, DESK.key, DESK.pc), { waitUntil: "domcontentloaded" });
    await eventually(async () => assert.equal(await page.textContent("#status-text"), "Connected"), 30000);
    await pic.state({ page, relay, context });
    // The big ✓ over the camera has gone, the toast too, and the page has settled.
    await eventually(async () => assert.equal(await page.isVisible("#flash"), false));
    await page.waitForTimeout(3500);
    await page.evaluate(() => document.activeElement?.blur());
    const clip = (await pic.shot?.(page)) ?? { x: 0, y: 0, ...size, height: 600 };
    const png = path.join(work, `${pic.name}.png`);
    await page.screenshot({ path: png, clip, animations: "disabled", caret: "hide" });
    const webp = path.join(out, `${pic.name}.webp`);
    await run("ffmpeg", ["-loglevel", "error", "-y", "-i", png, "-c:v", "libwebp", "-lossless", "0", "-quality", "82",
      "-compression_level", "6", webp]);
    console.log(`help-pictures: ${path.relative(root, webp)} ${fs.statSync(webp).size} bytes`);
  } finally {
    await phone.close();
    await relay.close();
  }
}
fs.rmSync(work, { recursive: true, force: true });
