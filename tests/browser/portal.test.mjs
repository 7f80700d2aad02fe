// Korvane typing for real on the Wayland desktops that offer programs no virtual keyboard, through the real desktop
// portal on a private session bus: a headless GNOME (mutter, GNOME's portal backend) and a headless KDE Plasma
// (kwin, KDE's backend), the real korvane and development relay, and a GTK 3 text window. GNOME's permission dialog
// is the real one, answered through the accessibility interface (portal_dialog.py) as a screen reader user would:
// switch on "Allow remote interaction" and click Share, or Cancel to refuse. KDE's portal (5.27) grants the
// keyboard without asking. What arrived in the window is compared with every acknowledgement.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import { after, before, describe, test } from "node:test";
import { setTimeout as delay } from "node:timers/promises";
import { ACTION, AFTER, GNOME_TOOLS, KDE_TOOLS, startGtkWindow, startKwin, startMutter } from "./desktops.mjs";
import { eventually, limit, startKorvane, startRelay } from "./harness.mjs";

const PYTHON = "/usr/bin/python3";
const skipUnless = (tools, packages) => {
  const needed = [...tools, "/usr/bin/wl-paste", PYTHON].filter((t) => !fs.existsSync(t));
  return needed.length ? `needs ${needed.join(", ")}: install ${packages} (scripts/setup)` : false;
};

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

// One desktop: `start` starts it; `allow(scan)` gets the permission, answering the question Korvane has the desktop
// ask when it starts where the desktop asks one, and returns the acknowledgement of a first code typed.
function desktop(name, skip, start, allow) {
  describe(name, { skip }, () => {
    let session, relay, korvane, window;
    const clipboard = () =>
      execFileSync("/usr/bin/wl-paste", ["--no-newline"], { env: session.env(), encoding: "utf8", timeout: 10000 });

    before(async () => {
      session = await start();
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

    // Sends one code as the phone would and returns Korvane's acknowledgement.
    const scan = (code) =>
      eventually(async () => {
        const r = await relay.scan(korvane.config().key, code);
        assert.equal(r.status, 200, r.body);
        return JSON.parse(r.body);
      }, 30000);

    // The window can't be emptied from outside: each check reads what arrived after the mark.
    let mark = 0;
    const arrived = () => window.text().slice(mark);
    const reset = () => (mark = window.text().length);

    // A busy computer can make the portal pass a key on so late that the application repeats it: that scan is
    // acknowledged as maybe repeated, never as its action, and what arrived may hold one key twice (a paste's V:
    // the code twice). Otherwise the acknowledgement is the action and the text arrived exactly.
    const late = (ack) => !ack.ok && /may have typed the key twice/.test(ack.error);
    const oneKeyTwice = (want, got, code) =>
      got === code + want || [...want].some((_, i) => want.slice(0, i + 1) + want.slice(i) === got);
    async function arrivedAsAcknowledged(ack, action, want, code, label) {
      if (!late(ack)) {
        assert.deepEqual([ack.ok, ack.action], [true, action], `${label}: ${JSON.stringify(ack)}`);
        return eventually(() => assert.equal(arrived(), want, label), 5000);
      }
      await eventually(() => assert.ok(arrived() === want || oneKeyTwice(want, arrived(), code),
        `${label} (acknowledged as late): ${JSON.stringify(arrived())}`), 5000);
    }

    test("the permission asked for when Korvane starts; once allowed, the first scan is typed", { ...limit }, async () => {
      await korvane.api("/api/settings", { mode: "type", after: "enter" });
      reset();
      const ack = await allow(scan, session, korvane, arrived);
      await arrivedAsAcknowledged(ack, "typed", "ALLOWED-2\n", "ALLOWED-2", "ALLOWED-2");
    });

    test("every mode and after-key arrives exactly, with its acknowledgement, without asking again", { ...limit },
      async () => {
        for (const c of cases) {
          await korvane.api("/api/settings", { mode: c.mode, after: c.after });
          reset();
          const ack = await scan(c.code);
          const label = `${c.mode}/${c.after} ${JSON.stringify(c.code)}`;
          if (c.mode === "copy") {
            assert.deepEqual([ack.ok, ack.action], [true, "copied"], `${label}: ${JSON.stringify(ack)}`);
            await delay(200); // typing, were it wrongly done, would have arrived by now
            assert.equal(arrived(), "", label);
          } else {
            await arrivedAsAcknowledged(ack, ACTION[c.mode], c.code + AFTER[c.after], c.code, label);
          }
          if (c.mode !== "type") assert.equal(clipboard(), c.code, label);
        }
      });

    test("characters the keyboard layout lacks fail the scan before any key, never half typed", { ...limit },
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

    // A scan acknowledged as late may hold one key twice (an Enter twice is an empty line).
    test("200 codes in type mode: none dropped, merged or reordered", { ...limit }, async () => {
      await korvane.api("/api/settings", { mode: "type", after: "enter" });
      reset();
      const burst = Array.from({ length: 200 }, (_, i) => `K${String(i).padStart(3, "0")}-${"xyz/AB#"[i % 7]}`);
      const lateCodes = new Set();
      for (const code of burst) {
        const ack = await scan(code);
        if (late(ack)) lateCodes.add(code);
        else assert.deepEqual([ack.ok, ack.action], [true, "typed"], `${code}: ${JSON.stringify(ack)}`);
      }
      const repeated = (code, line) => [...code].some((_, i) => code.slice(0, i + 1) + code.slice(i) === line);
      await eventually(() => {
        const lines = arrived().split("\n");
        let at = 0;
        for (const code of burst) {
          const line = lines[at++];
          if (line === code || (lateCodes.has(code) && repeated(code, line))) {
            if (lateCodes.has(code) && lines[at] === "" && at < lines.length - 1) at++;
            continue;
          }
          assert.fail(`${code} arrived as ${JSON.stringify(line)}${lateCodes.has(code) ? " (acknowledged as late)" : ""}`);
        }
        assert.deepEqual(lines.slice(at), [""]);
      }, 10000);
    });
  });
}

// GNOME asks as soon as Korvane starts, before any scan: refused there (the Setup card says so), asked again by the
// next scan, which fails while the question is open, within the relay's wait for an answer, saying why and typing
// nothing; the same question then allowed, and the next scan typed without asking again.
desktop("GNOME (mutter)", skipUnless(GNOME_TOOLS, "mutter, dbus, xdg-desktop-portal-gnome, gir1.2-atspi-2.0"),
  startMutter, async (scan, session, korvane, arrived) => {
    const setup = async () => JSON.stringify(await korvane.api("/api/state"));
    await session.answer("refuse");
    await eventually(async () => assert.match(await setup(), /isn't allowed to type/), 5000);
    const asking = await scan("ASKING-1");
    assert.equal(asking.ok, false, JSON.stringify(asking));
    assert.match(asking.error, /your desktop is asking whether Korvane may type.*then scan again/, asking.error);
    assert.match(await setup(), /asking whether Korvane may control the keyboard/);
    await session.answer("allow");
    await eventually(async () => assert.match(await setup(), /permission: allowed/), 5000);
    assert.equal(arrived(), "");
    return scan("ALLOWED-2");
  });

desktop("KDE Plasma (kwin)", skipUnless(KDE_TOOLS, "kwin-wayland, xdg-desktop-portal-kde, qtwayland5"), startKwin,
  (scan) => scan("ALLOWED-2"));
