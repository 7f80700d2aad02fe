// The relay killed (SIGKILL) again and again mid-stream, with three phones and a POST client sending 20 scans a
// second in all, and a computer that does what Korvane does with the relay's extensions: it names its run when it
// connects, types one scan at a time, remembers the ids it took and answers a repeated one from that memory. Every scan must be typed exactly
// once and every phone must hear that it was. The phones and the POST client retry as the scanner page does: unanswered
// scans again with their ids when the connection is back, nothing first sent later than 15 s after it was read.
// (Korvane itself names no run yet; this proves the relay's half. Fakes prove what we send.)
import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { after, describe, it } from "node:test";
import { setTimeout as delay } from "node:timers/promises";
import WebSocket from "ws";
import { startWorkerRelay, until } from "./local.mjs";

const maxAgeMs = 15000; // the page gives up on a scan it could not send within this long of reading it
const ackWaitMs = 20000; // and calls a sent scan unanswered after this long
const key = `Restart${crypto.randomBytes(12).toString("base64url")}`;

function portFree(port) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once("error", () => resolve(false));
    server.listen(port, "127.0.0.1", () => server.close(() => resolve(true)));
  });
}

// A loopback port below the ephemeral range, so nothing else is given it while the relay is down.
async function restartablePort() {
  const low = Number(fs.readFileSync("/proc/sys/net/ipv4/ip_local_port_range", "utf8").trim().split(/\s+/)[0]);
  for (;;) {
    const port = 10000 + Math.floor(Math.random() * (low - 10000));
    if (await portFree(port)) return port;
  }
}

// Korvane with the extensions: one run name for its life, every id it took remembered with its ack.
class Computer {
  constructor(origin) {
    this.origin = origin;
    this.run = crypto.randomBytes(24).toString("base64url");
    this.typed = new Map();
    this.acks = new Map();
    this.features = [];
    this.queue = [];
    this.busy = false;
    this.stopped = false;
    this.connect();
  }

  // One scan at a time, 30 ms of typing each. The ack goes back on the connection the scan came on: one that ended
  // meanwhile loses it, as Korvane's ack is lost with a relay that dies while it types.
  work() {
    if (this.busy || this.queue.length === 0) return;
    this.busy = true;
    const job = this.queue.shift();
    setTimeout(() => {
      this.typed.set(job.id, (this.typed.get(job.id) ?? 0) + 1);
      this.acks.set(job.id, JSON.stringify({ type: "ack", id: job.id, ok: true, action: "typed", error: "" }));
      if (job.ws.readyState === WebSocket.OPEN) job.ws.send(this.acks.get(job.id));
      this.busy = false;
      this.work();
    }, 30);
  }

  connect() {
    if (this.stopped) return;
    const ws = new WebSocket(`${this.origin.replace(/^http/, "ws")}/tallyhop/api/ws`, { headers: { Authorization: `Bearer ${key}` } });
    this.ws = ws;
    ws.on("upgrade", (res) => this.features.push(res.headers["korvane-relay-features"]));
    ws.on("open", () => ws.send(JSON.stringify({ type: "hello", run: this.run })));
    ws.on("message", (data) => {
      const m = JSON.parse(data.toString());
      if (m.type !== "scan") return;
      // A repeated id is answered from memory once its typing is done, never typed again.
      if (this.acks.has(m.id)) ws.send(this.acks.get(m.id));
      else if (!this.queue.some((job) => job.id === m.id)) this.queue.push({ id: m.id, ws });
      this.work();
    });
    ws.on("error", () => {});
    ws.on("close", () => setTimeout(() => this.connect(), 300));
  }

  stop() {
    this.stopped = true;
    this.ws.terminate();
  }
}

// A phone as the scanner page is one, as far as sending and hearing go.
class Phone {
  constructor(origin, name) {
    this.origin = origin;
    this.name = name;
    this.outbox = [];
    this.outcomes = new Map();
    this.stopped = false;
    this.connect();
    this.timer = setInterval(() => this.flush(), 200);
  }

  connect() {
    if (this.stopped) return;
    const ws = new WebSocket(`${this.origin.replace(/^http/, "ws")}/tallyhop/api/phone`, ["korvane.v1", `key.${key}`]);
    this.ws = ws;
    this.computer = false;
    ws.on("message", (data) => {
      const m = JSON.parse(data.toString());
      if (m.type === "status") {
        this.computer = m.computer;
        this.flush();
      } else if (m.type === "ack") this.settle(m.id, m.ok ? m.action : `failed: ${m.error}`);
      else if (m.type === "undelivered") this.settle(m.id, `undelivered: ${m.reason}`);
    });
    ws.on("error", () => {});
    ws.on("close", () => {
      for (const s of this.outbox) s.onSocket = false;
      setTimeout(() => this.connect(), 300);
    });
  }

  scan(code) {
    const id = `${this.name}-${crypto.randomUUID()}`;
    this.outbox.push({ id, code, readAt: Date.now(), sent: false, onSocket: false, sentAt: 0 });
    this.flush();
    return id;
  }

  flush() {
    const now = Date.now();
    for (const s of [...this.outbox]) {
      if (s.onSocket) {
        if (now - s.sentAt > ackWaitMs) this.settle(s.id, "no answer");
        continue;
      }
      if (now - s.readAt > maxAgeMs) {
        this.settle(s.id, s.sent ? "no answer" : "not sent");
        continue;
      }
      if (this.ws.readyState !== WebSocket.OPEN || !this.computer) continue;
      this.ws.send(JSON.stringify({ type: "scan", id: s.id, code: s.code }));
      Object.assign(s, { sent: true, onSocket: true, sentAt: now });
    }
  }

  settle(id, outcome) {
    this.outbox = this.outbox.filter((s) => s.id !== id);
    if (!this.outcomes.has(id)) this.outcomes.set(id, outcome);
  }

  stop() {
    this.stopped = true;
    clearInterval(this.timer);
    this.ws.terminate();
  }
}

// POST /tallyhop/api/scan, retried with its id while the relay is down or has not answered, within the page's limit.
async function post(origin, id, code, outcomes) {
  const readAt = Date.now();
  while (Date.now() - readAt < maxAgeMs) {
    try {
      const res = await fetch(`${origin}/tallyhop/api/scan`, { method: "POST", body: JSON.stringify({ key, code, id }) });
      const body = await res.json();
      if (res.status === 200) return outcomes.set(id, body.ok ? body.action : `failed: ${body.error}`);
      if (![404, 503, 504].includes(res.status)) return outcomes.set(id, `refused ${res.status}`);
    } catch {
      // The relay is down: try again.
    }
    await delay(300);
  }
  outcomes.set(id, "not sent");
}

describe("a relay killed mid-stream", { timeout: 180000 }, () => {
  const state = fs.mkdtempSync(path.join(os.tmpdir(), "korvane-relay-restart-"));
  let relay;
  after(() => {
    relay?.stop();
    fs.rmSync(state, { recursive: true, force: true });
  });

  it("types every scan exactly once and tells every phone so, through three SIGKILLs", { timeout: 180000 }, async () => {
    const port = await restartablePort();
    // 20 scans a second is the key's own limit, and scans held while the relay is down go out together: lifted here,
    // where what counts is that none is lost or doubled.
    const vars = { SCAN_RATE_PER_SECOND: "1000", SCAN_BURST: "1000" };
    relay = await startWorkerRelay({ port, state, vars });
    const origin = relay.origin;
    const computer = new Computer(origin);
    const phones = ["a", "b", "c"].map((name) => new Phone(origin, name));
    await until(() => phones.every((p) => p.computer), 30000);

    const posted = new Map();
    const posts = [];
    const codes = new Map();
    let n = 0;
    // 20 scans a second for 20 s: each phone and the POST client 5 a second.
    const stream = setInterval(() => {
      for (const phone of phones) codes.set(phone.scan(`4006381${String(n).padStart(6, "0")}`), n++);
      const id = `post-${crypto.randomUUID()}`;
      codes.set(id, n);
      posts.push(post(origin, id, `4006381${String(n++).padStart(6, "0")}`, posted));
    }, 200);
    for (let kill = 0; kill < 3; kill++) {
      await delay(4000);
      relay.stop();
      while (!(await portFree(port))) await delay(50);
      relay = await startWorkerRelay({ port, state, vars });
    }
    await delay(4000);
    clearInterval(stream);
    await Promise.all(posts);
    await until(() => phones.every((p) => p.outbox.length === 0), ackWaitMs + 10000);
    computer.stop();
    for (const phone of phones) phone.stop();

    const outcomes = new Map([...posted, ...phones.flatMap((p) => [...p.outcomes])]);
    assert.equal(outcomes.size, codes.size);
    const wrong = [...outcomes].filter(([id, outcome]) => outcome !== "typed" || computer.typed.get(id) !== 1);
    assert.deepEqual(wrong.map(([id, outcome]) => `${id}: ${outcome}, typed ${computer.typed.get(id) ?? 0}`), []);
    assert.ok(computer.features.length > 3);
    assert.ok(computer.features.every((f) => f === "run, paused, replaced"));
  });
});
