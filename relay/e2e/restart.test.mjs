// The relay killed (SIGKILL) again and again mid-stream, with three phones and a POST client sending 20 scans a
// second in all, and a computer that does what Korvane does with the relay's extensions: it names its run when it
// connects, types one scan at a time, remembers the ids it took and answers a repeated one from that memory. Every scan must be typed exactly
// once and every phone must hear that it was. The phones and the POST client retry as the scanner page does: unanswered
// scans again with their ids when the connection is back, nothing first sent later than 15 s after it was read.
// (This proves the relay's half; korvane.test.mjs drives the real Korvane through the relay.)
import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import { after, describe, it } from "node:test";
import { setTimeout as delay } from "node:timers/promises";
import WebSocket from "ws";
import { restartablePort, tempDir } from "../../tests/support/processes.mjs";
import { startWorkerRelay, until } from "./local.mjs";

const maxAgeMs = 15000; // the page gives up on a scan it could not send within this long of reading it
const ackWaitMs = 20000; // and calls a sent scan unanswered after this long
// The deployed relay is back within a second of a crash; the local one (wrangler dev) takes 10-25 s on two busy cores,
// which the page's waits were never meant to cover. So the phones' clocks stand still while the relay is down, and the
// relay passes an unanswered scan again however late (the page's 15 s limit on that is tested on its own).
const down = { since: null, total: 0 };
const upNow = () => Date.now() - down.total - (down.since === null ? 0 : Date.now() - down.since);
const key = `Restart${crypto.randomBytes(12).toString("base64url")}`;

// Korvane with the extensions: one run name for its life, every id it took remembered with its ack.
class Computer {
  constructor(origin) {
    this.origin = origin;
    this.run = crypto.randomBytes(24).toString("base64url");
    this.typed = new Map();
    this.acks = new Map();
    this.features = [];
    this.queue = [];
    // id → the connections its scan came on, while it waits or is typed
    this.taken = new Map();
    this.busy = false;
    this.stopped = false;
    this.connect();
  }

  // One scan at a time, 10 ms of typing each. The ack goes back on the connections the scan came on: one that ended
  // meanwhile loses it, as Korvane's ack is lost with a relay that dies while it types.
  work() {
    if (this.busy || this.queue.length === 0) return;
    this.busy = true;
    const id = this.queue.shift();
    setTimeout(() => {
      this.typed.set(id, (this.typed.get(id) ?? 0) + 1);
      this.acks.set(id, JSON.stringify({ type: "ack", id, ok: true, action: "typed", error: "" }));
      for (const ws of this.taken.get(id)) if (ws.readyState === WebSocket.OPEN) ws.send(this.acks.get(id));
      this.taken.delete(id);
      this.busy = false;
      this.work();
    }, 10);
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
      // A repeated id is answered from memory: at once when it is done, else when its typing is.
      if (this.acks.has(m.id)) ws.send(this.acks.get(m.id));
      else if (this.taken.has(m.id)) this.taken.get(m.id).add(ws);
      else {
        this.taken.set(m.id, new Set([ws]));
        this.queue.push(m.id);
        this.work();
      }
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
    this.outbox.push({ id, code, readAt: upNow(), sent: false, onSocket: false, sentAt: 0 });
    this.flush();
    return id;
  }

  flush() {
    const now = upNow();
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

// POST /tallyhop/api/scan, retried with its id until it is answered: while the relay is down, or has not answered
// (a request the dying relay held is given up after 12 s). Asking again for a known id is safe.
async function post(origin, id, code, outcomes) {
  const readAt = upNow();
  while (upNow() - readAt < 3 * maxAgeMs) {
    try {
      const res = await fetch(`${origin}/tallyhop/api/scan`, {
        method: "POST", body: JSON.stringify({ key, code, id }), signal: AbortSignal.timeout(12000),
      });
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

describe("a relay killed mid-stream", { timeout: 300000 }, () => {
  const state = tempDir("korvane-relay-restart-");
  let relay;
  after(() => {
    relay?.stop();
    fs.rmSync(state, { recursive: true, force: true });
  });

  it("types every scan exactly once and tells every phone so, through three SIGKILLs", { timeout: 300000 }, async () => {
    const port = await restartablePort();
    // 20 scans a second is the key's own limit, and scans held while the relay is down go out together: lifted here,
    // where what counts is that none is lost or doubled.
    const vars = { SCAN_RATE_PER_SECOND: "1000", SCAN_BURST: "1000", PASS_AGAIN_MS: "600000" };
    relay = await startWorkerRelay({ port, state, vars });
    const origin = relay.origin;
    const computer = new Computer(origin);
    const phones = ["a", "b", "c"].map((name) => new Phone(origin, name));
    await until(() => phones.every((p) => p.computer), 30000);

    const posted = new Map();
    const posts = [];
    const codes = new Map();
    let n = 0;
    // 20 scans a second, each phone and the POST client 5 a second, through three kills. Each kill comes 6 s after the
    // relay is back, so that no scan meets two (a restart of wrangler dev takes seconds, scans held meanwhile go out
    // together): a scan that waited out two restarts could pass the page's 15 s and be given up, as the page would.
    const stream = setInterval(() => {
      for (const phone of phones) codes.set(phone.scan(`4006381${String(n).padStart(6, "0")}`), n++);
      const id = `post-${crypto.randomUUID()}`;
      codes.set(id, n);
      posts.push(post(origin, id, `4006381${String(n++).padStart(6, "0")}`, posted));
    }, 200);
    const downtimes = [];
    for (let kill = 0; kill < 3; kill++) {
      await delay(6000);
      down.since = Date.now();
      relay = await relay.restart();
      downtimes.push(Date.now() - down.since);
      down.total += Date.now() - down.since;
      down.since = null;
    }
    await delay(4000);
    clearInterval(stream);
    await Promise.all(posts);
    await until(() => phones.every((p) => p.outbox.length === 0), ackWaitMs + 10000);
    computer.stop();
    for (const phone of phones) phone.stop();

    const outcomes = new Map([...posted, ...phones.flatMap((p) => [...p.outcomes])]);
    assert.equal(outcomes.size, codes.size);
    const typed = (id) => computer.typed.get(id) ?? 0;
    const told = (id, outcome) => `${id}: ${outcome}, typed ${typed(id)}`;
    // Never typed twice, and whatever was typed is known as typed where it was scanned.
    assert.deepEqual([...outcomes].filter(([id, o]) => typed(id) > 1 || (typed(id) === 1) !== (o === "typed")).map(([id, o]) => told(id, o)), []);
    // Nothing lost either.
    assert.deepEqual([...outcomes].filter(([id]) => typed(id) === 0).map(([id, o]) => told(id, o)), []);
    console.log(`restarts took ${downtimes.join(", ")} ms`);
    assert.ok(computer.features.length > 3);
    assert.ok(computer.features.every((f) => f === "run, paused, replaced, ask"));
  });
});
