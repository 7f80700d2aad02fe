// The real korvane binary against a relay, and a phone as the scanner page is one, for the end-to-end test and the
// benchmarks; the relays themselves are started by tests/support/relays.mjs.
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import WebSocket from "ws";
import { spawnKorvane, waitForOutput } from "../../tests/support/processes.mjs";

export { until } from "../../tests/support/processes.mjs";
export { startDevRelay, startWorkerRelay } from "../../tests/support/relays.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
export const repo = path.resolve(here, "../..");

// The real korvane in dry run, with settings and home of its own, connected to `server`. Resolves once the relay
// has the computer (its log says "relay: connected").
export async function startKorvane(build, server) {
  const korvane = spawnKorvane(path.join(build, "korvane"), server);
  const { configDir } = korvane;
  await waitForOutput(korvane.child, /relay: connected/, "korvane");
  const key = korvane.config().key;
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
    pid: korvane.pid,
    output: korvane.output,
    control,
    // The pairing key as config.json holds it now (a new pairing code changes it).
    currentKey: () => korvane.config().key,
    stop: korvane.stop,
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
    clocks: [],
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
    // The relay's clock probe, kept aside: this phone answers none, as an older page.
    if (m.type === "clock") {
      phone.clocks.push(m);
      return;
    }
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
