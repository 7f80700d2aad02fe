// The two relays the Node tests and benchmarks start: the Worker relay on workerd as scripts/relay runs it, and the
// development relay of a C++ build. Node's own modules only, so that every package folder can import it.
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import {
  closedPort, eventually, portFree, restartablePort, stopChild, stopGroup, tempDir, waitForOutput,
} from "./processes.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, "../..");
export const relayDir = path.join(repo, "relay");
const STARTUP_LIMIT_MS = 60000;

// The Worker relay on a loopback port (by default one that stays free while the relay is down), with its Durable
// Objects' storage in `state` and its own HOME. `vars` override the Worker's variables (the benchmark lifts the rate
// limit). With `state` (a folder the caller owns) and a fixed `port`, a relay that was killed starts again as it was,
// as a crash or a deploy restarts the objects with their storage; restart() does that. `selfHosted` runs it on
// workerd alone (scripts/relay --self-hosted) with `args` added, from the checkout at `root`.
export function startWorkerRelay({ vars = {}, port, state, selfHosted = false, args = [], root = repo } = {}) {
  return start({ vars, port, state, selfHosted, args, root }, !state);
}

// `own`: the state folder is the relay's, removed when it stops (not when it restarts).
async function start(how, own) {
  const { vars, selfHosted, root } = how;
  let { port, state } = how;
  const dir = path.join(root, "relay");
  if (!fs.existsSync(path.join(dir, "node_modules/.bin/wrangler"))) {
    throw new Error("the relay's packages are missing: run scripts/setup");
  }
  if (!selfHosted && !fs.existsSync(path.join(dir, "public/tallyhop/scan/vendor/zxing_reader.wasm"))) {
    throw new Error("the scanner page's reader is not built: run scripts/setup");
  }
  state ??= tempDir("korvane-relay-state-");
  port ??= await restartablePort();
  const home = tempDir("korvane-wrangler-home-");
  const args = selfHosted
    ? ["--self-hosted", "--port", String(port), "--persist-to", state, ...how.args]
    : ["--port", String(port), "--inspector-port", String(await closedPort()), "--persist-to", state, ...how.args];
  for (const [name, value] of Object.entries(vars)) args.push("--var", `${name}:${value}`);
  const child = spawn(path.join(root, "scripts/relay"), args, {
    stdio: ["ignore", "pipe", "pipe"],
    detached: true, // its own process group, so that stopping it also stops the workerd it started
    env: { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, ".config"), NO_COLOR: "1", WRANGLER_LOG_PATH: home },
  });
  let output = "";
  child.stdout.setEncoding("utf8");
  child.stderr.setEncoding("utf8");
  child.stdout.on("data", (d) => (output += d));
  child.stderr.on("data", (d) => (output += d));
  const exited = new Promise((resolve) => child.on("exit", resolve));
  const origin = `http://127.0.0.1:${port}`;
  // Ready once it serves the scanner page.
  const deadline = Date.now() + STARTUP_LIMIT_MS;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`the relay exited with ${child.exitCode}: ${output}`);
    if (Date.now() > deadline) {
      stopGroup(child);
      throw new Error(`the relay did not answer on ${origin}: ${output}`);
    }
    try {
      const res = await fetch(`${origin}/tallyhop/scan/`);
      if (res.ok) break;
    } catch {}
    await new Promise((r) => setTimeout(r, 100));
  }
  let stopped;
  const kill = () =>
    (stopped ??= (async () => {
      stopGroup(child);
      await exited;
      fs.rmSync(home, { recursive: true, force: true });
    })());
  return {
    origin,
    port,
    pid: child.pid,
    state,
    output: () => output,
    // Kills it (at once: a caller that doesn't wait has it gone all the same) and removes what it made.
    async stop() {
      await kill();
      if (own) fs.rmSync(state, { recursive: true, force: true });
    },
    // Kills it and starts it again on the same port with the same storage.
    async restart() {
      await kill();
      // workerd, killed with its group, may still hold the port while its exit finishes.
      await eventually(async () => {
        if (!(await portFree(port))) throw new Error(`port ${port} is still in use`);
      }, 30000);
      return start({ ...how, port, state }, own);
    },
  };
}

// The development relay of the build in `build` (korvane-devrelay) on a free loopback port.
export async function startDevRelay(build) {
  const file = path.join(build, "korvane-devrelay");
  if (!fs.existsSync(file)) throw new Error(`${file} is missing: build first or set KORVANE_BUILD`);
  const child = spawn(file, ["--listen", "127.0.0.1:0"], { stdio: ["ignore", "pipe", "pipe"] });
  child.stdout.setEncoding("utf8");
  child.stderr.setEncoding("utf8");
  const [, port] = await waitForOutput(child, /127\.0\.0\.1:(\d+)/, "korvane-devrelay");
  const origin = `http://127.0.0.1:${port}`;
  return {
    origin,
    pid: child.pid,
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
