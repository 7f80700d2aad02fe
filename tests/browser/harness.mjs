// Starts the real korvane binary against the development relay and drives its control page in Debian's chromium.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { setTimeout as delay } from "node:timers/promises";
import { chromium } from "playwright-core";
import { eventually, spawnKorvane, tempDir } from "../support/processes.mjs";
import { startDevRelay } from "../support/relays.mjs";

export { closedPort, eventually, portFree, restartablePort, startXvfb } from "../support/processes.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
export const build = path.resolve(process.env.KORVANE_BUILD || path.join(here, "../../build/dev"));
export const artifacts = path.join(here, "artifacts");

const STARTUP_LIMIT_MS = 15000;

function binary(name) {
  const file = path.join(build, name);
  assert.ok(fs.existsSync(file), `${file} is missing: build first or set KORVANE_BUILD`);
  return file;
}

// The development relay of the build under test.
export const startRelay = () => startDevRelay(build);

// Starts the real korvane in dry run with its own settings folder and home, in the background against `server`;
// `changes` sets environment variables on top (undefined removes one); `program` is another build's binary.
export async function startKorvane(server, changes = {}, program = "korvane") {
  const korvane = spawnKorvane(binary(program), server, changes);
  const { child, configDir, output } = korvane;
  const instanceFile = path.join(configDir, "instance.json");
  const deadline = Date.now() + STARTUP_LIMIT_MS;
  let instance;
  while (!instance) {
    if (child.exitCode !== null) assert.fail(`korvane exited with ${child.exitCode}: ${output()}`);
    if (Date.now() > deadline) assert.fail(`korvane wrote no instance.json: ${output()}`);
    try {
      instance = JSON.parse(fs.readFileSync(instanceFile, "utf8"));
    } catch {
      await delay(20);
    }
  }
  const origin = `http://127.0.0.1:${instance.port}`;

  return {
    origin,
    token: instance.token,
    configDir,
    instanceFile,
    exited: korvane.exited,
    child,
    output,
    config: korvane.config,
    // Calls the control API directly, as the page would.
    async api(route, body) {
      const init = { headers: { "X-Token": instance.token, "Content-Type": "application/json" } };
      if (body !== undefined) Object.assign(init, { method: "POST", body: JSON.stringify(body) });
      const res = await fetch(origin + route, init);
      assert.equal(res.status, 200, `${route} answered ${res.status}`);
      return res.headers.get("Content-Type")?.includes("json") ? res.json() : res.text();
    },
    stop: korvane.stop,
  };
}

const chromiumFlags = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

// Debian's chromium, headless, with a throwaway profile. Never a browser that playwright downloaded.
export async function launchBrowser() {
  const profile = tempDir("korvane-chromium-");
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: chromiumFlags,
    viewport: { width: 1100, height: 900 },
  });
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

export async function expectText(page, selector, expected, limitMs) {
  await eventually(async () => assert.equal(await page.locator(selector).textContent(), expected), limitMs);
}

export async function expectOverlay(page, title, text) {
  await page.locator("#overlay").waitFor({ state: "visible" });
  assert.equal(await page.locator("#overlay-title").textContent(), title);
  assert.equal(await page.locator("#overlay-text").textContent(), text);
}

// Per test, so that a korvane that never answers or never ends fails the test instead of hanging the run.
export const limit = { timeout: 60000 };
