// The real korvane binary against a relay, and a phone as the scanner page is one, for the end-to-end test and the
// benchmarks; the relays themselves are started by tests/support/relays.mjs.
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import WebSocket from "ws";
import { tempDir, waitForOutput } from "../../tests/support/processes.mjs";

export { until } from "../../tests/support/processes.mjs";
export { startDevRelay, startWorkerRelay } from "../../tests/support/relays.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
export const repo = path.resolve(here, "../..");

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
  await waitForOutput(child, /relay: connected/, "korvane");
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
