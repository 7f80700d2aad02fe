// What the Node tests and benchmarks share (tests/browser, relay/e2e, bench): temporary folders, child processes and
// their output, loopback ports, waiting for a condition and a private X server. Node's own modules only, so that
// every package folder can import it.
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { setTimeout as delay } from "node:timers/promises";

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Resolves with the first match of `pattern` in the child's output; rejects when it exits first or takes longer than
// `limitMs`.
export function waitForOutput(child, pattern, what, limitMs = 60000) {
  return new Promise((resolve, reject) => {
    let seen = "";
    const timer = setTimeout(() => done(new Error(`${what} did not start: ${seen}`)), limitMs);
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

export function stopChild(child) {
  if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
}

// Stops a child started with `detached: true` and everything it started (its process group).
export function stopGroup(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  try {
    process.kill(-child.pid, "SIGKILL");
  } catch {
    child.kill("SIGKILL");
  }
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

// Retries `check` until it stops throwing and returns what it returned; the last failure is reported when time runs
// out.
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

// Waits until `check()` is true.
export function until(check, limitMs = 10000) {
  return eventually(() => {
    if (!check()) throw new Error("timed out");
  }, limitMs);
}

// Xvfb on a display number it picks itself and writes to the descriptor given with -displayfd, so runs beside each
// other never clash.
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

// The real korvane (`binary`) in dry run with a settings folder and home of its own, in the background against
// `server`; `changes` sets environment variables on top (undefined removes one).
export function spawnKorvane(binary, server, changes = {}) {
  if (!fs.existsSync(binary)) throw new Error(`${binary} is missing: build first or set KORVANE_BUILD`);
  const root = tempDir("korvane-run-");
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
  const child = spawn(binary, ["--background", "--server", server], { stdio: ["ignore", "pipe", "pipe"], env });
  let output = "";
  child.stdout.setEncoding("utf8");
  child.stderr.setEncoding("utf8");
  child.stdout.on("data", (d) => (output += d));
  child.stderr.on("data", (d) => (output += d));
  return {
    child,
    pid: child.pid,
    configDir,
    exited: new Promise((resolve) => child.on("exit", (code) => resolve(code))),
    output: () => output,
    config: () => JSON.parse(fs.readFileSync(path.join(configDir, "config.json"), "utf8")),
    stop() {
      stopChild(child);
      fs.rmSync(root, { recursive: true, force: true });
    },
  };
}
