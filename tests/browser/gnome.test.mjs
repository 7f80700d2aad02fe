// Korvane typing for real on a GNOME Wayland session, which offers programs no virtual keyboard: a headless mutter,
// the real desktop portal with GNOME's backend on a private session bus, the real korvane and development relay,
// and a GTK 3 text window. The portal's permission dialog is the real one, answered through the accessibility
// interface (portal_dialog.py) as a screen reader user would: switch on "Allow remote interaction" and click Share,
// or Cancel to refuse. What arrived in the window is compared with every acknowledgement.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import { after, before, test } from "node:test";
import { setTimeout as delay } from "node:timers/promises";
import { GNOME_TOOLS, startGtkWindow, startMutter } from "./desktops.mjs";
import { eventually, limit, startKorvane, startRelay } from "./harness.mjs";

const PYTHON = "/usr/bin/python3";
const needed = [...GNOME_TOOLS, "/usr/bin/wl-paste", PYTHON].filter((t) => !fs.existsSync(t));
const skip = needed.length ? `needs ${needed.join(", ")}: install mutter, dbus, xdg-desktop-portal-gnome (scripts/setup)` : false;

let session, relay, korvane, window;
const clipboard = () =>
  execFileSync("/usr/bin/wl-paste", ["--no-newline"], { env: session.env(), encoding: "utf8", timeout: 10000 });

before(async () => {
  if (skip) return;
  session = await startMutter();
  window = await startGtkWindow(session);
  await eventually(() => assert.match(window.output(), /focus-in/), 5000);
  relay = await startRelay();
  korvane = await startKorvane(relay.origin, { ...session.vars, DISPLAY: undefined, KORVANE_DRY_RUN: undefined });
});

after(() => {
  korvane?.stop();
  relay?.stop();
  window?.stop();
  session?.stop();
});

// Sends one code as the phone would; the acknowledgement comes once typing has ended, so this doesn't wait for it.
function scan(code) {
  return eventually(async () => {
    const r = await relay.scan(korvane.config().key, code);
    assert.equal(r.status, 200, r.body);
    return JSON.parse(r.body);
  }, 30000);
}

// Scans `code` while the dialog is due, answers it with `choice` and returns the acknowledgement.
async function scanAnswering(code, choice) {
  const ack = scan(code);
  await session.answer(choice);
  return ack;
}

// The window can't be emptied from outside: each check reads what arrived after the mark.
let mark = 0;
const arrived = () => window.text().slice(mark);
const reset = () => (mark = window.text().length);

test("refusing the desktop's question fails the scan, types nothing, and the next scan asks again", { ...limit, skip },
  async () => {
    await korvane.api("/api/settings", { mode: "type", after: "enter" });
    reset();
    const ack = await scanAnswering("REFUSED-1", "refuse");
    assert.equal(ack.ok, false, JSON.stringify(ack));
    assert.match(ack.error, /refused.*allow it when your desktop asks/, ack.error);
    const state = await korvane.api("/api/state");
    assert.match(JSON.stringify(state), /isn't allowed to type/);
    await delay(200); // typing, were it wrongly done, would have arrived by now
    assert.equal(arrived(), "");

    // Allowed this time: the code arrives, in the window that had the focus before the dialog.
    const ok = await scanAnswering("ALLOWED-2", "allow");
    assert.deepEqual([ok.ok, ok.action], [true, "typed"], JSON.stringify(ok));
    await eventually(() => assert.equal(arrived(), "ALLOWED-2\n"), 5000);
  });

const AFTER = { enter: "\n", tab: "\t", none: "" };
const ACTION = { type: "typed", "type-copy": "typed-copied", paste: "pasted", copy: "copied" };

// Once allowed, the same session types every later scan without asking (a question would go unanswered and the
// scan unacknowledged). GS1 punctuation, the after-keys, and codes whose characters need Shift.
const cases = [
  { mode: "type", after: "enter", code: "(01)04006381333931(10)AB-12/34" },
  { mode: "type", after: "tab", code: "-Mixed Case ~!@#$%^&*_+{}|:\"<>?" },
  { mode: "type", after: "none", code: "5901234123457" },
  { mode: "type-copy", after: "enter", code: "(21)SERIAL-77/x" },
  { mode: "paste", after: "enter", code: "(21)PASTE-ß/é 中 Ω" },
  { mode: "paste", after: "none", code: "-v-" },
  { mode: "copy", after: "enter", code: "COPY-ONLY-77" },
];

test("every mode and after-key arrives exactly, with its acknowledgement, without asking again", { ...limit, skip },
  async () => {
    for (const c of cases) {
      await korvane.api("/api/settings", { mode: c.mode, after: c.after });
      reset();
      const ack = await scan(c.code);
      const label = `${c.mode}/${c.after} ${JSON.stringify(c.code)}`;
      assert.deepEqual([ack.ok, ack.action], [true, ACTION[c.mode]], `${label}: ${JSON.stringify(ack)}`);
      if (c.mode === "copy") {
        await delay(200);
        assert.equal(arrived(), "", label);
      } else {
        await eventually(() => assert.equal(arrived(), c.code + AFTER[c.after], label), 5000);
      }
      if (c.mode !== "type") assert.equal(clipboard(), c.code, label);
    }
  });

test("characters the keyboard layout lacks fail the scan before any key, never half typed", { ...limit, skip },
  async () => {
    await korvane.api("/api/settings", { mode: "type", after: "enter" });
    for (const code of ["ΑΒΓ-12", "AB-条形码", "naïve-1"]) {
      reset();
      const ack = await scan(code);
      assert.equal(ack.ok, false, JSON.stringify(ack));
      assert.match(ack.error, /isn't on your keyboard layout.*Paste mode/, ack.error);
      await delay(200);
      assert.equal(arrived(), "", code);
    }
  });

test("200 codes in type mode: none dropped, merged or reordered", { ...limit, skip }, async () => {
  await korvane.api("/api/settings", { mode: "type", after: "enter" });
  reset();
  const burst = Array.from({ length: 200 }, (_, i) => `K${String(i).padStart(3, "0")}-${"xyz/AB#"[i % 7]}`);
  for (const code of burst) {
    const ack = await scan(code);
    assert.deepEqual([ack.ok, ack.action], [true, "typed"], `${code}: ${JSON.stringify(ack)}`);
  }
  await eventually(() => assert.deepEqual(arrived().split("\n"), [...burst, ""]), 10000);
});
