// One pairing: the computer that holds a key and the phones that scan with it. The object is addressed by a hash of
// the key and never learns the key itself.
//
// It sleeps whenever it can: sockets are accepted through the hibernation API, "ping" is answered by the runtime,
// and everything a later message needs lives in the sockets' tags and attachments (sockets.js) or in storage
// (memory.js), so an object woken after eviction routes exactly as the one before it did. What stays in memory is
// the rate limit's bucket (token-bucket.js) and the waiting POST requests, which keep the object awake while they
// wait. The runtime's hooks come first; each hands its message to one small handler below.
import { DurableObject } from "cloudflare:workers";
import { Memory } from "./memory.js";
import {
  answers,
  closeCodes,
  codeMark,
  decodeComputerMessage,
  decodePhoneScan,
  encodeScan,
  features,
  limits,
  noAck,
  phoneProtocol,
  status,
  undelivered,
} from "./protocol.js";
import { pairingSettings } from "./settings.js";
import { Sockets } from "./sockets.js";
import { TokenBucket } from "./token-bucket.js";

export class Pairing extends DurableObject {
  constructor(ctx, env) {
    super(ctx, env);
    // Answered by the runtime without waking the object: an idle computer's or phone's keepalive costs nothing.
    ctx.setWebSocketAutoResponse(new WebSocketRequestResponsePair("ping", "pong"));
    this.settings = pairingSettings(env);
    this.sockets = new Sockets(ctx, this.settings);
    this.memory = new Memory(ctx.storage);
    this.bucket = new TokenBucket(this.settings.scanRatePerSecond, this.settings.scanBurst);
    // The alarm as last set or read; undefined until read after a wake-up.
    this.alarmAt = undefined;
    // id → resolvers of POST requests waiting for that id's ack.
    this.posts = new Map();
    this.ready = ctx.blockConcurrencyWhile(() => this.memory.load());
    if (this.settings.logWakes) console.log("pairing: object started");
  }

  // ---- The runtime's hooks ----

  // A computer's or a phone's WebSocket, forwarded by the router as /computer or /phone.
  async fetch(request) {
    const role = new URL(request.url).pathname.slice(1);
    const [client, server] = Object.values(new WebSocketPair());
    if (role === "computer") this.acceptComputer(server);
    else if (role === "phone") this.acceptPhone(server);
    else return new Response("Not found\n", { status: 404 });
    await this.planAlarm();
    const headers = role === "phone" ? { "Sec-WebSocket-Protocol": phoneProtocol } : { "Korvane-Relay-Features": features };
    return new Response(null, { status: 101, webSocket: client, headers });
  }

  async webSocketMessage(ws, message) {
    if (typeof message !== "string") return;
    if (this.sockets.isComputer(ws)) await this.fromComputer(ws, message);
    else await this.fromPhone(ws, message);
  }

  async webSocketClose(ws, code) {
    this.gone(ws);
    // Complete the closing handshake; 1005 and 1006 say "no code" and may not be sent.
    this.sockets.close(ws, code === 1005 || code === 1006 ? 1000 : code);
  }

  async webSocketError(ws) {
    this.gone(ws);
  }

  async alarm() {
    this.alarmAt = null;
    this.memory.flush();
    this.closeSilentComputers();
    await this.memory.tidy();
    await this.planAlarm();
  }

  // POST /tallyhop/api/scan, called by the router: the ack once it came, or the reason it could not.
  async scan(id, code) {
    this.closeSilentComputers();
    const outcome = this.pass(id, code, null);
    await this.planAlarm();
    if (outcome.ack) return { status: 200, body: outcome.ack };
    if (outcome.reason) return answers[outcome.reason];
    const ack = await this.ackOf(id);
    return ack ? { status: 200, body: ack } : noAck;
  }

  // ---- Sockets coming and going ----

  acceptComputer(ws) {
    this.closeSilentComputers();
    const before = this.statusNow();
    // One computer per key: the newest connection wins, the old one learns why it was closed.
    for (const old of this.sockets.computers()) {
      this.sockets.markLeft(old);
      old.close(closeCodes.replaced, "Replaced by a newer connection with the same pairing key");
    }
    this.sockets.acceptComputer(ws);
    // The key is in use again: whatever replaced it was undone (a backup restored, another computer).
    if (this.memory.replacedAt() !== null) this.memory.clearReplaced();
    // Phones hear only a change: a computer taking over from another is no gap to them.
    const after = this.statusNow();
    if (after !== before) this.sockets.tellPhones(after);
  }

  acceptPhone(ws) {
    this.closeSilentComputers();
    const phones = this.sockets.openPhones();
    if (phones.length >= limits.phonesPerKey) {
      // A phone that stopped pinging (a page closed without a goodbye, a phone out of range) gives up its place.
      const silent = phones.filter((p) => this.sockets.phoneSilent(p));
      if (phones.length - silent.length >= limits.phonesPerKey) {
        ws.accept();
        ws.close(closeCodes.tooManyPhones, "Too many phones are connected to this computer");
        return;
      }
      for (const p of silent) p.close(closeCodes.silent, "No ping from this phone for too long");
    }
    this.sockets.acceptPhone(ws);
    ws.send(this.statusNow());
  }

  // A computer silent too long is closed, and the phones are told it went.
  closeSilentComputers() {
    for (const ws of this.sockets.silentComputers()) {
      this.leave(ws);
      this.sockets.close(ws, closeCodes.silent, "No ping from this computer for too long");
    }
  }

  gone(ws) {
    if (this.sockets.isComputer(ws)) this.leave(ws);
  }

  // The computer's socket `ws` stops counting. Its close and error may both come, after the relay itself closed it
  // or not: the phones hear of it once, and only when no other computer took its place.
  leave(ws) {
    if (!this.sockets.markLeft(ws) || this.sockets.computer()) return;
    this.sockets.tellPhones(this.statusNow());
    // No ack can come for a scan whose computer went away: the waiting requests hear it now, not in 10 s.
    for (const waiting of this.posts.values()) for (const resolve of waiting) resolve(null);
    this.posts.clear();
  }

  // What the phones are told about the computer.
  statusNow() {
    const computer = this.sockets.computer();
    if (computer) return status(true, { paused: this.sockets.carried(computer).paused });
    return status(false, { replaced: this.memory.replacedAt() !== null });
  }

  // ---- Messages ----

  async fromPhone(ws, message) {
    this.sockets.heard(ws);
    const scan = decodePhoneScan(message);
    if (!scan) return;
    this.closeSilentComputers();
    const outcome = this.pass(scan.id, scan.code, this.sockets.connection(ws));
    if (outcome.ack) this.sockets.send(ws, JSON.stringify(outcome.ack));
    else if (outcome.reason) this.sockets.send(ws, undelivered(scan.id, outcome.reason));
    await this.planAlarm();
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

  // Passes a scan on, or says why not. Answers { reason } when it was not passed on, { ack } when a retried id's
  // ack is already known, {} when the ack will follow. `conn` names the phone that waits for it, or null. It never
  // waits, so no other message can overtake this one.
  pass(id, code, conn) {
    const kept = codeMark(code);
    const known = this.memory.record(id);
    // A retry of a known id costs no token: it was paid for when it first went out.
    if (known) return this.retry(known, code, kept, conn);
    if (!this.bucket.take()) return { reason: "busy" };
    const computer = this.sockets.computer();
    if (!computer) return { reason: this.memory.replacedAt() !== null ? "replaced" : "offline" };
    const text = encodeScan(id, code);
    if (text === null) return { reason: "too-big" };
    if (this.memory.count() >= this.settings.scansRemembered) return { reason: "busy" };
    // The record that the id was passed on is what stops a retry from typing the code again, so it must outlive
    // any end of the object, a crash or a deploy included. It is written before the send: the runtime's output gate
    // holds the scan until the record is durable (a failed write resets the object and the scan never leaves).
    this.memory.add(id, kept, this.sockets.carried(computer).run ?? null, conn);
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
    if (conn) this.memory.addWaiting(known, conn);
    const computer = this.sockets.computer();
    if (computer && this.sameRun(computer, known) && this.bucket.take()) {
      const text = encodeScan(known.id, code);
      if (text !== null) computer.send(text);
    }
    return {};
  }

  // Whether `computer` is the running Korvane that `record` was passed to, and it is not too late to pass it again.
  sameRun(computer, record) {
    const run = this.sockets.carried(computer).run;
    return run !== undefined && run === record.run && Date.now() - record.at <= this.settings.passAgainMs;
  }

  // Korvane names its run. Scans passed to the same run that have no ack yet, recent enough, go to it again: after
  // the relay ended mid-stream, one of them may never have left. Korvane types none of them twice.
  hello(ws, run) {
    const att = this.sockets.carried(ws);
    if (att.run !== undefined) return;
    this.sockets.carry(ws, { run });
    if (this.sockets.computer() !== ws) return;
    this.memory.claim(run, att.since ?? Date.now());
    for (const row of this.memory.unacked(run, Date.now() - this.settings.passAgainMs)) {
      const text = encodeScan(row.id, row.code);
      if (text !== null) ws.send(text);
    }
  }

  paused(ws, paused) {
    if (this.sockets.carried(ws).paused === paused) return;
    this.sockets.carry(ws, { paused });
    if (this.sockets.computer() === ws) this.sockets.tellPhones(this.statusNow());
  }

  // The computer made a new pairing code: phones still holding this one are told to scan the new one, for 30 days.
  replacedBy(ws) {
    if (this.sockets.hasLeft(ws)) return;
    this.memory.markReplaced();
    this.leave(ws);
  }

  // The ack goes to the phones waiting for it and to a waiting POST before it is noted: it does not wait for storage.
  acked(ack) {
    const record = this.memory.record(ack.id);
    if (!record || record.ack) return;
    const text = JSON.stringify(ack);
    for (const conn of this.memory.waiting(record)) this.sockets.tellConnection(conn, text);
    const waiting = this.posts.get(ack.id);
    if (waiting) {
      this.posts.delete(ack.id);
      for (const resolve of waiting) resolve(ack);
    }
    this.memory.noteAck(ack.id, text);
  }

  // The ack of `id` for a waiting POST, or null once the wait is over or the computer has gone.
  ackOf(id) {
    return new Promise((resolve) => {
      const timer = setTimeout(() => resolve(null), this.settings.ackWaitMs);
      const waiting = this.posts.get(id) ?? new Set();
      waiting.add((value) => {
        clearTimeout(timer);
        resolve(value);
      });
      this.posts.set(id, waiting);
    });
  }

  // ---- The alarm ----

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
    const oldest = this.memory.oldest();
    if (oldest !== null) due.push(Math.max(oldest + limits.rememberMs + 1000, Date.now() + 60 * 1000));
    const replaced = this.memory.replacedAt();
    if (replaced !== null) due.push(replaced + limits.replacedMs + 1000);
    const computer = this.sockets.computer();
    if (computer && this.sockets.watched()) due.push(this.sockets.lastSeen(computer) + this.settings.computerSilentMs + 1);
    return due.length ? Math.min(...due) : null;
  }
}
