// Korvane typing for real on a Wayland desktop: a headless sway, the real korvane and development relay, and two
// targets in turn, a GTK 3 text window and chromium running natively on Wayland. What arrived in the target is
// compared with every acknowledgement, and the clipboard is read back with wl-paste.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { setTimeout as delay } from "node:timers/promises";
import { chromium } from "playwright-core";
import { ACTION, AFTER, hasGtk, startGtkWindow, startSway } from "./desktops.mjs";
import { eventually, limit, startKorvane, startRelay } from "./harness.mjs";

const PYTHON = "/usr/bin/python3";
const needed = ["/usr/bin/sway", "/usr/bin/wl-paste", "/usr/bin/chromium", PYTHON].filter((t) => !fs.existsSync(t));
if (!needed.length && !hasGtk()) needed.push("python3-gi with gir1.2-gtk-3.0");
const skip = needed.length ? `needs ${needed.join(", ")}: install sway, wl-clipboard, python3-gi and gir1.2-gtk-3.0 (scripts/setup)` : false;

let session, relay, korvane;
const desktopEnv = (more) => session.env(more);
const clipboard = () =>
  execFileSync("/usr/bin/wl-paste", ["--no-newline"], { env: desktopEnv(), encoding: "utf8", timeout: 10000 });

before(async () => {
  if (skip) return;
  session = await startSway();
  relay = await startRelay();
  korvane = await startKorvane(relay.origin, { ...session.vars, DISPLAY: undefined, KORVANE_DRY_RUN: undefined });
});

after(() => {
  korvane?.stop();
  relay?.stop();
  session?.stop();
});

// Sends one code as the phone would and returns Korvane's acknowledgement.
async function scan(code) {
  const res = await eventually(async () => {
    const r = await relay.scan(korvane.config().key, code);
    assert.equal(r.status, 200, r.body);
    return r;
  }, 15000);
  return JSON.parse(res.body);
}


// Every mode and after-key; Latin, Greek and CJK; 14 and more distinct characters with GS1 punctuation; a leading "-".
const cases = [
  { mode: "type", after: "enter", code: "(01)04006381333931(10)AB-12/34" },
  { mode: "type", after: "tab", code: "-ΑΒΓΔ αβγδ ωψ-7" },
  { mode: "type", after: "none", code: "条形码扫描器/中文-42 ＡＢ" },
  { mode: "type-copy", after: "enter", code: "Ünïcødé Ωμέγα 中文 #9" },
  { mode: "type-copy", after: "none", code: "-v-" },
  { mode: "paste", after: "enter", code: "(21)PASTE-ß/é 中 Ω" },
  { mode: "paste", after: "tab", code: "-9 lives" },
  { mode: "paste", after: "none", code: "5901234123457" },
  { mode: "copy", after: "enter", code: "COPY-ONLY-77" },
];

// A code with more distinct characters than one keymap holds, so typing it needs a second keymap.
const wide = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789αβγδεζηθικλμνξ";

// 200 short codes, consecutive ones sharing characters as sheets of labels do; lines make drops and merges visible.
const burst = Array.from({ length: 200 }, (_, i) => `K${String(i).padStart(3, "0")}-${"xyz/ΔΩ中"[i % 8]}`);

// The scenarios run against each target: `text()` is everything the target holds, `reset()` empties it.
function scenarios(target) {
  test("every mode and after-key arrives exactly, with its acknowledgement", { ...limit, skip }, async () => {
    for (const c of cases) {
      await korvane.api("/api/settings", { mode: c.mode, after: c.after });
      await target.reset();
      const ack = await scan(c.code);
      const label = `${c.mode}/${c.after} ${JSON.stringify(c.code)}`;
      assert.deepEqual([ack.ok, ack.action], [true, ACTION[c.mode]], `${label}: ${JSON.stringify(ack)}`);
      if (c.mode === "copy") {
        await delay(200); // typing, were it wrongly done, would have arrived by now
        assert.equal(await target.text(), "", label);
      } else {
        await eventually(async () => assert.equal(await target.text(), c.code + AFTER[c.after], label), 5000);
      }
      if (c.mode !== "type") assert.equal(clipboard(), c.code, label);
    }
  });

  test("a code wider than one keymap arrives exactly", { ...limit, skip }, async () => {
    await korvane.api("/api/settings", { mode: "type", after: "enter" });
    await target.reset();
    const ack = await scan(wide + wide.split("").reverse().join(""));
    assert.equal(ack.ok, true, JSON.stringify(ack));
    await eventually(async () => assert.equal(await target.text(), wide + [...wide].reverse().join("") + "\n"));
  });

  test("200 codes in type mode: none dropped, merged or reordered", { ...limit, skip }, async () => {
    await korvane.api("/api/settings", { mode: "type", after: "enter" });
    await target.reset();
    for (const code of burst) {
      const ack = await scan(code);
      assert.deepEqual([ack.ok, ack.action], [true, "typed"], `${code}: ${JSON.stringify(ack)}`);
    }
    await eventually(async () => assert.deepEqual((await target.text()).split("\n"), [...burst, ""]), 10000);
  });
}

describe("a GTK 3 text window", { skip }, () => {
  let window;
  before(async () => {
    window = await startGtkWindow(session);
    await korvane.api("/api/settings", { mode: "type", after: "enter" });
    await window.warmUp(scan);
  });
  after(() => window?.stop());

  // The window can't be emptied from outside: each check reads what arrived after the mark.
  let mark = 0;
  scenarios({
    text: async () => window.text().slice(mark),
    reset: async () => {
      mark = window.text().length;
    },
  });
});

describe("chromium on Wayland", { skip }, () => {
  let context, page, profile;
  before(async () => {
    profile = fs.mkdtempSync(path.join(os.tmpdir(), "korvane-chromium-"));
    context = await chromium.launchPersistentContext(profile, {
      executablePath: "/usr/bin/chromium",
      headless: false,
      args: ["--ozone-platform=wayland", "--no-sandbox", "--disable-gpu", "--no-first-run",
        "--disable-background-networking", "--disable-sync", "--disable-component-update"],
      env: desktopEnv(),
    });
    page = context.pages()[0] ?? (await context.newPage());
    await page.goto(`${korvane.origin}/?t=${korvane.token}`);
    // A text area that keeps the after-key: Tab is put in as a character instead of moving the focus. The
    // listener is added from the test, as the control page's policy refuses inline scripts.
    await page.setContent(`<!doctype html><title>target</title><textarea id="area" rows="20" cols="80"></textarea>`);
    await page.evaluate(() => {
      document.getElementById("area").addEventListener("keydown", (e) => {
        if (e.key !== "Tab") return;
        e.preventDefault();
        e.target.setRangeText("\t", e.target.selectionStart, e.target.selectionEnd, "end");
      });
    });
    await page.click("#area");
  });
  after(async () => {
    await context?.close();
    if (profile) fs.rmSync(profile, { recursive: true, force: true });
  });

  scenarios({
    text: () => page.inputValue("#area"),
    reset: () => page.fill("#area", ""),
  });
});
