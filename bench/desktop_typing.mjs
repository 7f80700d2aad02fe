// Time per EAN-13 with Enter, typed for real into a GTK 3 window, on Wayland (headless sway, Korvane's virtual
// keyboard), on GNOME and KDE Wayland (headless mutter or kwin, the desktop portal, allowed once through GNOME's
// dialog) and on X11 (Xvfb, XTEST), with how many arrived exactly. Each scan goes the whole way: the relay's
// scan route, the WebSocket, Korvane's typing, the acknowledgement. For comparison on Wayland, the same codes typed
// by one wtype run per code with a ready-wait (`wtype -s 30 - -k Return`), when wtype is installed.
//
// With --paste BUSY_MS, the codes are pasted with Enter instead, into a GTK window whose main loop stays busy
// BUSY_MS after each key, as a loaded application's does: exact counts the codes whose Enter came after them.
//
//   cmake --preset release && cmake --build --preset release -j4 && ./scripts/setup
//   node bench/desktop_typing.mjs [codes]          # default 200; KORVANE_BUILD picks the build (build/release)
//   node bench/desktop_typing.mjs 50 --paste 150   # paste mode, window busy 150 ms after each key
//   node bench/desktop_typing.mjs 200 --load 20 --only GNOME   # with 20 busy loops beside it, GNOME only
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
process.env.KORVANE_BUILD ??= path.join(root, "build/release");
const { GNOME_TOOLS, KDE_TOOLS, startGtkWindow, startKwin, startMutter, startSway, startXvfb } = await import(path.join(root, "tests/browser/desktops.mjs"));
const { eventually, startKorvane, startRelay } = await import(path.join(root, "tests/browser/harness.mjs"));

const count = Number(process.argv[2] ?? 200);
const pasteAt = process.argv.indexOf("--paste");
const busyMs = pasteAt > 0 ? Number(process.argv[pasteAt + 1] ?? 150) : 0;
const mode = pasteAt > 0 ? "paste" : "type";
const option = (name) => (process.argv.includes(name) ? process.argv[process.argv.indexOf(name) + 1] : undefined);
const only = option("--only");
const wanted = (name) => !only || name.toLowerCase().startsWith(only.toLowerCase());
// A busy computer: loops that never wait, each on a core when one is free.
const loops = Array.from({ length: Number(option("--load") ?? 0) }, () =>
  spawn(process.execPath, ["-e", "for (;;) {}"], { stdio: "ignore" }));
loops.forEach((l) => l.unref());
process.on("exit", () => loops.forEach((l) => l.kill("SIGKILL")));

// Valid EAN-13 codes: twelve digits and their check digit.
function ean13(n) {
  const body = String(400638100000 + n * 7919).padStart(12, "0").slice(-12);
  const sum = [...body].reduce((s, d, i) => s + Number(d) * (i % 2 ? 3 : 1), 0);
  return body + ((10 - (sum % 10)) % 10);
}
const codes = Array.from({ length: count }, (_, i) => ean13(i));

// Lines of `text` that match `codes` in place; the rest were dropped, merged or reordered.
function exact(text) {
  const lines = text.split("\n").filter((l) => l !== "warm-up");
  return codes.filter((c, i) => lines[i] === c).length;
}

async function settle(window, want) {
  await eventually(() => {
    if (window.text().split("\n").length < want) throw new Error("still arriving");
  }, 10000).catch(() => {});
}

async function throughKorvane(s) {
  const window = await startGtkWindow(s, { busyMs });
  const relay = await startRelay();
  const korvane = await startKorvane(relay.origin, {
    ...s.vars,
    [s.kind === "x11" ? "WAYLAND_DISPLAY" : "DISPLAY"]: undefined,
    KORVANE_DRY_RUN: undefined,
  });
  try {
    // The warm-up is typed: the window gets the keyboard focus with the first key.
    await korvane.api("/api/settings", { mode: "type", after: "enter" });
    const scan = (code) => relay.scan(korvane.config().key, code);
    // GNOME asks when Korvane starts; allowed here as a user would.
    await s.answer?.("allow");
    await eventually(async () => {
      const r = await scan("warm-up");
      if (r.status !== 200 || !JSON.parse(r.body).ok) throw new Error(`not typed yet: ${r.body}`);
    }, 15000);
    await settle(window, 2);
    await korvane.api("/api/settings", { mode, after: "enter" });
    const mark = window.text().length;
    const start = performance.now();
    let acked = 0;
    const failed = [];
    for (const code of codes) {
      const ack = JSON.parse((await scan(code)).body);
      if (ack.ok) acked++;
      else failed.push(code);
    }
    const ms = (performance.now() - start) / count;
    await settle({ text: () => window.text().slice(mark) }, count + 1);
    // A paste can land after its Enter: what still arrives is waited for, up to a few seconds.
    if (mode === "paste") await eventually(() => {
      if (exact(window.text().slice(mark)) < count) throw new Error("still arriving");
    }, 5000).catch(() => {});
    const got = window.text().slice(mark);
    const lines = got.split("\n");
    if (failed.length) {
      const wrong = failed.filter((c) => lines[codes.indexOf(c)] !== c).length;
      console.log(`${failed.length} not acknowledged as typed, of which ${wrong} arrived wrong (in place)`);
    }
    if (exact(got) < count) {
      console.log(`window said: ${window.output().replace("mapped\n", "") || "nothing"}`);
      const wrong = codes.flatMap((c, i) => (lines[i] === c ? [] : [`${c} arrived as ${JSON.stringify(lines[i])}`]));
      console.log(wrong.slice(0, 10).join("\n"));
    }
    return { ms, acked, exact: exact(got) };
  } finally {
    korvane.stop();
    relay.stop();
    window.stop();
  }
}

function throughWtype(s) {
  return (async () => {
    const window = await startGtkWindow(s);
    try {
      const env = s.env();
      const start = performance.now();
      let ok = 0;
      for (const code of codes) {
        try {
          execFileSync("/usr/bin/wtype", ["-s", "30", "-", "-k", "Return"], { env, input: code, timeout: 10000 });
          ok++;
        } catch {}
      }
      const ms = (performance.now() - start) / count;
      await settle(window, count + 1);
      return { ms, acked: ok, exact: exact(window.text()) };
    } finally {
      window.stop();
    }
  })();
}

const rows = [];
const report = (name, r) => {
  rows.push(name);
  console.log(`${name.padEnd(36)} ${r.ms.toFixed(1).padStart(7)} ms/code   ok ${r.acked}/${count}   exact ${r.exact}/${count}`);
};

const how = mode === "paste" ? `, pasting, window busy ${busyMs} ms` : "";
if (wanted("Wayland")) {
  const wayland = await startSway();
  try {
    report(`Wayland, Korvane (virtual keyboard)${how}`, await throughKorvane(wayland));
    if (!how && fs.existsSync("/usr/bin/wtype")) report("Wayland, wtype -s 30 per code", await throughWtype(wayland));
  } finally {
    wayland.stop();
  }
}
for (const [name, tools, start] of [["GNOME", GNOME_TOOLS, startMutter], ["KDE", KDE_TOOLS, startKwin]]) {
  if (!wanted(name) || !tools.every((t) => fs.existsSync(t))) continue;
  const s = await start();
  try {
    report(`${name} Wayland, Korvane (portal)`, await throughKorvane(s));
  } finally {
    s.stop();
  }
}
if (wanted("X11")) {
  const x11 = await startXvfb();
  try {
    report(`X11, Korvane (XTEST)${how}`, await throughKorvane(x11));
  } finally {
    x11.stop();
  }
}
