// Real windows to type into on an X display: a Tk text widget and a GTK 3 text view (typing_target.py, run by
// Debian's /usr/bin/python3) and a Chromium text area. Each takes the keyboard focus and reports the text it holds.
// Run directly (`node targets.mjs tk|gtk|chromium` with DISPLAY set), it speaks typing_target.py's line protocol,
// so the typing benchmark drives all three the same way.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { eventually } from "./harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
export const targetKinds = ["tk", "gtk", "chromium"];

// A Tk or GTK window in a python process of its own; a Tk window given `stall` ({ every, ms }) stalls its event
// loop that long at every so many keys.
async function startPython(kind, display, stall) {
  const args = stall ? [String(stall.every), String(stall.ms)] : [];
  // NO_AT_BRIDGE: GTK would look for an accessibility bus that a bare X server doesn't have.
  const child = spawn("/usr/bin/python3", [path.join(here, "typing_target.py"), kind, ...args], {
    stdio: ["pipe", "pipe", "pipe"],
    env: { ...process.env, DISPLAY: display, NO_AT_BRIDGE: "1" },
  });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const lines = readline.createInterface({ input: child.stdout });
  const waiting = [];
  lines.on("line", (line) => waiting.shift()?.resolve(line));
  child.on("exit", (code) => {
    for (const w of waiting.splice(0)) w.reject(new Error(`${kind} window exited with ${code}: ${stderr}`));
  });
  const next = () => new Promise((resolve, reject) => waiting.push({ resolve, reject }));
  const ready = await Promise.race([
    next(),
    new Promise((_, reject) =>
      setTimeout(() => reject(new Error(`${kind} window never took the focus: ${stderr}`)), 15000)),
  ]);
  assert.equal(ready, "ready");
  const ask = async (command) => {
    const answer = next();
    child.stdin.write(command + "\n");
    return answer;
  };
  return {
    text: async () => JSON.parse(await ask("text")),
    clear: () => ask("clear"),
    close: () => child.kill("SIGKILL"),
  };
}

// A headed Chromium on `display` showing a text area that types a tab for Tab instead of moving the focus.
async function startChromium(display) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "korvane-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: false,
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-sync",
      "--disable-component-update", "--window-position=0,0", "--window-size=800,600"],
    env: { ...process.env, DISPLAY: display },
  });
  const page = context.pages()[0] ?? (await context.newPage());
  await page.setContent(`<!doctype html><title>target</title><textarea id="field" rows="20" cols="60"></textarea>`);
  await page.evaluate(() => {
    document.getElementById("field").addEventListener("keydown", (e) => {
      if (e.key !== "Tab") return;
      e.preventDefault();
      document.execCommand("insertText", false, "\t");
    });
  });
  // No window manager hands out the focus: give the X focus to the browser's top-level window, then the page's.
  const x = (args) =>
    execFileSync("/usr/bin/xdotool", args, { env: { ...process.env, DISPLAY: display }, encoding: "utf8" });
  const ids = await eventually(() => {
    const out = x(["search", "--onlyvisible", "--class", "chromium"]).trim();
    assert.ok(out, "no visible chromium window yet");
    return out.split("\n");
  }, 15000);
  x(["windowfocus", "--sync", ids[ids.length - 1]]);
  // A click, not focus(): a new tab keeps the keyboard in the address bar until the page is clicked.
  await page.click("#field");
  return {
    // A burst of thousands of keys keeps a loaded browser busy for a while; it reads them all in the end.
    text: () => page.inputValue("#field", { timeout: 300000 }),
    clear: () => page.fill("#field", ""),
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

export function startTarget(kind, display, { stall } = {}) {
  return kind === "chromium" ? startChromium(display) : startPython(kind, display, stall);
}

if (process.argv[1] && fileURLToPath(import.meta.url) === path.resolve(process.argv[1])) {
  const kind = process.argv[2];
  if (!targetKinds.includes(kind) || !process.env.DISPLAY) {
    console.error("usage: DISPLAY=:n node targets.mjs tk|gtk|chromium");
    process.exit(2);
  }
  const target = await startTarget(kind, process.env.DISPLAY);
  console.log("ready");
  const commands = readline.createInterface({ input: process.stdin });
  for await (const line of commands) {
    if (line === "text") console.log(JSON.stringify(await target.text()).replace(/[\u007f-\uffff]/g,
      (c) => "\\u" + c.charCodeAt(0).toString(16).padStart(4, "0")));
    else if (line === "clear") {
      await target.clear();
      console.log("ok");
    }
  }
  await target.close();
}
