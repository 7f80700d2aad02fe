// One pairing: the computer that holds a key and the phones that scan with it. The object is addressed by a hash of
// the key and never learns the key itself.
//
// It sleeps whenever it can: sockets are accepted through the hibernation API, "ping" is answered by the runtime,
// and everything a later message needs lives in the sockets' tags and attachments or in storage, so an object woken
// after eviction routes exactly as the one before it did. What stays in memory is the rate limit's bucket and the
// waiting POST requests, which keep the object awake while they wait.
//
// The ids passed on live in a SQLite table, one row each, read one at a time by id: a wake-up reads nothing, and
// what a message needs is there without waiting, so messages are handled whole and in order.
import { DurableObject } from "cloudflare:workers";
import {
  closeCodes,
  codeMark,
  decodeComputerMessage,
  decodePhoneScan,
  defaults,
  encodeScan,
  features,
  limits,
  phoneProtocol,
  status,
  undelivered,
} from "./protocol.js";

const computerTag = "computer";
const phoneTag = "phone";
const connTag = (conn) => `conn:${conn}`;
const legacyPrefix = "scan:";
const OPEN = 1;
const flushDelayMs = 200;

function setting(value, fallback) {
  const n = Number(value);
  return Number.isFinite(n) && n > 0 ? n : fallback;
}

const schema = `
  CREATE TABLE IF NOT EXISTS scans (
    id TEXT PRIMARY KEY,
    at INTEGER NOT NULL,   -- when it was first passed on
    code TEXT,             -- the code, when short enough to keep
    mark TEXT,             -- else its length and hash
    run TEXT,              -- the run name of the computer it was passed to, if it named one
    conns TEXT NOT NULL,   -- JSON: the phone connections waiting for its ack
    ack TEXT               -- JSON: the ack, once known
  );
  CREATE INDEX IF NOT EXISTS scans_by_age ON scans (at);
  CREATE TABLE IF NOT EXISTS facts (name TEXT PRIMARY KEY, value INTEGER NOT NULL);`;

const answers = {
  offline: {
    status: 404,
    body: { ok: false, reason: "offline", error: "No computer with this pairing key is connected" },
  },
  busy: {
    status: 429,
    body: { ok: false, reason: "busy", error: "Too many scans for this computer; wait a moment" },
    headers: { "Retry-After": "1" },
  },
  "too-big": {
    status: 413,
    body: { ok: false, reason: "too-big", error: "The code is too long to pass on to the computer" },
  },
  replaced: {
    status: 410,
    body: { ok: false, reason: "replaced", error: "The computer made a new pairing code; use the new key" },
  },
  conflict: {
    status: 409,
    body: { ok: false, reason: "conflict", error: "This id was already sent with another code" },
  },
};
const noAck = { status: 504, body: { ok: false, error: "The computer did not acknowledge the scan" } };

export class Pairing extends DurableObject {
  constructor(ctx, env) {
    super(ctx, env);
    // Answered by the runtime without waking the object: an idle computer's or phone's keepalive costs nothing.
    ctx.setWebSocketAutoResponse(new WebSocketRequestResponsePair("ping", "pong"));
    this.sql = ctx.storage.sql;
    this.rate = setting(env.SCAN_RATE_PER_SECOND, defaults.scanRatePerSecond);
    this.burst = setting(env.SCAN_BURST, defaults.scanBurst);
    this.ackWaitMs = setting(env.ACK_WAIT_MS, defaults.ackWaitMs);
    this.passAgainMs = setting(env.PASS_AGAIN_MS, defaults.passAgainMs);
    this.maxScans = setting(env.SCANS_REMEMBERED, defaults.scansRemembered);
    this.computerSilentMs = setting(env.COMPUTER_SILENT_MS, defaults.computerSilentMs);
    this.phoneSilentMs = setting(env.PHONE_SILENT_MS, defaults.phoneSilentMs);
    // Sockets that no longer count as the computer, beside the mark in their attachment (which a closed socket may
    // have lost).
    this.left = new WeakSet();
    this.tokens = this.burst;
    this.filledAt = Date.now();
    // The alarm as last set or read; undefined until read after a wake-up.
    this.alarmAt = undefined;
    // id → resolvers of POST requests waiting for that id's ack.
    this.posts = new Map();
    // id → ack (JSON) not yet written; see acked().
    this.unwritten = new Map();
    this.flushTimer = null;
    this.ready = ctx.blockConcurrencyWhile(() => this.start());
    // For measuring that idle pairings stay asleep (the benchmark counts these lines); off in normal running.
    if (env.LOG_WAKES === "1") console.log("pairing: object started");
  }

  // A pairing that never had a scan keeps no storage, so the tables are made only when first written. Records of the
  // relay before the table (one storage key per id) are moved into it once, so an upgrade forgets no id.
  async start() {
    this.tables = this.sql.exec("SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'scans'")
      .toArray().length > 0;
    if (this.tables) return;
    const legacy = await this.ctx.storage.list({ prefix: legacyPrefix });
    if (legacy.size === 0) return;
    this.createTables();
    for (const [key, r] of legacy)
      if (r && typeof r.at === "number")
        this.sql.exec("INSERT OR REPLACE INTO scans (id, at, conns, ack) VALUES (?, ?, ?, ?)", key.slice(legacyPrefix.length),
          r.at, JSON.stringify(Array.isArray(r.conns) ? r.conns : []), r.ack ? JSON.stringify(r.ack) : null);
    const keys = [...legacy.keys()];
    // The storage API takes at most 128 keys per call.
    for (let i = 0; i < keys.length; i += 128) await this.ctx.storage.delete(keys.slice(i, i + 128));
  }

  createTables() {
    if (this.tables) return;
    this.sql.exec(schema);
    this.tables = true;
  }

  async fetch(request) {
    const role = new URL(request.url).pathname.slice(1);
    const pair = new WebSocketPair();
    const [client, server] = Object.values(pair);
    if (role === "computer") this.acceptComputer(server);
    else if (role === "phone") this.acceptPhone(server);
    else return new Response("Not found\n", { status: 404 });
    await this.planAlarm();
    const headers = role === "phone" ? { "Sec-WebSocket-Protocol": phoneProtocol } : { "Korvane-Relay-Features": features };
    return new Response(null, { status: 101, webSocket: client, headers });
  }

  acceptComputer(ws) {
    this.checkComputer();
    const before = this.statusNow();
    // One computer per key: the newest connection wins, the old one learns why it was closed.
    for (const old of this.ctx.getWebSockets(computerTag)) {
      this.markLeft(old);
      old.close(closeCodes.replaced, "Replaced by a newer connection with the same pairing key");
    }
    this.ctx.acceptWebSocket(ws, [computerTag]);
    ws.serializeAttachment({ since: Date.now() });
    // The key is in use again: whatever replaced it was undone (a backup restored, another computer).
    if (this.replacedAt() !== null) {
      this.sql.exec("DELETE FROM facts WHERE name = 'replaced'");
      this.replaced = null;
    }
    // Phones hear only a change: a computer taking over from another is no gap to them.
    const after = this.statusNow();
    if (after !== before) this.tellPhones(after);
  }

  acceptPhone(ws) {
    this.checkComputer();
    const phones = this.ctx.getWebSockets(phoneTag).filter((p) => p.readyState === OPEN);
    if (phones.length >= limits.phonesPerKey) {
      // A phone that stopped pinging (a page closed without a goodbye, a phone out of range) gives up its place.
      const silent = phones.filter((p) => this.silent(p, this.phoneSilentMs));
      if (phones.length - silent.length >= limits.phonesPerKey) {
        ws.accept();
        ws.close(closeCodes.tooManyPhones, "Too many phones are connected to this computer");
        return;
      }
      for (const p of silent) p.close(closeCodes.silent, "No ping from this phone for too long");
    }
    // The connection's own name lets an ack find the phone that sent the scan, also after hibernation.
    this.ctx.acceptWebSocket(ws, [phoneTag, connTag(crypto.randomUUID())]);
    ws.serializeAttachment({ since: Date.now() });
    ws.send(this.statusNow());
  }

  // When a socket was last heard from: its "ping" (answered by the runtime, which notes the time), another message,
  // or its opening. A socket accepted before sockets carried their opening time counts as seen until it pings.
  lastSeen(ws) {
    const att = ws.deserializeAttachment();
    const pinged = this.ctx.getWebSocketAutoResponseTimestamp(ws)?.getTime() ?? 0;
    if (typeof att?.since !== "number") return pinged || Date.now();
    return Math.max(att.since, att.seen ?? 0, pinged);
  }

  silent(ws, limitMs) {
    return Date.now() - this.lastSeen(ws) > limitMs;
  }

  // The connected computer, or null. A socket that is closing, has left or has been silent too long (a laptop
  // asleep leaves its socket open) no longer counts.
  computer() {
    for (const ws of this.ctx.getWebSockets(computerTag))
      if (ws.readyState === OPEN && !this.hasLeft(ws) && !this.silent(ws, this.computerSilentMs)) return ws;
    return null;
  }

  hasLeft(ws) {
    return this.left.has(ws) || ws.deserializeAttachment()?.left === true;
  }

  // Marks a computer's socket as no longer counting; true the first time.
  markLeft(ws) {
    if (this.hasLeft(ws)) return false;
    this.left.add(ws);
    try {
      ws.serializeAttachment({ ...ws.deserializeAttachment(), left: true });
    } catch {
      // Closed: the mark in memory does.
    }
    return true;
  }

  // A computer silent too long is closed, and the phones are told it went.
  checkComputer() {
    for (const ws of this.ctx.getWebSockets(computerTag))
      if (ws.readyState === OPEN && !this.hasLeft(ws) && this.silent(ws, this.computerSilentMs)) {
        this.leave(ws);
        try {
          ws.close(closeCodes.silent, "No ping from this computer for too long");
        } catch {
          // Already closed.
        }
      }
  }

  // What the phones are told about the computer.
  statusNow() {
    const computer = this.computer();
    if (computer) return status(true, { paused: computer.deserializeAttachment()?.paused });
    return status(false, { replaced: this.replacedAt() !== null });
  }

  // When the computer said it made a new pairing code in place of this key, or null.
  replacedAt() {
    if (this.replaced === undefined) {
      const [row] = this.tables ? this.sql.exec("SELECT value FROM facts WHERE name = 'replaced'").toArray() : [];
      this.replaced = row?.value ?? null;
    }
    return this.replaced !== null && Date.now() - this.replaced < limits.replacedMs ? this.replaced : null;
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
    if (tags[0] === computerTag) await this.fromComputer(ws, message);
    else await this.fromPhone(ws, tags[1], message);
  }

  async fromPhone(ws, connectionTag, message) {
    // Any message shows the phone is there; noted at most once a second.
    const att = ws.deserializeAttachment() ?? {};
    const now = Date.now();
    if (now - (att.seen ?? att.since ?? 0) > 1000) ws.serializeAttachment({ ...att, seen: now });
    const scan = decodePhoneScan(message);
    if (!scan) return;
    this.checkComputer();
    const conn = connectionTag.slice(connTag("").length);
    const outcome = this.pass(scan.id, scan.code, conn);
    if (outcome.ack) this.sendTo(ws, JSON.stringify(outcome.ack));
    else if (outcome.reason) this.sendTo(ws, undelivered(scan.id, outcome.reason));
    await this.planAlarm();
  }

  // The remembered record of an id, or null. One past the ten minutes counts as forgotten, also before the alarm
  // has removed it.
  record(id) {
    if (!this.tables) return null;
    const [row] = this.sql.exec("SELECT * FROM scans WHERE id = ? AND at >= ?", id, Date.now() - limits.rememberMs)
      .toArray();
    if (row && this.unwritten.has(id)) row.ack = this.unwritten.get(id);
    return row ?? null;
  }

  // How many ids are remembered. Rows go in in time order and leave oldest first, so the span of their row numbers
  // counts them with two look-ups instead of a read of every row (a hole left by an expired id sent again only makes
  // the count a little high).
  remembered() {
    if (!this.tables) return 0;
    return this.sql.exec(
      "SELECT max(rowid) - (SELECT rowid FROM scans WHERE at >= ? ORDER BY at LIMIT 1) + 1 AS n FROM scans",
      Date.now() - limits.rememberMs).one().n ?? 0;
  }

  // Passes a scan on, or says why not. Answers { reason } when it was not passed on, { ack } when a retried id's
  // ack is already known, {} when the ack will follow. `conn` names the phone that waits for it, or null. It never
  // waits, so no other message can overtake this one.
  pass(id, code, conn) {
    const kept = codeMark(code);
    const known = this.record(id);
    // A retry of a known id costs no token: it was paid for when it first went out.
    if (known) return this.retry(known, code, kept, conn);
    if (!this.take()) return { reason: "busy" };
    const computer = this.computer();
    if (!computer) return { reason: this.replacedAt() !== null ? "replaced" : "offline" };
    const text = encodeScan(id, code);
    if (text === null) return { reason: "too-big" };
    if (this.remembered() >= this.maxScans) return { reason: "busy" };
    this.createTables();
    // Acks not yet written go in the same commit.
    this.flush();
    // The record that the id was passed on is what stops a retry from typing the code again, so it must outlive
    // any end of the object, a crash or a deploy included. It is written before the send: the runtime's output gate
    // holds the scan until the record is durable (a failed write resets the object and the scan never leaves).
    this.sql.exec("INSERT OR REPLACE INTO scans (id, at, code, mark, run, conns, ack) VALUES (?, ?, ?, ?, ?, ?, NULL)",
      id, Date.now(), kept.code, kept.mark, computer.deserializeAttachment()?.run ?? null,
      JSON.stringify(conn ? [conn] : []));
    computer.send(text);
    return {};
  }

  // A known id sent again: refused with another code, answered with its ack, or waiting for it. Without an ack it
  // is passed on again, but only to the same running Korvane, which remembers the ids it took and answers a repeated
  // one without typing it again (the scan may have been lost on its way, the relay ending before it left), and only
  // while the page would still call it on time.
  retry(known, code, kept, conn) {
    if (known.code !== null ? known.code !== kept.code : known.mark !== null && known.mark !== kept.mark)
      return { reason: "conflict" };
    if (known.ack) return { ack: JSON.parse(known.ack) };
    const conns = JSON.parse(known.conns);
    if (conn && !conns.includes(conn)) {
      // One entry per phone place: a phone that reconnects over and over does not grow the record.
      conns.push(conn);
      this.sql.exec("UPDATE scans SET conns = ? WHERE id = ?", JSON.stringify(conns.slice(-limits.phonesPerKey)), known.id);
    }
    const computer = this.computer();
    if (computer && this.sameRun(computer, known) && this.take()) {
      const text = encodeScan(known.id, code);
      if (text !== null) computer.send(text);
    }
    return {};
  }

  // Whether `computer` is the running Korvane that `record` was passed to, and it is not too late to pass it again.
  sameRun(computer, record) {
    const run = computer.deserializeAttachment()?.run;
    return run !== undefined && run === record.run && Date.now() - record.at <= this.passAgainMs;
  }

  async fromComputer(ws, message) {
    const m = decodeComputerMessage(message);
    if (m?.type === "ack") this.acked(m);
    else if (m?.type === "hello") this.hello(ws, m.run);
    else if (m?.type === "paused") this.paused(ws, m.paused);
    else if (m?.type === "replaced") {
      this.replacedBy(ws);
      await this.planAlarm();
    }
  }

  // Korvane names its run. Scans passed to the same run that have no ack yet, recent enough, go to it again: after
  // the relay ended mid-stream, one of them may never have left. Korvane types none of them twice.
  hello(ws, run) {
    const att = ws.deserializeAttachment() ?? {};
    if (att.run !== undefined) return;
    ws.serializeAttachment({ ...att, run });
    if (!this.tables || this.computer() !== ws) return;
    // Scans that reached this connection before its hello (they can cross on the wire) went to this run too.
    this.sql.exec("UPDATE scans SET run = ? WHERE run IS NULL AND at >= ?", run, att.since ?? Date.now());
    const rows = this.sql.exec(
      "SELECT id, code FROM scans WHERE at >= ? AND run = ? AND ack IS NULL AND code IS NOT NULL ORDER BY at, rowid",
      Date.now() - this.passAgainMs, run).toArray();
    for (const row of rows) {
      const text = encodeScan(row.id, row.code);
      if (text !== null) ws.send(text);
    }
  }

  paused(ws, paused) {
    const att = ws.deserializeAttachment() ?? {};
    if (att.paused === paused) return;
    ws.serializeAttachment({ ...att, paused });
    if (this.computer() === ws) this.tellPhones(this.statusNow());
  }

  // The computer made a new pairing code: phones still holding this one are told to scan the new one, for 30 days.
  replacedBy(ws) {
    if (this.hasLeft(ws)) return;
    this.createTables();
    this.replaced = Date.now();
    this.sql.exec("INSERT OR REPLACE INTO facts (name, value) VALUES ('replaced', ?)", this.replaced);
    this.leave(ws);
  }

  acked(ack) {
    const record = this.record(ack.id);
    if (!record || record.ack) return;
    const text = JSON.stringify(ack);
    for (const conn of JSON.parse(record.conns))
      for (const ws of this.ctx.getWebSockets(connTag(conn))) this.sendTo(ws, text);
    const waiting = this.posts.get(ack.id);
    if (waiting) {
      this.posts.delete(ack.id);
      for (const resolve of waiting) resolve(ack);
    }
    // Written after the sends, so the ack does not wait for storage, and with the next scan's record or within
    // 200 ms, so a stream of scans costs one commit each, not two: every write holds back what the object sends next
    // until it is durable. Losing an ack to a crash in that moment types nothing twice: the id's record is durable,
    // so a retry is not passed on as new (only again to the same run, which answers from its memory).
    this.unwritten.set(ack.id, text);
    this.flushTimer ??= setTimeout(() => this.flush(), flushDelayMs);
  }

  flush() {
    clearTimeout(this.flushTimer);
    this.flushTimer = null;
    for (const [id, text] of this.unwritten) this.sql.exec("UPDATE scans SET ack = ?, conns = '[]' WHERE id = ?", text, id);
    this.unwritten.clear();
  }

  // POST /tallyhop/api/scan, called by the router: the ack once it came, or the reason it could not.
  async scan(id, code) {
    this.checkComputer();
    const outcome = this.pass(id, code, null);
    await this.planAlarm();
    if (outcome.ack) return { status: 200, body: outcome.ack };
    if (outcome.reason) return answers[outcome.reason];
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
    if (this.ctx.getTags(ws)[0] === computerTag) this.leave(ws);
  }

  // The computer's socket `ws` stops counting. Its close and error may both come, after the relay itself closed it
  // or not: the phones hear of it once, and only when no other computer took its place.
  leave(ws) {
    if (!this.markLeft(ws) || this.computer()) return;
    this.tellPhones(this.statusNow());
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

  // The one alarm serves whatever is due first; it is read once per wake-up and moved only earlier.
  async planAlarm() {
    const due = this.nextDue();
    if (due === null) return;
    if (this.alarmAt === undefined) this.alarmAt = await this.ctx.storage.getAlarm();
    if (this.alarmAt !== null && this.alarmAt <= due) return;
    this.alarmAt = due;
    await this.ctx.storage.setAlarm(due);
  }

  // When the alarm should next run, or null. Remembered ids are forgotten after ten minutes, at most one clean-up a
  // minute however steady the stream of scans. While phones are there to be told, a computer's silence is looked
  // for when it would pass the limit: about once a minute for a computer that pings every 30 s, and never for a
  // pairing nobody watches (a phone or a POST that comes later looks for itself).
  nextDue() {
    const due = [];
    if (this.tables) {
      const oldest = this.sql.exec("SELECT min(at) AS at FROM scans").one().at;
      if (oldest !== null) due.push(Math.max(oldest + limits.rememberMs + 1000, Date.now() + 60 * 1000));
    }
    const replaced = this.replacedAt();
    if (replaced !== null) due.push(replaced + limits.replacedMs + 1000);
    const computer = this.computer();
    if (computer && this.ctx.getWebSockets(phoneTag).some((p) => p.readyState === OPEN && !this.silent(p, this.phoneSilentMs)))
      due.push(this.lastSeen(computer) + this.computerSilentMs + 1);
    return due.length ? Math.min(...due) : null;
  }

  async alarm() {
    this.alarmAt = null;
    this.flush();
    this.checkComputer();
    if (this.tables) {
      this.sql.exec("DELETE FROM scans WHERE at < ?", Date.now() - limits.rememberMs);
      if (this.replaced !== null && this.replacedAt() === null) {
        this.sql.exec("DELETE FROM facts WHERE name = 'replaced'");
        this.replaced = null;
      }
      if (this.replacedAt() === null && this.sql.exec("SELECT id FROM scans LIMIT 1").toArray().length === 0) {
        // A pairing with nothing to remember keeps no storage at all.
        await this.ctx.storage.deleteAll();
        this.tables = false;
      }
    }
    await this.planAlarm();
  }
}
