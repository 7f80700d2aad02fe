// The pairing's sockets: who is connected, since when, and what each carries. All of it lives in the runtime's tags
// and attachments rather than in the object's memory, so an object woken after hibernation knows its sockets as the
// one before it did.
//
// Tags: "computer"; or "phone" and "conn:<id>", the phone connection's own name, by which an ack finds the phone that
// sent the scan. Attachments: `since` (opened), `seen` (a phone's last message, noted at most once a second), and a
// computer's `run` (the running Korvane it named), `paused` and `left` (no longer counts as the computer).
const computerTag = "computer";
const phoneTag = "phone";
const connPrefix = "conn:";
const OPEN = 1;

export class Sockets {
  // `settings`: the pairing's settings, whose silence limits are read at each look.
  constructor(ctx, settings) {
    this.ctx = ctx;
    this.settings = settings;
    // Sockets that no longer count as the computer, beside the mark in their attachment (which a closed socket may
    // have lost).
    this.left = new WeakSet();
  }

  acceptComputer(ws) {
    this.ctx.acceptWebSocket(ws, [computerTag]);
    ws.serializeAttachment({ since: Date.now() });
  }

  acceptPhone(ws) {
    this.ctx.acceptWebSocket(ws, [phoneTag, connPrefix + crypto.randomUUID()]);
    ws.serializeAttachment({ since: Date.now() });
  }

  // Every computer socket the runtime holds, those closing or left included.
  computers() {
    return this.ctx.getWebSockets(computerTag);
  }

  openPhones() {
    return this.ctx.getWebSockets(phoneTag).filter((p) => p.readyState === OPEN);
  }

  isComputer(ws) {
    return this.ctx.getTags(ws)[0] === computerTag;
  }

  // A phone socket's connection name.
  connection(ws) {
    return this.ctx.getTags(ws)[1].slice(connPrefix.length);
  }

  // What `ws` carries, and more of it.
  carried(ws) {
    return ws.deserializeAttachment() ?? {};
  }

  carry(ws, facts) {
    ws.serializeAttachment({ ...this.carried(ws), ...facts });
  }

  // Any message shows the phone is there; noted at most once a second, as every note is a write.
  heard(ws) {
    const att = this.carried(ws);
    const now = Date.now();
    if (now - (att.seen ?? att.since ?? 0) > 1000) ws.serializeAttachment({ ...att, seen: now });
  }

  // When a socket was last heard from: its "ping" (answered by the runtime, which notes the time), another message,
  // or its opening. A socket accepted before sockets carried their opening time counts as seen until it pings.
  lastSeen(ws) {
    const att = ws.deserializeAttachment();
    const pinged = this.ctx.getWebSocketAutoResponseTimestamp(ws)?.getTime() ?? 0;
    if (typeof att?.since !== "number") return pinged || Date.now();
    return Math.max(att.since, att.seen ?? 0, pinged);
  }

  computerSilent(ws) {
    return Date.now() - this.lastSeen(ws) > this.settings.computerSilentMs;
  }

  phoneSilent(ws) {
    return Date.now() - this.lastSeen(ws) > this.settings.phoneSilentMs;
  }

  // The connected computer, or null. A socket that is closing, has left or has been silent too long (a laptop
  // asleep leaves its socket open) no longer counts.
  computer() {
    for (const ws of this.computers())
      if (ws.readyState === OPEN && !this.hasLeft(ws) && !this.computerSilent(ws)) return ws;
    return null;
  }

  // Computers that still count but have been silent too long.
  silentComputers() {
    return this.computers().filter((ws) => ws.readyState === OPEN && !this.hasLeft(ws) && this.computerSilent(ws));
  }

  // Whether a phone is there to be told of the computer: one open and not silent.
  watched() {
    return this.openPhones().some((p) => !this.phoneSilent(p));
  }

  hasLeft(ws) {
    return this.left.has(ws) || ws.deserializeAttachment()?.left === true;
  }

  // Marks a computer's socket as no longer counting; true the first time.
  markLeft(ws) {
    if (this.hasLeft(ws)) return false;
    this.left.add(ws);
    try {
      this.carry(ws, { left: true });
    } catch {
      // Closed: the mark in memory does.
    }
    return true;
  }

  send(ws, message) {
    try {
      ws.send(message);
    } catch {
      // A socket that closed meanwhile; its close handler tidies up.
    }
  }

  tellPhones(message) {
    for (const ws of this.ctx.getWebSockets(phoneTag)) this.send(ws, message);
  }

  tellConnection(conn, message) {
    for (const ws of this.ctx.getWebSockets(connPrefix + conn)) this.send(ws, message);
  }

  close(ws, code, reason) {
    try {
      ws.close(code, reason);
    } catch {
      // Already closed.
    }
  }
}
