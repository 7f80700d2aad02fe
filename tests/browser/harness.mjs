// Starts the real korvane binary against the development relay and drives its control page in Debian's chromium.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { setTimeout as delay } from "node:timers/promises";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const build = path.resolve(process.env.KORVANE_BUILD || path.join(here, "../../build/dev"));
export const artifacts = path.join(here, "artifacts");

const STARTUP_LIMIT_MS = 15000;

function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

function binary(name) {
  const file = path.join(build, name);
  assert.ok(fs.existsSync(file), `${file} is missing: build first or set KORVANE_BUILD`);
  return file;
}

// Resolves once the child's output matches `pattern`; rejects when it exits first or takes too long.
function waitForOutput(child, pattern, what) {
  return new Promise((resolve, reject) => {
    let seen = "";
    const timer = setTimeout(() => fail(new Error(`${what} printed no address: ${seen}`)), STARTUP_LIMIT_MS);
    const onData = (data) => {
      seen += data;
      const match = seen.match(pattern);
      if (match) {
        cleanup();
        resolve(match);
      }
    };
    const onExit = (code) => fail(new Error(`${what} exited with ${code}: ${seen}`));
    function cleanup() {
      clearTimeout(timer);
      child.stdout.off("data", onData);
      child.stderr.off("data", onData);
      child.off("exit", onExit);
    }
    function fail(err) {
      cleanup();
      reject(err);
    }
    child.stdout.on("data", onData);
    child.stderr.on("data", onData);
    child.on("exit", onExit);
  });
}

function stopChild(child) {
  if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
}

// The development relay on a free loopback port.
export async function startRelay() {
  const child = spawn(binary("korvane-devrelay"), ["--listen", "127.0.0.1:0"], { stdio: ["ignore", "pipe", "pipe"] });
  child.stdout.setEncoding("utf8");
  child.stderr.setEncoding("utf8");
  const [, port] = await waitForOutput(child, /127\.0\.0\.1:(\d+)/, "korvane-devrelay");
  const origin = `http://127.0.0.1:${port}`;
  return {
    origin,
    // Sends a code as a paired phone would; the relay answers once Korvane has acknowledged it.
    async scan(key, code) {
      const res = await fetch(`${origin}/tallyhop/api/scan`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ key, code }),
      });
      return { status: res.status, body: await res.text() };
    },
    stop: () => stopChild(child),
  };
}

// Xvfb on a display number it picks itself and writes to the descriptor given with -displayfd.
export async function startXvfb() {
  const child = spawn("/usr/bin/Xvfb", ["-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"], {
    stdio: ["ignore", "ignore", "pipe", "pipe"],
  });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const number = await new Promise((resolve, reject) => {
    let out = "";
    child.stdio[3].on("data", (d) => {
      out += d;
      if (out.includes("\n")) resolve(out.trim());
    });
    child.on("exit", (code) => reject(new Error(`Xvfb exited with ${code}: ${stderr}`)));
  });
  return { child, display: `:${number}` };
}

// A loopback port on which nothing listens.
export async function closedPort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// Whether `port` can be listened on at this moment.
export function portFree(port) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once("error", () => resolve(false));
    server.listen(port, "127.0.0.1", () => server.close(() => resolve(true)));
  });
}

// A free loopback port below the system's ephemeral range, for a server that is stopped and started again on the
// same port: while it is down, no outgoing connection and no listen on port 0 anywhere on the machine is given it.
export async function restartablePort() {
  let low = 32768;
  try {
    low = Number(fs.readFileSync("/proc/sys/net/ipv4/ip_local_port_range", "utf8").trim().split(/\s+/)[0]) || low;
  } catch {}
  const first = 10000, span = Math.max(low - first, 1000);
  for (let i = 0; i < 200; i++) {
    const port = first + Math.floor(Math.random() * span);
    if (port < low && (await portFree(port))) return port;
  }
  return closedPort();
}

// Starts the real korvane in dry run with its own settings folder and home, in the background against `server`;
// `changes` sets environment variables on top (undefined removes one); `program` is another build's binary.
export async function startKorvane(server, changes = {}, program = "korvane") {
  const root = tempDir("korvane-browser-");
  const configDir = path.join(root, "config");
  const home = path.join(root, "home");
  fs.mkdirSync(home);
  const env = {
    ...process.env,
    KORVANE_DRY_RUN: "1",
    KORVANE_CONFIG_DIR: configDir,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, ".config"),
  };
  for (const [name, value] of Object.entries(changes)) {
    if (value === undefined) delete env[name];
    else env[name] = value;
  }
  const child = spawn(binary(program), ["--background", "--server", server], {
    stdio: ["ignore", "pipe", "pipe"],
    env,
  });
  let output = "";
  child.stdout.setEncoding("utf8");
  child.stderr.setEncoding("utf8");
  child.stdout.on("data", (d) => (output += d));
  child.stderr.on("data", (d) => (output += d));
  const exited = new Promise((resolve) => child.on("exit", (code) => resolve(code)));

  const instanceFile = path.join(configDir, "instance.json");
  const deadline = Date.now() + STARTUP_LIMIT_MS;
  let instance;
  while (!instance) {
    if (child.exitCode !== null) assert.fail(`korvane exited with ${child.exitCode}: ${output}`);
    if (Date.now() > deadline) assert.fail(`korvane wrote no instance.json: ${output}`);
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
    exited,
    output: () => output,
    config: () => JSON.parse(fs.readFileSync(path.join(configDir, "config.json"), "utf8")),
    // Calls the control API directly, as the page would.
    async api(route, body) {
      const init = { headers: { "X-Token": instance.token, "Content-Type": "application/json" } };
      if (body !== undefined) Object.assign(init, { method: "POST", body: JSON.stringify(body) });
      const res = await fetch(origin + route, init);
      assert.equal(res.status, 200, `${route} answered ${res.status}`);
      return res.headers.get("Content-Type")?.includes("json") ? res.json() : res.text();
    },
    stop() {
      stopChild(child);
      fs.rmSync(root, { recursive: true, force: true });
    },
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

// Retries `check` until it stops throwing; the last failure is reported when time runs out.
export async function eventually(check, limitMs = 5000) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    try {
      return await check();
    } catch (err) {
      if (Date.now() > deadline) throw err;
      await delay(25);
    }
  }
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
