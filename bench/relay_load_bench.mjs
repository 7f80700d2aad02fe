// Load figures for the Worker relay on local workerd, with computers played by this script (each acks a scan the
// moment it comes, as a Korvane that types instantly would), so no C++ build is needed.
//
//   (ulimit -n 65536; node bench/relay_load_bench.mjs [--idle 1000,5000,10000] [--idle-wait S] [--scans N]
//                                                    [--pairings N] [--posts N] [--only idle,scans,post])
//
// 1. Idle pairings (a computer and a phone each) held open, through `wrangler dev` and straight on workerd:
//    workerd's memory per pairing, and whether rounds of pings from every socket (Korvane's every 30 s, the page's
//    every 25 s) wake any object. 10,000 pairings are 20,000 sockets here and in workerd, and 40,000 in wrangler's
//    proxy: raise the open-files limit first (sizes that don't fit are skipped and said so).
// 2. Scans per second: N scans at once through one pairing (phone → relay → computer → ack on the phone), and 20
//    scans at once from each of 1,000 pairings together; through wrangler dev's proxy and straight to workerd.
// 3. The POST burst: N POST /tallyhop/api/scan at once to one pairing, through wrangler dev's proxy and straight to
//    workerd (Miniflare, which `wrangler dev` runs behind its proxy), to tell the proxy's cost from the relay's.
// The rate limits are lifted for all of it.
import { createRequire } from "node:module";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { setTimeout as delay } from "node:timers/promises";

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const relayDir = path.join(repo, "relay");
const { startWorkerRelay } = await import(path.join(relayDir, "e2e/local.mjs"));
const requireRelay = createRequire(path.join(relayDir, "package.json"));
const WebSocket = requireRelay("ws");
const { Miniflare } = requireRelay("miniflare");

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : fallback;
};
const idleSizes = option("--idle", "1000,5000,10000").split(",").map(Number).filter((n) => n > 0);
const idleWait = Number(option("--idle-wait", "15"));
const scans = Number(option("--scans", "2000"));
const pairings = Number(option("--pairings", "1000"));
const posts = Number(option("--posts", "2000"));
const only = option("--only", "idle,scans,post").split(",");
const unlimited = { SCAN_RATE_PER_SECOND: "1000000000", SCAN_BURST: "1000000000", SCANS_REMEMBERED: "1000000000" };

const keyOf = (prefix, i) => `${prefix}${String(i).padStart(8, "0")}${"x".repeat(14)}`;
const ms = (x) => `${x.toFixed(1)} ms`;
function quantiles(times) {
  const sorted = [...times].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return `median ${ms(at(0.5))}, p99 ${ms(at(0.99))}, max ${ms(sorted.at(-1))}`;
}

// Resident memory in MiB of each workerd process that `match(pid, stat)` picks.
function workerdMemory(match) {
  const sizes = [];
  for (const pid of fs.readdirSync("/proc").filter((p) => /^\d+$/.test(p))) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
      const [ppid, pgrp] = stat.slice(stat.lastIndexOf(")") + 2).split(" ").slice(1, 3).map(Number);
      if (!match({ ppid, pgrp }) || !fs.readFileSync(`/proc/${pid}/cmdline`, "utf8").includes("workerd")) continue;
      sizes.push(Number(fs.readFileSync(`/proc/${pid}/status`, "utf8").match(/VmRSS:\s+(\d+)/)[1]) / 1024);
    } catch {
      // Gone meanwhile.
    }
  }
  return sizes;
}
const ofGroup = (group) => () => workerdMemory(({ pgrp }) => pgrp === group);
const mib = (sizes) => `${sizes.reduce((a, b) => a + b, 0).toFixed(0)} MiB (${sizes.map((s) => s.toFixed(0)).join(" + ")})`;

// The relay straight on workerd, as wrangler dev runs it behind its proxy: the Worker's modules, its object class
// with SQLite storage and its variables; no static assets (only the API is measured).
async function startDirectRelay(vars) {
  const wrangler = fs.readFileSync(path.join(relayDir, "wrangler.jsonc"), "utf8");
  const compatibilityDate = wrangler.match(/"compatibility_date":\s*"([^"]+)"/)[1];
  const state = fs.mkdtempSync(path.join(os.tmpdir(), "korvane-relay-direct-"));
  let output = "";
  const mf = new Miniflare({
    handleRuntimeStdio(stdout, stderr) {
      stdout.on("data", (d) => (output += d));
      stderr.on("data", (d) => (output += d));
    },
    host: "127.0.0.1",
    port: 0,
    modules: true,
    modulesRoot: relayDir,
    modulesRules: [{ type: "ESModule", include: ["**/*.js"] }],
    scriptPath: path.join(relayDir, "src/index.js"),
    compatibilityDate,
    durableObjects: { PAIRING: { className: "Pairing", useSQLite: true } },
    durableObjectsPersist: state,
    bindings: { CLIENT_LIMITS: "off", ...vars },
  });
  const url = await mf.ready;
  return {
    origin: url.origin,
    output: () => output,
    memory: () => workerdMemory(({ ppid }) => ppid === process.pid),
    async stop() {
      await mf.dispose();
      fs.rmSync(state, { recursive: true, force: true });
    },
  };
}

async function startDevRelay(vars) {
  const relay = await startWorkerRelay({ vars });
  return { ...relay, memory: ofGroup(relay.pid), stop: async () => relay.stop() };
}

function opened(ws) {
  return new Promise((resolve, reject) => ws.once("open", resolve).once("error", reject));
}

// A computer that acks every scan the moment it comes. It names a run, as Korvane with the extensions does.
async function computer(origin, key) {
  const ws = new WebSocket(`${origin.replace(/^http/, "ws")}/tallyhop/api/ws`, { headers: { Authorization: `Bearer ${key}` } });
  ws.pongs = 0;
  ws.on("message", (data) => {
    const text = data.toString();
    if (text === "pong") ws.pongs++;
    else if (text.startsWith("{")) {
      const m = JSON.parse(text);
      if (m.type === "scan") ws.send(`{"action":"typed","error":"","id":${JSON.stringify(m.id)},"ok":true,"type":"ack"}`);
    }
  });
  await opened(ws);
  ws.send(JSON.stringify({ type: "hello", run: `bench${key}`.slice(0, 40).replace(/[^A-Za-z0-9_-]/g, "_") }));
  return ws;
}

// A phone; `acked` is called with each ack's id.
async function phone(origin, key, acked = () => {}) {
  const ws = new WebSocket(`${origin.replace(/^http/, "ws")}/tallyhop/api/phone`, ["korvane.v1", `key.${key}`]);
  ws.pongs = 0;
  ws.on("message", (data) => {
    const text = data.toString();
    if (text === "pong") return ws.pongs++;
    const m = JSON.parse(text);
    if (m.type === "ack") acked(m.id);
  });
  await opened(ws);
  return ws;
}

// Runs `make(i)` for i < n, `width` at a time.
async function inBatches(n, width, make) {
  const out = [];
  for (let i = 0; i < n; i += width)
    out.push(...(await Promise.all(Array.from({ length: Math.min(width, n - i) }, (_, j) => make(i + j)))));
  return out;
}

async function until(check, limitMs) {
  const deadline = Date.now() + limitMs;
  while (!check() && Date.now() < deadline) await delay(20);
  return check();
}

async function idleRun(n, label, start) {
  const relay = await start({ LOG_WAKES: "1" });
  const wakes = () => (relay.output().match(/pairing: object started/g) ?? []).length;
  try {
    const before = relay.memory();
    const t0 = performance.now();
    // Every socket pings every 25 s as the page does (Korvane every 30 s): a computer silent for 70 s is gone.
    const live = [];
    const keepalive = setInterval(() => live.forEach((ws) => ws.readyState === WebSocket.OPEN && ws.send("ping")), 25000);
    const sockets = await inBatches(n, 100, async (i) => {
      if (i % 1000 === 999) process.stderr.write(`  ${i + 1} pairings connected\n`);
      const key = keyOf("Idle", i);
      const pair = [await computer(relay.origin, key), await phone(relay.origin, key)];
      live.push(...pair);
      return pair;
    });
    const connectS = (performance.now() - t0) / 1000;
    const connected = relay.memory();
    await delay(idleWait * 1000);
    const idle = relay.memory();
    const beforePings = wakes();
    const all = sockets.flat();
    clearInterval(keepalive);
    for (let round = 0; round < 3; round++) {
      for (const ws of all) ws.send("ping");
      await until(() => all.every((ws) => ws.pongs > round), 60000);
    }
    const pongs = all.reduce((sum, ws) => sum + ws.pongs, 0);
    const sum = (sizes) => sizes.reduce((a, b) => a + b, 0);
    const inner = (sizes) => sizes.at(-1) ?? 0;
    console.log(`${n} idle pairings (computer + phone) ${label}, connected in ${connectS.toFixed(1)} s`);
    console.log(`  workerd before ${mib(before)}, connected ${mib(connected)}, after ${idleWait} s idle ${mib(idle)}`);
    console.log(`  per pairing: ${((sum(idle) - sum(before)) * 1024 / n).toFixed(1)} KiB of workerd` +
      (idle.length > 1 ? ` (${((inner(idle) - inner(before)) * 1024 / n).toFixed(1)} KiB in the last one)` : ""));
    console.log(`  3 rounds of pings from all ${all.length} sockets: ${pongs} pongs, objects woken: ${wakes() - beforePings}` +
      ` (objects started before, while connecting and by the presence alarm of pairings with a phone: ${beforePings})`);
    for (const ws of all) ws.terminate();
  } finally {
    await relay.stop();
  }
}

async function scanRuns(label, start) {
  const relay = await start(unlimited);
  console.log(`Scans ${label}`);
  try {
    // One pairing, N scans at once.
    const key = keyOf("One", 0);
    await computer(relay.origin, key);
    const sent = new Map();
    const times = [];
    const p = await phone(relay.origin, key, (id) => times.push(performance.now() - sent.get(id)));
    const t0 = performance.now();
    for (let i = 0; i < scans; i++) {
      sent.set(`one-${i}`, performance.now());
      p.send(JSON.stringify({ type: "scan", id: `one-${i}`, code: `40063813${String(i).padStart(5, "0")}` }));
    }
    await until(() => times.length === scans, 120000);
    const s = (performance.now() - t0) / 1000;
    console.log(`  one pairing, ${scans} scans at once: ${times.length} acked in ${s.toFixed(2)} s = ${(times.length / s).toFixed(0)} scans/s; ${quantiles(times)}`);

    // Many pairings, 20 scans at once each, all together.
    const each = 20;
    const pairs = await inBatches(pairings, 100, async (i) => {
      const k = keyOf("Many", i);
      const c = await computer(relay.origin, k);
      const acks = { n: 0 };
      const ph = await phone(relay.origin, k, () => acks.n++);
      return { c, ph, acks };
    });
    const t1 = performance.now();
    for (const [i, { ph }] of pairs.entries())
      for (let j = 0; j < each; j++) ph.send(JSON.stringify({ type: "scan", id: `m-${i}-${j}`, code: "4006381333931" }));
    const total = pairings * each;
    await until(() => pairs.every(({ acks }) => acks.n === each), 300000);
    const s1 = (performance.now() - t1) / 1000;
    const acked = pairs.reduce((sum, { acks }) => sum + acks.n, 0);
    console.log(`  ${pairings} pairings, ${each} scans at once each: ${acked} of ${total} acked in ${s1.toFixed(2)} s = ${(acked / s1).toFixed(0)} scans/s`);
    for (const { c, ph } of pairs) c.terminate(), ph.terminate();
  } finally {
    await relay.stop();
  }
}

async function postBurst(relay, label) {
  const key = keyOf(`Post${label.length}`, 0);
  const c = await computer(relay.origin, key);
  const post = async (i) => {
    const t = performance.now();
    const res = await fetch(`${relay.origin}/tallyhop/api/scan`, {
      method: "POST",
      body: JSON.stringify({ key, code: `60063813${String(i).padStart(5, "0")}`, id: `${label}-${i}` }),
    });
    await res.arrayBuffer();
    return { status: res.status, time: performance.now() - t };
  };
  await inBatches(50, 10, (i) => post(`warm-${i}`));
  const t0 = performance.now();
  const results = await Promise.all(Array.from({ length: posts }, (_, i) => post(i)));
  const s = (performance.now() - t0) / 1000;
  const ok = results.filter((r) => r.status === 200).length;
  console.log(`  ${label.padEnd(28)} ${ok} of ${posts} ok in ${s.toFixed(2)} s = ${(ok / s).toFixed(0)}/s; ${quantiles(results.map((r) => r.time))}`);
  c.terminate();
}

async function postRuns() {
  console.log(`POST burst of ${posts} to one pairing, the computer acking at once`);
  const dev = await startDevRelay(unlimited);
  try {
    await postBurst(dev, "through wrangler dev's proxy");
  } finally {
    await dev.stop();
  }
  const direct = await startDirectRelay(unlimited);
  try {
    await postBurst(direct, "straight to workerd");
  } finally {
    await direct.stop();
  }
}

const limit = Number(fs.readFileSync("/proc/self/limits", "utf8").match(/Max open files\s+(\d+)/)[1]);
console.log(`open files limit ${limit}; ${os.cpus().length} CPUs; load ${os.loadavg().map((l) => l.toFixed(1)).join(" ")}`);
// A pairing is two sockets here and two in workerd; wrangler's proxy holds four per pairing.
if (only.includes("idle"))
  for (const n of idleSizes) {
    if (n * 4 + 1000 <= limit) await idleRun(n, "through wrangler dev's proxy", startDevRelay);
    else console.log(`${n} idle pairings through wrangler dev's proxy: skipped, its proxy would need ${n * 4 + 1000} open files (ulimit -n ${limit})`);
    if (n * 2 + 1000 <= limit) await idleRun(n, "straight on workerd", startDirectRelay);
    else console.log(`${n} idle pairings straight on workerd: skipped, they need ${n * 2 + 1000} open files (ulimit -n ${limit})`);
  }
if (only.includes("scans")) {
  await scanRuns("through wrangler dev's proxy", startDevRelay);
  await scanRuns("straight to workerd", startDirectRelay);
}
if (only.includes("post")) await postRuns();
process.exit(0);
