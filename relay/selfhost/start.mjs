// Starts the relay on workerd alone (scripts/relay --self-hosted): the Worker of wrangler.jsonc, its Durable Object
// with SQLite storage on local disk, its static pages, variables and limits, in a workerd configuration made from
// wrangler.jsonc at every start, so that the Worker's configuration stays the one source of truth.
//
//   node selfhost/start.mjs [--port N] [--https] [--persist-to DIR] [--var NAME:VALUE]... [--proxy-header NAME]
//                           [--print-config]
//
// Node builds the page and the configuration, holds the listening socket (so --port 0 works and "Ready on" is true
// when printed), then runs workerd with that socket and waits for it: no request passes through Node.
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { buildConfig } from "./config.mjs";

const relay = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const repo = path.resolve(relay, "..");

function fail(message) {
  console.error(`relay: ${message}`);
  process.exit(2);
}

function parseArgs(argv) {
  const o = { port: 8787, https: false, state: null, vars: {}, proxyHeader: null, printConfig: false };
  for (let i = 0; i < argv.length; i++) {
    const [flag, inline] = argv[i].startsWith("--") && argv[i].includes("=") ? argv[i].split(/=(.*)/s) : [argv[i]];
    const value = () => inline ?? argv[++i] ?? fail(`${flag} needs a value`);
    switch (flag) {
      case "--port": o.port = value(); break;
      case "--https": o.https = true; break;
      case "--persist-to": o.state = value(); break;
      case "--var": {
        const v = value();
        const at = v.indexOf(":");
        if (at < 1) fail(`--var takes NAME:VALUE, not ${v}`);
        o.vars[v.slice(0, at)] = v.slice(at + 1);
        break;
      }
      case "--proxy-header": o.proxyHeader = value(); break;
      case "--print-config": o.printConfig = true; break;
      default: fail(`--self-hosted doesn't take ${argv[i]}`);
    }
  }
  if (!/^\d+$/.test(String(o.port)) || Number(o.port) > 65535) fail(`--port needs a number, not ${o.port}`);
  o.port = Number(o.port);
  if (o.proxyHeader && !/^[A-Za-z0-9-]+$/.test(o.proxyHeader)) fail(`--proxy-header needs a header name`);
  // A proxy's header is believed only where nobody else can send it; listening on every interface, anyone could.
  if (o.proxyHeader && o.https) fail("--proxy-header listens on 127.0.0.1 only; the proxy terminates TLS, not --https");
  return o;
}

// Storage that outlives the process: the caller's folder, or one fixed folder per user.
function defaultState() {
  const base = process.env.XDG_STATE_HOME || path.join(os.homedir(), ".local/state");
  return path.join(base, "korvane/relay");
}

const o = parseArgs(process.argv.slice(2));
const state = path.resolve(o.state ?? defaultState());
fs.mkdirSync(state, { recursive: true, mode: 0o700 });

// What workerd runs, made anew at every start beside the storage (it may hold the TLS key: the folder is private).
const work = path.join(state, "config");
fs.rmSync(work, { recursive: true, force: true });
fs.mkdirSync(work, { mode: 0o700 });
let tls = null;
if (o.https) {
  const dir = execFileSync(path.join(repo, "scripts/relay-cert"), { encoding: "utf8" }).trim();
  tls = { key: fs.readFileSync(path.join(dir, "key.pem"), "utf8"), cert: fs.readFileSync(path.join(dir, "cert.pem"), "utf8") };
}
let config;
try {
  config = await buildConfig({ relay, out: work, state, vars: o.vars, proxyHeader: o.proxyHeader, tls });
} catch (err) {
  fail(err.message);
}
if (o.printConfig) {
  process.stdout.write(fs.readFileSync(config.file, "utf8"));
  process.exit(0);
}

const host = o.https ? "0.0.0.0" : "127.0.0.1";
const server = net.createServer({ pauseOnConnect: true });
await new Promise((resolve, reject) => {
  server.once("error", reject);
  server.listen({ port: o.port, host, backlog: 511 }, resolve);
}).catch((err) => {
  fail(`can't listen on ${host}:${o.port}: ${err.message}`);
});
const { port } = server.address();
const workerd = path.join(relay, "node_modules/@cloudflare/workerd-linux-64/bin/workerd");
if (!fs.existsSync(workerd)) fail(`${workerd} is missing: run scripts/setup (npm ci in relay/)`);
const child = spawn(workerd, ["serve", config.file, "--socket-fd", `http=3`], {
  cwd: work,
  stdio: ["ignore", "inherit", "inherit", server._handle.fd],
});
// workerd has its own copy of the socket now; Node accepts nothing.
server.close();
const scheme = o.https ? "https" : "http";
console.log(JSON.stringify({ time: new Date().toISOString(), event: "relay starting", storage: state, port,
  proxyHeader: o.proxyHeader ?? null, workerd: child.pid }));
console.log(`relay: storage in ${state}`);
if (o.https)
  for (const addrs of Object.values(os.networkInterfaces()))
    for (const a of addrs ?? [])
      if (a.family === "IPv4" && !a.internal)
        console.log(`relay: phones on this network open https://${a.address}:${port}/tallyhop/ (accept the certificate once)`);
console.log(`Ready on ${scheme}://127.0.0.1:${port}`);

for (const signal of ["SIGTERM", "SIGINT", "SIGHUP"])
  process.on(signal, () => child.kill("SIGTERM"));
child.on("exit", (code, signal) => {
  if (signal && signal !== "SIGTERM") console.error(`relay: workerd ended by ${signal}`);
  process.exit(code ?? (signal === "SIGTERM" ? 0 : 1));
});
