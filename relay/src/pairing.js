// One pairing: the computer that holds a key and the phones that scan with it. The object is addressed by a hash of
// the key and never learns the key itself.
//
// It sleeps whenever it can: sockets are accepted through the hibernation API, "ping" is answered by the runtime,
// and everything a later message needs lives in the sockets' tags and attachments (sockets.js) or in storage
// (memory.js), so an object woken after eviction routes exactly as the one before it did. What stays in memory is
// the rate limit's bucket (token-bucket.js) and the waiting POST requests, which keep the object awake while they
// wait, and the messages of a phone held until its clock is known (a few hundred ms at most). The runtime's hooks come
// first; each hands its message to one small handler below.
import { DurableObject } from "cloudflare:workers";
import { Memory, states } from "./memory.js";
import {
  answer,
  answers,
  clockProbe,
  closeCodes,
  codeMark,
  decodeComputerMessage,
  decodePhoneMessage,
  encodeScan,
  features,
  limits,
  noAck,
  phoneProtocol,
  question,
  status,
  undelivered,
} from "./protocol.js";
import { pairingSettings } from "./settings.js";
import { Sockets } from "./sockets.js";
import { TokenBucket } from "./token-bucket.js";

// A clock sample is good enough once its round trip is this short (the offset is then known within half of it);
// until then the relay probes again at most this often, this many times per connection.
const goodRttMs = 1000;
const reprobeMs = 2000;
const mostProbes = 5;
// An id asked about is called never received only when it was read at least this well within the memory.
const forgetMarginMs = 5000;

// Whether a phone's message waits for its clock: a scan that says when it was read, or a question.
function needsClock(m) {
  return m.type === "ask" || m.read !== null;
}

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
    // Phone connection → { items: [{ ws, m }], timer }: messages that need the phone's clock, held until it is known.
    this.held = new Map();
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
    if (!this.sockets.isComputer(ws)) this.dropHeld(this.sockets.connection(ws));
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

  // POST /tallyhop/api/scan, called by the router: the ack once it came, or the reason it could not. `read`, when
  // the sender gave it, is when the code was read on its own clock, taken as the relay's: no offset is measured here.
  async scan(id, code, read = null) {
    this.closeSilentComputers();
    const outcome = this.pass(id, code, null, read);
    await this.planAlarm();
    if (outcome.ack) return { status: 200, body: outcome.ack };
    if (outcome.reason) return answers[outcome.reason];
    if (outcome.answer && outcome.answer !== "waiting") return answers[outcome.answer];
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
    // The clock first, so the page can answer it before its first scan; an older page drops it.
    this.probe(ws);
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

  // ---- The phone's clock ----
  //
  // A phone says when it read a scan on its own clock, which may be minutes off. Each connection measures the
  // offset: the relay sends its time, the phone echoes it with its own, and the phone's time is taken as read half
  // way through the round trip, so the offset is known within half the round trip. The sample with the shortest
  // round trip is kept. A scan's read time on the relay's clock is then counted as early as it can have been.

  probe(ws) {
    const now = Date.now();
    const att = this.sockets.carried(ws);
    this.sockets.carry(ws, { probes: (att.probes ?? 0) + 1, probedAt: now });
    this.sockets.send(ws, clockProbe(now));
  }

  // A probe's answer. One that echoes no time this connection could have sent is dropped.
  clocked(ws, m) {
    const now = Date.now();
    const att = this.sockets.carried(ws);
    const rtt = now - m.relay;
    if (m.relay < (att.since ?? 0) || rtt < 0 || rtt > this.settings.readBoundMs) return;
    if (att.rtt === undefined || rtt < att.rtt) this.sockets.carry(ws, { rtt, offset: m.phone - (m.relay + now) / 2 });
    this.release(this.sockets.connection(ws));
  }

  // Probes again, now and then, while the answers came back slowly: a phone on a slow network at first. A phone that
  // never answered (an older page) is probed once only.
  reprobe(ws) {
    const att = this.sockets.carried(ws);
    if (att.rtt === undefined || att.rtt <= goodRttMs) return;
    if ((att.probes ?? 0) >= mostProbes || Date.now() - (att.probedAt ?? 0) < reprobeMs) return;
    this.probe(ws);
  }

  // The earliest the phone can have read a code it says it read at `read` (its clock), on the relay's clock; or null
  // while the connection has no offset.
  readOnRelay(ws, read) {
    const att = this.sockets.carried(ws);
    if (att.offset === undefined) return null;
    return Math.floor(read - att.offset - att.rtt / 2);
  }

  clockKnown(ws) {
    return this.sockets.carried(ws).offset !== undefined;
  }

  late(readAt) {
    return Date.now() - readAt > this.settings.readBoundMs;
  }

  // Whether a passed-on record is past the bound: from its read time when the phone gave one, else (an older page)
  // from when it was passed on, as before.
  pastBound(record) {
    if (record.read !== null && record.read !== undefined) return this.late(record.read);
    return Date.now() - record.at > this.settings.passAgainMs;
  }

  // A message that needs the phone's clock waits for it, behind any held before it; at most the bound, after which
  // a scan is late whatever the clock says.
  hold(ws, m) {
    const conn = this.sockets.connection(ws);
    let held = this.held.get(conn);
    if (!held) {
      held = { items: [], timer: setTimeout(() => this.release(conn), this.settings.readBoundMs) };
      this.held.set(conn, held);
    }
    held.items.push({ ws, m });
  }

  release(conn) {
    const held = this.held.get(conn);
    if (!held) return;
    this.dropHeld(conn);
    for (const { ws, m } of held.items) this.handlePhone(ws, m);
    this.planAlarm().catch(() => {});
  }

  dropHeld(conn) {
    clearTimeout(this.held.get(conn)?.timer);
    this.held.delete(conn);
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
    const m = decodePhoneMessage(message);
    if (!m) return;
    if (m.type === "clock") this.clocked(ws, m);
    else if (this.held.has(this.sockets.connection(ws)) || (needsClock(m) && !this.clockKnown(ws))) this.hold(ws, m);
    else this.handlePhone(ws, m);
    this.reprobe(ws);
    await this.planAlarm();
  }

  // A scan or a question, the phone's clock known (or waited for long enough). Never waits.
  handlePhone(ws, m) {
    this.closeSilentComputers();
    const conn = this.sockets.connection(ws);
    if (m.type === "ask") {
      for (const { id, read } of m.scans) this.tell(ws, id, this.question(ws, conn, id, read));
      return;
    }
    let readAt = null;
    if (m.read !== null) {
      readAt = this.readOnRelay(ws, m.read);
      // No clock answer within the bound: the scan was read longer ago than that.
      if (readAt === null) readAt = 0;
    }
    this.tell(ws, m.id, this.pass(m.id, m.code, conn, readAt));
  }

  // Tells a phone an outcome: the ack, why it was not passed on, or the answer to a question.
  tell(ws, id, outcome) {
    if (outcome.ack) this.sockets.send(ws, JSON.stringify(outcome.ack));
    else if (outcome.reason) this.sockets.send(ws, undelivered(id, outcome.reason));
    else if (outcome.answer) this.sockets.send(ws, answer(id, outcome.answer));
  }

  async fromComputer(ws, message) {
    const m = decodeComputerMessage(message);
    if (m?.type === "ack") this.acked(m);
    else if (m?.type === "hello") this.hello(ws, m.run, m.ask);
    else if (m?.type === "not-taken") this.korvaneSays(ws, m.id, states.closed);
    else if (m?.type === "unknown") this.korvaneSays(ws, m.id, states.unknown);
    else if (m?.type === "paused") this.paused(ws, m.paused);
    else if (m?.type === "replaced") {
      this.replacedBy(ws);
      await this.planAlarm();
    }
  }

  // Passes a scan on, or says why not. Answers { reason } when it was not passed on, { ack } when a retried id's
  // ack is already known, { answer } when it is known otherwise (see question()), {} when the ack will follow.
  // `conn` names the phone that waits for it, or null; `readAt` is when it was read on the relay's clock, or null
  // (a client that does not say). It never waits, so no other message can overtake this one.
  pass(id, code, conn, readAt) {
    const kept = codeMark(code);
    const known = this.memory.record(id);
    // A retry of a known id costs no token: it was paid for when it first went out.
    if (known) return this.retry(known, code, kept, conn, readAt);
    if (!this.bucket.take()) return { reason: "busy" };
    if (readAt !== null && this.late(readAt)) {
      // Remembered, so that its frame sent again, or a question, hears the same.
      if (this.memory.count() < this.settings.scansRemembered) this.memory.refuse(id, states.tooLate, kept, conn);
      return { reason: "too-late" };
    }
    const computer = this.sockets.computer();
    if (!computer) return { reason: this.memory.replacedAt() !== null ? "replaced" : "offline" };
    const text = encodeScan(id, code);
    if (text === null) return { reason: "too-big" };
    if (this.memory.count() >= this.settings.scansRemembered) return { reason: "busy" };
    // The record that the id was passed on is what stops a retry from typing the code again, so it must outlive
    // any end of the object, a crash or a deploy included. It is written before the send: the runtime's output gate
    // holds the scan until the record is durable (a failed write resets the object and the scan never leaves).
    this.memory.add(id, kept, this.sockets.carried(computer).run ?? null, conn, readAt);
    computer.send(text);
    return {};
  }

  // A known id sent again: refused with another code, answered with its ack, or waiting for it. Without an ack it
  // is passed on again, but only to the same running Korvane, which remembers the ids it took and answers a repeated
  // one without typing it again (the scan may have been lost on its way, the relay ending before it left), and only
  // while the page would still call it on time. An id refused for good is refused again. A page that says when it
  // read the scan asks, in effect, once the bound has passed: the answer is what a question would hear.
  retry(known, code, kept, conn, readAt) {
    if (known.code !== null ? known.code !== kept.code : known.mark !== null && known.mark !== kept.mark)
      return { reason: "conflict" };
    if (known.ack) return { ack: JSON.parse(known.ack) };
    if (known.state === states.tooLate) return { reason: "too-late" };
    if (known.state === states.closed) return { answer: "not-sent" };
    if (known.state === states.unknown) return { answer: "unknown" };
    if (conn) this.memory.addWaiting(known, conn);
    if (known.state === states.asked || (readAt !== null && this.pastBound(known))) return this.askAbout(known);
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
    return run !== undefined && run === record.run && record.state === null && !this.pastBound(record);
  }

  // A phone's question about `id`, read at `read` on its clock (or null): the outcome to tell it. It never passes a
  // scan on. The asking connection is added to the id's record, so a later answer reaches it too.
  question(ws, conn, id, read) {
    const known = this.memory.record(id);
    if (known) {
      if (known.ack) return { ack: JSON.parse(known.ack) };
      if (known.state === states.tooLate) return { answer: "too-late" };
      if (known.state === states.closed) return { answer: "not-sent" };
      if (known.state === states.unknown) return { answer: "unknown" };
      this.memory.addWaiting(known, conn);
      return this.askAbout(known);
    }
    // Never received. It may be closed only when it surely is younger than the memory, or a scan passed on and
    // since forgotten could be sent again; without its age there is no answer.
    const readAt = read === null ? null : this.readOnRelay(ws, read);
    if (readAt === null) return {};
    if (Date.now() - readAt >= limits.rememberMs - forgetMarginMs) return { answer: "unknown" };
    // A full memory cannot promise to refuse its frame: no answer yet; the page asks again later.
    if (this.memory.count() >= this.settings.scansRemembered) return {};
    this.memory.refuse(id, states.closed, null, conn);
    return { answer: "not-sent" };
  }

  // A passed-on id with no ack that someone asked about: never passed on again. Its run is asked when it is
  // connected and speaks the extension; a run that is gone or cannot say makes it unknown.
  askAbout(record) {
    const computer = this.sockets.computer();
    const carried = computer ? this.sockets.carried(computer) : {};
    const gone = computer && carried.run !== undefined && carried.run !== record.run;
    // Passed to a Korvane that named no run: nothing can ask it.
    const silent = record.run === null || (computer && carried.run === record.run && !carried.ask);
    if (gone || silent) {
      this.settle(record, states.unknown);
      return { answer: "unknown" };
    }
    if (record.state !== states.asked) this.memory.setState(record, states.asked);
    if (computer && carried.run === record.run) computer.send(question(record.id));
    return { answer: "waiting" };
  }

  // An outcome short of an ack, final: noted, and pushed to every phone connection waiting for the id. A POST waiting
  // for its ack hears that none is coming.
  settle(record, state) {
    this.memory.setState(record, state);
    const text = answer(record.id, state === states.closed ? "not-sent" : "unknown");
    for (const conn of this.memory.waiting(record)) this.sockets.tellConnection(conn, text);
    const waiting = this.posts.get(record.id);
    if (waiting) {
      this.posts.delete(record.id);
      for (const resolve of waiting) resolve(null);
    }
  }

  // Korvane's answer to a question: it never took the id (closed on both sides now) or may have forgotten it. Only
  // the run the id went to can say, and only about an id still waiting.
  korvaneSays(ws, id, state) {
    const record = this.memory.record(id);
    const run = this.sockets.carried(ws).run;
    if (!record || record.ack || record.run === null || record.run !== run) return;
    if (record.state !== null && record.state !== states.asked) return;
    this.settle(record, state);
  }

  // Korvane names its run. Scans passed to the same run that have no ack yet, recent enough, go to it again: after
  // the relay ended mid-stream, one of them may never have left. Korvane types none of them twice. Scans passed to
  // another run have no answer coming (a new run remembers nothing): their phones hear "unknown". Questions waiting
  // for this run are asked now.
  hello(ws, run, ask) {
    const att = this.sockets.carried(ws);
    if (att.run !== undefined) return;
    this.sockets.carry(ws, { run, ask });
    if (this.sockets.computer() !== ws) return;
    this.memory.claim(run, att.since ?? Date.now());
    for (const record of this.memory.passedNotTo(run)) this.settle(record, states.unknown);
    const now = Date.now();
    for (const row of this.memory.unacked(run, now - this.settings.passAgainMs, now - this.settings.readBoundMs)) {
      const text = encodeScan(row.id, row.code);
      if (text !== null) ws.send(text);
    }
    for (const record of this.memory.askedOf(run)) {
      if (ask) ws.send(question(record.id));
      else this.settle(record, states.unknown);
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
