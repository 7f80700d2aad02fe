// The Worker relay on local workerd, end to end with the real korvane in dry run, beside korvane-devrelay.
//
//   node bench/relay_worker_bench.mjs [--scans N] [--idle N] [--idle-phones N] [--idle-wait SECONDS] [--idle-only]
//                                     [--self-hosted-only]
//   (KORVANE_BUILD, default build/release, holds korvane and korvane-devrelay; run scripts/setup first)
//
// 1. Phone scan → ack on the phone through the Worker relay, under wrangler dev and self-hosted on workerd alone
//    (scripts/relay --self-hosted): N scans one at a time (median, 99th percentile) and a burst of N sent at once
//    (each acknowledged once, none lost). The same over POST /tallyhop/api/scan, and over POST through
//    korvane-devrelay, the reference (it has no phone socket). The rate limit is lifted for this run. Each run has a
//    pairing of its own (Korvane makes a new pairing code before it), as a pairing remembers only so many ids.
// 2. Idle pairings: N computers (pinging as Korvane does, only faster) and N phones (--idle-phones) on the Worker relay
//    at once (self-hosted with --self-hosted-only): workerd's memory a pairing, its CPU a minute while idle, whether
//    any ping wakes an evicted object, and whether evicted objects still route a scan. 10,000 pairings need more open
//    files than the usual 1024 (`ulimit -n 65536` first; the bench and workerd each hold one per socket).
import { createRequire } from "node:module";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { setTimeout as delay } from "node:timers/promises";

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const { startDevRelay, startKorvane, startWorkerRelay, connectPhone } = await import(
  path.join(repo, "relay/e2e/local.mjs")
);
const WebSocket = createRequire(path.join(repo, "relay/package.json"))("ws");

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 ? Number(args[i + 1]) : fallback;
};
const scans = option("--scans", 2000);
const idle = option("--idle", 500);
const idleWait = option("--idle-wait", 30);
const idlePhones = option("--idle-phones", idle);
const build = path.resolve(process.env.KORVANE_BUILD || path.join(repo, "build/release"));
const unlimited = { SCAN_RATE_PER_SECOND: "1000000000", SCAN_BURST: "1000000000" };

const ms = (x) => x.toFixed(2).padStart(7);
function summary(times) {
  const sorted = [...times].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return `median ${ms(at(0.5))} ms  p99 ${ms(at(0.99))} ms  max ${ms(sorted.at(-1))} ms`;
}

// A pairing of its own for the next run: Korvane makes a new pairing code and connects with its key.
async function freshPairing(korvane) {
  const connected = () => (korvane.output().match(/relay: connected/g) ?? []).length;
  const before = connected();
  const old = korvane.currentKey();
  await korvane.control("POST", "/api/pair");
  const deadline = Date.now() + 30000;
  while ((korvane.currentKey() === old || connected() === before) && Date.now() < deadline) await delay(20);
  if (korvane.currentKey() === old) throw new Error("korvane made no new pairing code");
  return korvane.currentKey();
}

// Phone over the WebSocket: one scan at a time, then all at once, each on a pairing of its own. Every ack must come
// exactly once.
async function phoneRuns(origin, korvane, label) {
  let phone = await connectPhone(origin, await freshPairing(korvane));
  await delay(100);
  const sent = new Map();
  const times = [];
  let waiter = null;
  let undelivered = 0;
  const onMessage = (data) => {
    const m = JSON.parse(data.toString());
    if (m.type === "undelivered") undelivered++;
    if (m.type !== "ack") return;
    times.push(performance.now() - sent.get(m.id));
    waiter?.();
  };
  phone.ws.on("message", onMessage);
  for (let i = 0; i < scans; i++) {
    const id = `${label}-seq-${i}`;
    await new Promise((resolve) => {
      waiter = resolve;
      sent.set(id, performance.now());
      phone.scan(id, `40063813${String(i).padStart(5, "0")}`);
    });
  }
  console.log(`  phone, one at a time  ${summary(times)}`);
  times.length = 0;
  phone.close();
  phone = await connectPhone(origin, await freshPairing(korvane));
  await delay(100);
  phone.ws.on("message", onMessage);
  let done;
  const all = new Promise((resolve) => (done = resolve));
  waiter = () => times.length === scans && done();
  const start = performance.now();
  for (let i = 0; i < scans; i++) {
    const id = `${label}-burst-${i}`;
    sent.set(id, performance.now());
    phone.scan(id, `50063813${String(i).padStart(5, "0")}`);
  }
  await Promise.race([all, delay(120000)]);
  const total = performance.now() - start;
  const once = [...phone.acks].filter(([id, a]) => id.includes("-burst-") && a.length === 1).length;
  console.log(`  phone, burst of ${scans}  ${summary(times)}  all in ${total.toFixed(0)} ms` +
    `  (${(scans / total * 1000).toFixed(0)}/s; acked once: ${once} of ${scans}, undelivered ${undelivered})`);
  phone.close();
}

// POST /tallyhop/api/scan: one at a time, then all at once, each on a pairing of its own.
async function postRuns(origin, korvane, label) {
  let key;
  const post = async (i, kind) => {
    const t0 = performance.now();
    const res = await fetch(`${origin}/tallyhop/api/scan`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ key, code: `60063813${String(i).padStart(5, "0")}`, id: `${label}-${kind}-${i}` }),
    });
    const body = await res.json().catch(() => ({}));
    return { time: performance.now() - t0, ok: res.status === 200 && body.ok === true, status: res.status };
  };
  const seq = [];
  key = await freshPairing(korvane);
  for (let i = 0; i < scans; i++) seq.push(await post(i, "seq"));
  console.log(`  POST, one at a time   ${summary(seq.map((r) => r.time))}  (ok ${seq.filter((r) => r.ok).length})`);
  key = await freshPairing(korvane);
  const start = performance.now();
  const burst = await Promise.all(Array.from({ length: scans }, (_, i) => post(i, "burst")));
  const total = performance.now() - start;
  const failed = {};
  for (const r of burst.filter((r) => !r.ok)) failed[r.status] = (failed[r.status] ?? 0) + 1;
  console.log(`  POST, burst of ${scans}   ${summary(burst.map((r) => r.time))}  all in ${total.toFixed(0)} ms` +
    `  (ok ${burst.filter((r) => r.ok).length} of ${scans}${Object.keys(failed).length ? `; failed by status ${JSON.stringify(failed)}` : ""})`);
}

// The resident memory of each workerd process that the relay started: wrangler dev runs one for its proxy, in front
// of the one that runs the Worker.
function workerdMemory(group) {
  const sizes = [];
  for (const pid of fs.readdirSync("/proc").filter((p) => /^\d+$/.test(p))) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
      const pgrp = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[2]);
      if (pgrp !== group || !fs.readFileSync(`/proc/${pid}/cmdline`, "utf8").includes("workerd")) continue;
      const kib = Number(fs.readFileSync(`/proc/${pid}/status`, "utf8").match(/VmRSS:\s+(\d+)/)[1]);
      sizes.push(Math.round(kib / 1024));
    } catch {
      // Gone meanwhile.
    }
  }
  return `${sizes.reduce((a, b) => a + b, 0)} MiB (${sizes.join(" + ")})`;
}

// CPU seconds used so far by the relay's workerd processes (user and system).
function workerdCpu(group) {
  let ticks = 0;
  for (const pid of fs.readdirSync("/proc").filter((p) => /^\d+$/.test(p))) {
    try {
      const fields = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
      const rest = fields.slice(fields.lastIndexOf(")") + 2).split(" ");
      if (Number(rest[2]) !== group || !fs.readFileSync(`/proc/${pid}/cmdline`, "utf8").includes("workerd")) continue;
      ticks += Number(rest[11]) + Number(rest[12]);
    } catch {
      // Gone meanwhile.
    }
  }
  return ticks / 100;
}

const rssMiB = (group) => Number(workerdMemory(group).split(" ")[0]);

const wakes = (relay) => (relay.output().match(/pairing: object started/g) ?? []).length;

async function idleRun() {
  const selfHosted = args.includes("--self-hosted-only");
  const relay = await startWorkerRelay({ vars: { LOG_WAKES: "1" }, selfHosted });
  try {
    console.log(`\n${idle} idle computers and ${idlePhones} phones on the Worker relay` +
      ` (${selfHosted ? "self-hosted, workerd alone" : "wrangler dev"})`);
    console.log(`  workerd before:        ${workerdMemory(relay.pid)}`);
    const rssBefore = rssMiB(relay.pid);
    const wsOrigin = relay.origin.replace(/^http/, "ws");
    const computers = [];
    const phones = [];
    const keepalives = [];
    let pongs = 0;
    let acks = 0;
    // A hundred pairings connect at a time.
    const pairUp = async (i) => {
      const key = `Idle${String(i).padStart(6, "0")}${"x".repeat(12)}`;
      const c = new WebSocket(`${wsOrigin}/tallyhop/api/ws`, { headers: { Authorization: `Bearer ${key}` } });
      c.on("message", (data) => {
        const text = data.toString();
        if (text === "pong") pongs++;
        else if (text.startsWith("{")) {
          const m = JSON.parse(text);
          c.send(JSON.stringify({ action: "typed", error: "", id: m.id, ok: true, type: "ack" }));
        }
      });
      await new Promise((resolve, reject) => c.once("open", resolve).once("error", reject));
      // Korvane's keepalive, every 30 s from the start: the relay takes a computer silent for 70 s as gone.
      keepalives.push(setInterval(() => c.send("ping"), 30000));
      computers[i] = c;
      if (i >= idlePhones) return;
      const p = new WebSocket(`${wsOrigin}/tallyhop/api/phone`, ["korvane.v1", `key.${key}`]);
      p.on("message", (data) => JSON.parse(data.toString()).type === "ack" && acks++);
      await new Promise((resolve, reject) => p.once("open", resolve).once("error", reject));
      phones[i] = p;
    };
    const connectStart = performance.now();
    for (let i = 0; i < idle; i += 100)
      await Promise.all(Array.from({ length: Math.min(100, idle - i) }, (_, j) => pairUp(i + j)));
    console.log(`  connected:             ${workerdMemory(relay.pid)}  (objects started: ${wakes(relay)};` +
      ` ${((performance.now() - connectStart) / 1000).toFixed(1)} s to connect)`);
    const idleStart = wakes(relay);
    const cpuStart = workerdCpu(relay.pid);
    await delay(idleWait * 1000);
    const cpuIdle = workerdCpu(relay.pid) - cpuStart;
    for (const k of keepalives) clearInterval(k);
    const idlePongs = pongs;
    const before = wakes(relay);
    const rssIdle = rssMiB(relay.pid);
    console.log(`  after ${idleWait} s idle:      ${workerdMemory(relay.pid)}; ` +
      `${((rssIdle - rssBefore) * 1024 / idle).toFixed(1)} KiB a pairing; CPU ${(cpuIdle * 60 / idleWait).toFixed(2)} s a minute; ` +
      `objects woken: ${before - idleStart} (keepalives answered: ${idlePongs})`);
    // Then every computer pings every 2 s for 20 s.
    for (let round = 0; round < 10; round++) {
      for (const c of computers) c.send("ping");
      await delay(2000);
    }
    console.log(`  pings: ${idle * 10} sent, ${pongs - idlePongs} answered; objects woken by them: ${wakes(relay) - before}` +
      `  (workerd ${workerdMemory(relay.pid)})`);
    if (idlePhones < idle) {
      for (const ws of [...computers, ...phones]) ws?.terminate();
      return;
    }
    const beforeScans = wakes(relay);
    const sentAt = performance.now();
    phones.forEach((p, i) => p.send(JSON.stringify({ type: "scan", id: `idle-${i}`, code: "4006381333931" })));
    const deadline = Date.now() + 120000;
    while (acks < idle && Date.now() < deadline) await delay(20);
    console.log(`  one scan per pairing: ${acks} of ${idle} acknowledged in ${((performance.now() - sentAt) / 1000).toFixed(1)} s,` +
      ` objects woken: ${wakes(relay) - beforeScans}`);
    for (const ws of [...computers, ...phones]) ws.terminate();
    if (process.env.RELAY_LOG) fs.writeFileSync(process.env.RELAY_LOG, relay.output());
  } finally {
    relay.stop();
  }
}

async function main() {
  if (args.includes("--idle-only")) return idleRun();
  const runtimes = [["Worker relay under wrangler dev (local workerd behind its proxy)", {}],
    ["Worker relay self-hosted (scripts/relay --self-hosted, workerd alone)", { selfHosted: true }]];
  let korvane;
  for (const [title, how] of args.includes("--self-hosted-only") ? runtimes.slice(1) : runtimes) {
    console.log(`${title} and korvane ${build}/korvane in dry run, ${scans} scans`);
    const relay = await startWorkerRelay({ vars: unlimited, ...how });
    try {
      korvane = await startKorvane(build, relay.origin);
      await phoneRuns(relay.origin, korvane, "ws");
      await postRuns(relay.origin, korvane, "post");
    } finally {
      korvane?.stop();
      relay.stop();
    }
    console.log("");
  }

  console.log(`korvane-devrelay (the reference; POST only)`);
  const dev = await startDevRelay(build);
  try {
    korvane = await startKorvane(build, dev.origin);
    await postRuns(dev.origin, korvane, "dev");
  } finally {
    korvane?.stop();
    dev.stop();
  }

  if (idle > 0) await idleRun();
}

await main();
process.exit(0);
