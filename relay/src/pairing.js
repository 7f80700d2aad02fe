// One pairing: the computer that holds a key and the phones that scan with it. The object is addressed by a hash of
// the key and never learns the key itself.
//
// It sleeps whenever it can: sockets are accepted through the hibernation API, the computer's "ping" is answered by
// the runtime, and everything a later message needs lives in the sockets' tags or in storage, so an object woken
// after eviction routes exactly as the one before it did. What stays in memory is a cache of storage and the
// waiting POST requests, which keep the object awake while they wait.
import { DurableObject } from "cloudflare:workers";
import {
  closeCodes,
  decodeAck,
  decodePhoneScan,
  defaults,
  encodeScan,
  limits,
  phoneProtocol,
  status,
  undelivered,
} from "./protocol.js";

const computerTag = "computer";
const phoneTag = "phone";
const connTag = (conn) => `conn:${conn}`;
const scanKey = (id) => `scan:${id}`;
const OPEN = 1;
const flushDelayMs = 200;

function setting(value, fallback) {
  const n = Number(value);
  return Number.isFinite(n) && n > 0 ? n : fallback;
}

const noComputer = {
  status: 404,
  body: { ok: false, reason: "offline", error: "No computer with this pairing key is connected" },
};
const noAck = { status: 504, body: { ok: false, error: "The computer did not acknowledge the scan" } };
const busy = {
  status: 429,
  body: { ok: false, reason: "busy", error: "Too many scans for this computer; wait a moment" },
  headers: { "Retry-After": "1" },
};
const tooBig = {
  status: 413,
  body: { ok: false, reason: "too-big", error: "The code is too long to pass on to the computer" },
};

export class Pairing extends DurableObject {
  constructor(ctx, env) {
    super(ctx, env);
    // Answered by the runtime without waking the object: an idle computer's keepalive costs nothing.
    ctx.setWebSocketAutoResponse(new WebSocketRequestResponsePair("ping", "pong"));
    this.rate = setting(env.SCAN_RATE_PER_SECOND, defaults.scanRatePerSecond);
    this.burst = setting(env.SCAN_BURST, defaults.scanBurst);
    this.ackWaitMs = setting(env.ACK_WAIT_MS, defaults.ackWaitMs);
    this.tokens = this.burst;
    this.filledAt = Date.now();
    // id → { at, conns: phone connections waiting for its ack, ack }: storage's records, read once per wake-up. With
    // them in memory no message waits for storage on its way, so messages are handled whole and in order.
    this.scans = new Map();
    this.ready = ctx.blockConcurrencyWhile(() => this.load());
    // For measuring that idle pairings stay asleep (the benchmark counts these lines); off in normal running.
    if (env.LOG_WAKES === "1") console.log("pairing: object started");
    this.alarmChecked = false;
    // Changed records not yet written, by storage key.
    this.dirty = new Map();
    this.flushTimer = null;
    // id → resolvers of POST requests waiting for that id's ack.
    this.posts = new Map();
  }

  async fetch(request) {
    const role = new URL(request.url).pathname.slice(1);
    const pair = new WebSocketPair();
    const [client, server] = Object.values(pair);
    if (role === "computer") this.acceptComputer(server);
    else if (role === "phone") this.acceptPhone(server);
    else return new Response("Not found\n", { status: 404 });
    const headers = role === "phone" ? { "Sec-WebSocket-Protocol": phoneProtocol } : {};
    return new Response(null, { status: 101, webSocket: client, headers });
  }

  acceptComputer(ws) {
    const before = this.computer();
    // One computer per key: the newest connection wins, the old one learns why it was closed.
    for (const old of this.ctx.getWebSockets(computerTag))
      old.close(closeCodes.replaced, "Replaced by a newer connection with the same pairing key");
    this.ctx.acceptWebSocket(ws, [computerTag]);
    if (!before) this.tellPhones(status(true));
  }

  acceptPhone(ws) {
    if (this.ctx.getWebSockets(phoneTag).length >= limits.phonesPerKey) {
      ws.accept();
      ws.close(closeCodes.tooManyPhones, "Too many phones are connected to this computer");
      return;
    }
    // The connection's own name lets an ack find the phone that sent the scan, also after hibernation.
    this.ctx.acceptWebSocket(ws, [phoneTag, connTag(crypto.randomUUID())]);
    ws.send(status(this.computer() !== null));
  }

  // The connected computer, or null. A socket that is closing no longer counts.
  computer(except = null) {
    for (const ws of this.ctx.getWebSockets(computerTag)) if (ws !== except && ws.readyState === OPEN) return ws;
    return null;
  }

  tellPhones(message) {
    for (const ws of this.ctx.getWebSockets(phoneTag)) this.sendTo(ws, message);
  }

  sendTo(ws, message) {
    try {
      ws.send(message);
    } catch {
      // A socket that closed meanwhile; its close handler tidies up.
    }
  }

  async webSocketMessage(ws, message) {
    if (typeof message !== "string") return;
    const tags = this.ctx.getTags(ws);
    if (tags[0] === computerTag) this.fromComputer(message);
    else await this.fromPhone(ws, tags[1], message);
  }

  async fromPhone(ws, connectionTag, message) {
    const scan = decodePhoneScan(message);
    if (!scan) return;
    const conn = connectionTag.slice(connTag("").length);
    const outcome = this.pass(scan.id, scan.code, conn);
    if (outcome.ack) this.sendTo(ws, JSON.stringify(outcome.ack));
    else if (outcome.reason) this.sendTo(ws, undelivered(scan.id, outcome.reason));
    await this.planCleanup();
  }

  // Passes a scan on, or says why not. Answers { reason } when it was not passed on, { ack } when a retried id's
  // ack is already known, {} when the ack will follow. `conn` names the phone that waits for it, or null. It never
  // waits, so no other message can overtake this one.
  pass(id, code, conn) {
    if (!this.take()) return { reason: "busy" };
    const known = this.scans.get(id);
    if (known) {
      if (known.ack) return { ack: known.ack };
      if (conn && !known.conns.includes(conn)) {
        known.conns.push(conn);
        this.store(id, known);
      }
      return {};
    }
    const computer = this.computer();
    if (!computer) return { reason: "offline" };
    const text = encodeScan(id, code);
    if (text === null) return { reason: "too-big" };
    const record = { at: Date.now(), conns: conn ? [conn] : [], ack: null };
    this.scans.set(id, record);
    // The record that the id was passed on is what stops a retry from typing the code again, so it must outlive
    // any end of the object, a crash or a deploy included. The put is issued before the send and not awaited: the
    // runtime's output gate holds the scan until the record is durable (a failed write resets the object and the
    // scan never leaves), and with no await here the next message cannot overtake this one.
    this.dirty.delete(scanKey(id));
    this.ctx.storage.put(scanKey(id), record);
    computer.send(text);
    return {};
  }

  fromComputer(message) {
    const ack = decodeAck(message);
    if (!ack) return;
    const record = this.scans.get(ack.id);
    if (!record || record.ack) return;
    record.ack = ack;
    const conns = record.conns;
    record.conns = [];
    this.store(ack.id, record);
    const text = JSON.stringify(ack);
    for (const conn of conns) for (const ws of this.ctx.getWebSockets(connTag(conn))) this.sendTo(ws, text);
    const waiting = this.posts.get(ack.id);
    if (waiting) {
      this.posts.delete(ack.id);
      for (const resolve of waiting) resolve(ack);
    }
  }

  // POST /tallyhop/api/scan, called by the router: the ack once it came, or the reason it could not.
  async scan(id, code) {
    const outcome = this.pass(id, code, null);
    await this.planCleanup();
    if (outcome.ack) return { status: 200, body: outcome.ack };
    if (outcome.reason === "offline") return noComputer;
    if (outcome.reason === "busy") return busy;
    if (outcome.reason === "too-big") return tooBig;
    const ack = await new Promise((resolve) => {
      const timer = setTimeout(() => resolve(null), this.ackWaitMs);
      const waiting = this.posts.get(id) ?? new Set();
      waiting.add((value) => {
        clearTimeout(timer);
        resolve(value);
      });
      this.posts.set(id, waiting);
    });
    return ack ? { status: 200, body: ack } : noAck;
  }

  async webSocketClose(ws, code) {
    this.gone(ws);
    // Complete the closing handshake; 1005 and 1006 say "no code" and may not be sent.
    try {
      ws.close(code === 1005 || code === 1006 ? 1000 : code);
    } catch {
      // Already closed.
    }
  }

  async webSocketError(ws) {
    this.gone(ws);
  }

  gone(ws) {
    if (this.ctx.getTags(ws)[0] !== computerTag || this.computer(ws)) return;
    this.tellPhones(status(false));
    // No ack can come for a scan whose computer went away: the waiting requests hear it now, not in 10 s.
    for (const waiting of this.posts.values()) for (const resolve of waiting) resolve(null);
    this.posts.clear();
  }

  // A token bucket: `burst` scans at once, `rate` a second after that.
  take() {
    const now = Date.now();
    this.tokens = Math.min(this.burst, this.tokens + ((now - this.filledAt) / 1000) * this.rate);
    this.filledAt = now;
    if (this.tokens < 1) return false;
    this.tokens -= 1;
    return true;
  }

  async load() {
    const scans = new Map();
    const cutoff = Date.now() - limits.rememberMs;
    for (const [key, record] of await this.ctx.storage.list({ prefix: scanKey("") }))
      if (record.at >= cutoff) scans.set(key.slice(scanKey("").length), record);
    this.scans = scans;
  }

  // Changes to a record after it was first written (an ack that came, another phone waiting for it) are written in
  // batches, a moment later, so an ack never waits for storage. Losing one to a crash within that moment types
  // nothing twice: the id's record is already durable, so a retry is still not passed on; at worst a phone that
  // missed the ack waits for it in vain and reports no answer.
  store(id, record) {
    this.dirty.set(scanKey(id), record);
    this.flushTimer ??= setTimeout(() => this.flush(), flushDelayMs);
  }

  flush() {
    clearTimeout(this.flushTimer);
    this.flushTimer = null;
    const entries = [...this.dirty];
    this.dirty.clear();
    // The storage API takes at most 128 keys per call.
    for (let i = 0; i < entries.length; i += 128)
      this.ctx.storage
        .put(Object.fromEntries(entries.slice(i, i + 128)), { allowUnconfirmed: true })
        .catch((err) => console.error(`pairing: could not store scan records: ${err.message}`));
  }

  // Remembered ids are forgotten after a while; the alarm removes them, and a pairing with nothing to remember
  // keeps no storage at all.
  async planCleanup() {
    if (this.alarmChecked || this.scans.size === 0) return;
    this.alarmChecked = true;
    if ((await this.ctx.storage.getAlarm()) === null)
      await this.ctx.storage.setAlarm(Date.now() + limits.rememberMs + 1000);
  }

  async alarm() {
    this.flush();
    const cutoff = Date.now() - limits.rememberMs;
    const expired = [];
    let oldest = Infinity;
    for (const [key, record] of await this.ctx.storage.list({ prefix: scanKey("") })) {
      if (record.at < cutoff) expired.push(key);
      else oldest = Math.min(oldest, record.at);
    }
    if (oldest === Infinity) {
      await this.ctx.storage.deleteAll();
      this.scans = new Map();
      this.alarmChecked = false;
      return;
    }
    // The storage API takes at most 128 keys per call.
    for (let i = 0; i < expired.length; i += 128) await this.ctx.storage.delete(expired.slice(i, i + 128));
    for (const key of expired) this.scans.delete(key.slice(scanKey("").length));
    // At most one clean-up a minute, however steady the stream of scans.
    await this.ctx.storage.setAlarm(Math.max(oldest + limits.rememberMs + 1000, Date.now() + 60 * 1000));
  }
}
