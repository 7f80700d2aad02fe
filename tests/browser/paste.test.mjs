// Pasting for real on X11 (Xvfb) and Wayland (headless sway) into a GTK 3 window whose main loop stays busy after each key, as a loaded
// application's does: "pasted" must mean that the code arrived whole and before its after-key. Where nothing takes
// the code from the clipboard, the scan fails instead of saying "pasted".
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import { after, before, describe, test } from "node:test";
import { hasGtk, startGtkWindow, startSway, startXvfb } from "./desktops.mjs";
import { eventually, startKorvane, startRelay } from "./harness.mjs";

const PYTHON = "/usr/bin/python3";
const limit = { timeout: 120000 };
// Longer than the old fixed pause before the after-key (40 ms, 140 ms on Wayland) and than a fetch takes here.
const BUSY_MS = 300;
const codes = ["P0-paste-ü", "P1-paste-ü", "(21)Ωμέγα/中文 #2", "5901234123457"];

// On sway the warm-up leaves v the highest key of Korvane's keymap, where GTK once didn't see Control+V.
const desktops = [
  { name: "X11 (Xvfb)", start: startXvfb, tools: ["/usr/bin/Xvfb", "/usr/bin/xdotool"] },
  { name: "Wayland (sway)", start: startSway, tools: ["/usr/bin/sway"] },
];

for (const d of desktops) {
  const missing = [...d.tools, PYTHON].filter((t) => !fs.existsSync(t));
  if (!missing.length && !hasGtk()) missing.push("python3-gi with gir1.2-gtk-3.0");
  const skip = missing.length ? `needs ${missing.join(", ")} (scripts/setup)` : false;

  describe(`pasting on ${d.name} into a window busy ${BUSY_MS} ms after each key`, { skip }, () => {
    let session, relay, korvane, window;
    before(async () => {
      session = await d.start();
      relay = await startRelay();
      const other = session.kind === "x11" ? "WAYLAND_DISPLAY" : "DISPLAY";
      korvane = await startKorvane(relay.origin, { ...session.vars, [other]: undefined, KORVANE_DRY_RUN: undefined });
      window = await startGtkWindow(session, { busyMs: BUSY_MS });
      await korvane.api("/api/settings", { mode: "type", after: "enter" });
      await window.warmUp(scan);
    });
    after(() => {
      window?.stop();
      korvane?.stop();
      relay?.stop();
      session?.stop();
    });

    async function scan(code) {
      const res = await relay.scan(korvane.config().key, code);
      assert.equal(res.status, 200, res.body);
      return JSON.parse(res.body);
    }

    test("each code arrives whole before its after-key, and only then is it acknowledged", limit, async () => {
      for (const [after, key] of [["enter", "\n"], ["tab", "\t"]]) {
        await korvane.api("/api/settings", { mode: "paste", after });
        const mark = window.text().length;
        for (const code of codes) {
          const ack = await scan(code);
          assert.deepEqual([ack.ok, ack.action], [true, "pasted"], `${code}: ${JSON.stringify(ack)}`);
        }
        const want = codes.map((c) => c + key).join("");
        await eventually(() => assert.equal(window.text().slice(mark), want), 10000);
      }
    });
  });
}

describe("pasting on X11 with no window to take the code", { skip: fs.existsSync("/usr/bin/Xvfb") ? false : "needs Xvfb" }, () => {
  let session, relay, korvane;
  before(async () => {
    session = await startXvfb();
    relay = await startRelay();
    korvane = await startKorvane(relay.origin, { ...session.vars, WAYLAND_DISPLAY: undefined, KORVANE_DRY_RUN: undefined });
  });
  after(() => {
    korvane?.stop();
    relay?.stop();
    session?.stop();
  });

  test("the scan fails with the reason and the code stays on the clipboard", limit, async () => {
    await korvane.api("/api/settings", { mode: "paste", after: "enter" });
    const res = await eventually(async () => {
      const r = await relay.scan(korvane.config().key, "NOBODY-7");
      assert.equal(r.status, 200, r.body);
      return r;
    }, 15000);
    const ack = JSON.parse(res.body);
    assert.equal(ack.ok, false, res.body);
    assert.match(ack.error, /didn't take the code from the clipboard/);
    const copied = execFileSync("/usr/bin/xclip", ["-selection", "clipboard", "-o", "-t", "UTF8_STRING"], {
      env: session.env(), encoding: "utf8", timeout: 10000,
    });
    assert.equal(copied, "NOBODY-7");
  });
});
