// Scans typed for real on an X11 desktop (Xvfb) into a Tk text widget, a GTK 3 text view and a Chromium text area,
// by the real korvane started with LANG unset, "C" and a locale that isn't installed: every mode and after-key, with
// a code in Latin, Greek, CJK and an emoji holding a tab and a line feed. Each acknowledgement is checked against
// what arrived in the window and on the clipboard. Then codes with more distinct characters outside the keyboard map
// than there are spare key codes, into a Tk window that stalls now and then as a busy application does.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import { after, before, describe, test } from "node:test";
import { eventually, startKorvane, startRelay, startXvfb } from "./harness.mjs";
import { startTarget, targetKinds } from "./targets.mjs";

const needed = ["/usr/bin/Xvfb", "/usr/bin/xclip", "/usr/bin/xdotool", "/usr/bin/python3", "/usr/bin/chromium"];
const missing = needed.filter((t) => !fs.existsSync(t));
const skip = missing.length ? `needs ${missing.join(", ")}: run scripts/setup` : false;

// What Korvane's own environment says about the locale; the tools it runs must read UTF-8 in each.
const locales = [
  { name: "LANG unset", env: {} },
  { name: 'LANG "C"', env: { LANG: "C" } },
  { name: "a locale that isn't installed", env: { LANG: "zz_ZZ.UTF-8" } },
];
const unsetLocale = {
  LANG: undefined, LANGUAGE: undefined, LC_ALL: undefined, LC_CTYPE: undefined, LC_MESSAGES: undefined,
};

const CODE = "T1-é\tΩμέγα\n漢字😀";
const modes = [
  { mode: "type", action: "typed", types: true, copies: false },
  { mode: "type-copy", action: "typed-copied", types: true, copies: true },
  { mode: "paste", action: "pasted", types: true, copies: true },
  { mode: "copy", action: "copied", types: false, copies: true },
];
const afters = { enter: "\n", tab: "\t", none: "" };
const limit = { timeout: 120000 };

let xvfb, display, relay;
const korvanes = [];

before(async () => {
  if (skip) return;
  ({ child: xvfb, display } = await startXvfb());
  relay = await startRelay();
  for (const locale of locales) {
    korvanes.push(await startKorvane(relay.origin, {
      DISPLAY: display, KORVANE_DRY_RUN: undefined, WAYLAND_DISPLAY: undefined, ...unsetLocale, ...locale.env,
    }));
  }
});

after(() => {
  for (const k of korvanes) k.stop();
  relay?.stop();
  xvfb?.kill("SIGKILL");
});

const clipboard = () => execFileSync("/usr/bin/xclip", ["-selection", "clipboard", "-o", "-t", "UTF8_STRING"], {
  env: { ...process.env, DISPLAY: display, LC_ALL: "C.UTF-8" }, encoding: "utf8", timeout: 10000,
});

for (const kind of targetKinds) {
  describe(`typing into ${kind}`, { skip }, () => {
    let target;
    before(async () => {
      target = await startTarget(kind, display);
    });
    after(async () => target?.close());

    // Each scan comes through the next of the three korvanes in turn, so every window sees every locale.
    test("every mode and after-key, from korvanes started with each locale in turn", limit, async () => {
      await target.clear();
      // The window's text grows scan by scan, so keys of an earlier scan that arrive late or out of place (a "copy"
      // that typed, a character lost or swapped) break the next comparison too.
      let want = "";
      let turn = targetKinds.indexOf(kind);
      const next = () => korvanes[turn++ % korvanes.length];
      for (const m of modes) {
        for (const [after, key] of Object.entries(afters)) {
          const korvane = next();
          const what = `${m.mode}, then ${after}, ${locales[korvanes.indexOf(korvane)].name}`;
          await korvane.api("/api/settings", { mode: m.mode, after });
          const res = await relay.scan(korvane.config().key, CODE);
          assert.equal(res.status, 200, `${what}: ${res.body}`);
          const ack = JSON.parse(res.body);
          assert.equal(ack.ok, true, `${what}: ${res.body}`);
          assert.equal(ack.action, m.action, what);
          if (m.copies) assert.equal(clipboard(), CODE, what);
          if (!m.types) continue;
          // A paste's after-key is pressed only once the window has fetched the code: the code comes first.
          await eventually(async () => assert.equal(await target.text(), want + CODE + key, what), 10000);
          want += CODE + key;
        }
      }
      // A last typed scan shows that the "copy" scans before it typed nothing.
      const korvane = next();
      await korvane.api("/api/settings", { mode: "type", after: "enter" });
      const res = await relay.scan(korvane.config().key, "END");
      assert.match(res.body, /"ok":true/);
      await eventually(async () => assert.equal(await target.text(), want + "END\n"), 10000);
    });
  });
}

// `n` distinct CJK characters from `from` on.
const cjk = (n, from) => Array.from({ length: n }, (_, i) => String.fromCodePoint(from + i)).join("");

describe("codes needing more key codes than are spare, into a Tk window stalling 400 ms every 15th key", { skip }, () => {
  let target;
  before(async () => {
    target = await startTarget("tk", display, { stall: { every: 15, ms: 400 } });
  });
  after(async () => target?.close());

  // Korvane rebinds key codes between parts of such a code, and for the next code, only once the window has shown
  // it read the keys typed so far (Tk answers the ping it is sent); the short code comes right after the long one.
  test("each arrives exactly and is acknowledged typed, or is refused with nothing typed", { timeout: 240000 }, async () => {
    const korvane = korvanes[0];
    await korvane.api("/api/settings", { mode: "type", after: "enter" });
    await target.clear();
    let want = "";
    let from = 0x4e00;
    const acks = [];
    for (const n of [80, 150, 300, 2]) {
      const code = cjk(n, from) + (n === 2 ? "-Ωé" : "");
      from += n;
      const res = await relay.scan(korvane.config().key, code);
      assert.equal(res.status, 200, res.body);
      const ack = JSON.parse(res.body);
      acks.push(`${n}: ${ack.ok ? ack.action : ack.error}`);
      if (ack.ok) want += code + "\n";
      else assert.match(ack.error, /nothing was typed\. Use the Paste mode for codes like this one$/, `${n}: refused`);
    }
    await eventually(async () => assert.equal(await target.text(), want), 60000);
    assert.deepEqual(acks, ["80: typed", "150: typed", "300: typed", "2: typed"], "Tk answers the proof");
  });
});
