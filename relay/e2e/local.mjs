// Starts the relay on workerd as scripts/relay does (wrangler dev, telemetry off, nothing fetched) on a free loopback
// port with storage in a temporary folder, and the real korvane binary against it. Used by the end-to-end test and
// the benchmark.
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { setTimeout as delay } from "node:timers/promises";
import WebSocket from "ws";

const here = path.dirname(fileURLToPath(import.meta.url));
export const repo = path.resolve(here, "../..");
const STARTUP_LIMIT_MS = 60000;

function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Resolves with the first match of `pattern` in the child's output; rejects when it exits first or takes too long.
function waitFor(child, pattern, what) {
  return new Promise((resolve, reject) => {
    let seen = "";
    const timer = setTimeout(() => done(new Error(`${what} did not start: ${seen}`)), STARTUP_LIMIT_MS);
    const onData = (d) => {
      seen += d;
      const m = seen.match(pattern);
      if (m) done(null, m);
    };
    const onExit = (code) => done(new Error(`${what} exited with ${code}: ${seen}`));
    function done(err, m) {
      clearTimeout(timer);
      child.stdout.off("data", onData);
      child.stderr.off("data", onData);
      child.off("exit", onExit);
      if (err) reject(err);
      else resolve(m);
    }
    child.stdout.on("data", onData);
    child.stderr.on("data", onData);
    child.on("exit", onExit);
  });
}

// The Worker relay. `vars` override the Worker's variables (the benchmark lifts the rate limit). With `state` (a
// folder the caller owns) and a fixed `port`, a relay that was killed can be started again as it was, as a crash or
// a deploy restarts the objects with their storage. `selfHosted` runs it on workerd alone (scripts/relay
// --self-hosted) with `args` added, from the checkout at `root`.
export async function startWorkerRelay({ vars = {}, port = 0, state, selfHosted = false, args: more = [], root = repo } = {}) {
  const own = !state;
  state ??= tempDir("korvane-relay-state-");
  const inspector = await new Promise((resolve) => {
    const server = net.createServer().listen(0, "127.0.0.1", () => {
      const { port: free } = server.address();
      server.close(() => resolve(free));
    });
  });
  const args = selfHosted
    ? ["--self-hosted", "--port", String(port), "--persist-to", state, ...more]
    : ["--port", String(port), "--persist-to", state, "--inspector-port", String(inspector)];
  for (const [name, value] of Object.entries(vars)) args.push("--var", `${name}:${value}`);
  // A process group of its own, so that stopping it also stops the workerd it started.
  const child = spawn(path.join(root, "scripts/relay"), args, { stdio: ["ignore", "pipe", "pipe"], detached: true });
  child.stdout.setEncoding("utf8");
  child.stderr.setEncoding("utf8");
  let output = "";
  child.stdout.on("data", (d) => (output += d));
  child.stderr.on("data", (d) => (output += d));
  const [, origin] = await waitFor(child, /Ready on (http:\/\/127\.0\.0\.1:\d+)/, "the relay");
  return {
    origin,
    pid: child.pid,
    output: () => output,
    stop() {
      try {
        process.kill(-child.pid, "SIGKILL");
      } catch {
        // Already gone.
      }
      if (own) fs.rmSync(state, { recursive: true, force: true });
    },
  };
}

// The development relay, korvane-devrelay, on a free loopback port.
export async function startDevRelay(build) {
  const child = spawn(path.join(build, "korvane-devrelay"), ["--listen", "127.0.0.1:0"], { stdio: ["ignore", "pipe", "pipe"] });
  child.stdout.setEncoding("utf8");
  child.stderr.setEncoding("utf8");
  const [, port] = await waitFor(child, /127\.0\.0\.1:(\d+)/, "korvane-devrelay");
  return { origin: `http://127.0.0.1:${port}`, pid: child.pid, stop: () => child.kill("SIGKILL") };
}

// The real korvane in dry run, with settings and home of its own, connected to `server`. Resolves once the relay
// has the computer (its log says "relay: connected").
export async function startKorvane(build, server) {
  const binary = path.join(build, "korvane");
  if (!fs.existsSync(binary)) throw new Error(`${binary} is missing: build first or set KORVANE_BUILD`);
  const root = tempDir("korvane-e2e-");
  const configDir = path.join(root, "config");
  const home = path.join(root, "home");
  fs.mkdirSync(home);
  const child = spawn(binary, ["--background", "--server", server], {
    stdio: ["ignore", "pipe", "pipe"],
    env: { ...process.env, KORVANE_DRY_RUN: "1", KORVANE_CONFIG_DIR: configDir, HOME: home,
      XDG_CONFIG_HOME: path.join(home, ".config") },
  });
  child.stdout.setEncoding("utf8");
  child.stderr.setEncoding("utf8");
  let output = "";
  child.stdout.on("data", (d) => (output += d));
  child.stderr.on("data", (d) => (output += d));
  await waitFor(child, /relay: connected/, "korvane");
  const key = JSON.parse(fs.readFileSync(path.join(configDir, "config.json"), "utf8")).key;
  // The control API, as the control page calls it: the port and token are in instance.json.
  async function control(method, route, body) {
    const { port, token } = JSON.parse(fs.readFileSync(path.join(configDir, "instance.json"), "utf8"));
    const res = await fetch(`http://127.0.0.1:${port}${route}`, {
      method,
      headers: { "X-Token": token, ...(body ? { "Content-Type": "application/json" } : {}) },
      body: body ? JSON.stringify(body) : undefined,
    });
    if (!res.ok) throw new Error(`${method} ${route}: ${res.status} ${await res.text()}`);
    return res.json();
  }
  return {
    key,
    pid: child.pid,
    output: () => output,
    control,
    // The pairing key as config.json holds it now (a new pairing code changes it).
    currentKey: () => JSON.parse(fs.readFileSync(path.join(configDir, "config.json"), "utf8")).key,
    stop() {
      child.kill("SIGKILL");
      fs.rmSync(root, { recursive: true, force: true });
    },
  };
}

// A phone as the scanner page is one: a WebSocket on /tallyhop/api/phone with the key as a subprotocol. `acks`
// collects every ack by id; `next(type)` waits for the next message of a type.
export async function connectPhone(origin, key) {
  const ws = new WebSocket(`${origin.replace(/^http/, "ws")}/tallyhop/api/phone`, ["korvane.v1", `key.${key}`]);
  const phone = {
    ws,
    acks: new Map(),
    messages: [],
    listeners: new Set(),
    send: (m) => ws.send(JSON.stringify(m)),
    scan: (id, code) => ws.send(JSON.stringify({ type: "scan", id, code })),
    next(type, limitMs = 10000) {
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => {
          phone.listeners.delete(listener);
          reject(new Error(`no ${type} message came`));
        }, limitMs);
        const listener = (m) => {
          if (m.type !== type) return false;
          clearTimeout(timer);
          phone.listeners.delete(listener);
          resolve(m);
          return true;
        };
        phone.listeners.add(listener);
      });
    },
    close: () => ws.close(),
  };
  ws.on("message", (data) => {
    const m = JSON.parse(data.toString());
    phone.messages.push(m);
    if (m.type === "ack") phone.acks.set(m.id, [...(phone.acks.get(m.id) ?? []), m]);
    for (const listener of [...phone.listeners]) listener(m);
  });
  await new Promise((resolve, reject) => {
    ws.once("open", resolve);
    ws.once("error", reject);
  });
  return phone;
}

export async function until(check, limitMs = 10000) {
  const deadline = Date.now() + limitMs;
  while (!check()) {
    if (Date.now() > deadline) throw new Error("timed out");
    await delay(10);
  }
}
