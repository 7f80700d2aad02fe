// The socket to the relay and its timers: connects with the pairing key, reconnects with back-off, pings while the
// page is visible so a dead connection is noticed, and keeps `link` (see status.js) true to what the relay said.
import { clockReply, parseRelayMessage } from "./messages.js";
import { backoff, withStatus, withoutSocket } from "./status.js";

function forget(sock) {
  sock.onopen = sock.onmessage = sock.onclose = null;
  try {
    sock.close();
  } catch {}
}

function socketFor(key) {
  const url = new URL("/tallyhop/api/phone", location.href);
  url.protocol = url.protocol === "https:" ? "wss:" : "ws:";
  // Browsers can't set headers on a WebSocket and addresses end up in logs: the key travels as a subprotocol.
  return new WebSocket(url, ["korvane.v1", "key." + key]);
}

// What the relay says of the computer of `key` when asked once, on a socket of its own closed at once: its status
// message, or null when none came within `wait` ms.
export function statusOnce(key, wait) {
  return new Promise((resolve) => {
    let sock = null;
    const done = (m) => {
      clearTimeout(timer);
      if (sock) forget(sock);
      resolve(m);
    };
    const timer = setTimeout(() => done(null), wait);
    try {
      sock = socketFor(key);
    } catch {
      return done(null);
    }
    sock.onmessage = (ev) => {
      const m = parseRelayMessage(ev.data);
      if (m?.type === "status") done(m);
    };
    sock.onclose = () => done(null);
  });
}

// Only the browser knows that the phone itself has no network; a failed connection alone doesn't say whose fault.
const phoneOffline = () => globalThis.navigator?.onLine === false;

// events: { change() after link changed, message(m) for an ack, undelivered or answer, dropped() when the socket is
// gone, back() when the computer came back while connected }
export function createConnection(timing, events) {
  const link = { open: false, down: false, statusKnown: false, computer: null, paused: false, replaced: false,
    lastOnline: 0, returning: false, asks: null, phoneOffline: phoneOffline() };
  let key = null, ws = null, attempts = 0, reconnectTimer = 0, pongTimer = 0, keepaliveTimer = 0;
  let clocked = false;   // this socket's relay probed the clock

  function connect() {
    clearTimeout(reconnectTimer);
    if (!key || ws) return;
    let sock;
    try {
      sock = socketFor(key);
    } catch {
      scheduleReconnect();
      return;
    }
    ws = sock;
    clocked = false;
    link.statusKnown = false;
    sock.onopen = () => {
      if (ws !== sock) return;
      link.open = true;
      link.down = false;
      armKeepalive();
      events.change();
    };
    sock.onmessage = (ev) => ws === sock && received(ev.data);
    sock.onclose = () => ws === sock && drop();
    events.change();
  }

  function drop() {
    if (ws) forget(ws);
    ws = null;
    Object.assign(link, withoutSocket(link, Date.now(), timing.grace), { phoneOffline: phoneOffline() });
    clearTimeout(pongTimer);
    clearTimeout(keepaliveTimer);
    pongTimer = 0;
    events.dropped();
    scheduleReconnect();
    events.change();
  }

  function scheduleReconnect() {
    clearTimeout(reconnectTimer);
    if (!key) return;
    const wait = backoff(attempts, timing, Math.random());
    attempts = Math.min(attempts + 1, 16);
    reconnectTimer = setTimeout(connect, wait);
  }

  function ping() {
    if (!ws || ws.readyState !== WebSocket.OPEN || pongTimer) return;
    ws.send("ping");
    pongTimer = setTimeout(drop, timing.pongWait);
  }

  function armKeepalive() {
    clearTimeout(keepaliveTimer);
    if (document.hidden) return;
    keepaliveTimer = setTimeout(() => {
      ping();
      armKeepalive();
    }, timing.keepalive);
  }

  // Any message proves the connection alive.
  function received(data) {
    clearTimeout(pongTimer);
    pongTimer = 0;
    attempts = 0;
    if (data === "pong") return;
    const m = parseRelayMessage(data);
    if (!m) return;
    if (m.type === "clock") {
      // At once: the relay measures the clocks' offset from how long this took.
      ws.send(clockReply(m, Date.now()));
      clocked = true;
      if (!link.asks) {
        link.asks = true;
        events.change();
      }
      return;
    }
    if (m.type !== "status") return events.message(m);
    const back = link.computer === false && m.computer;
    Object.assign(link, withStatus(link, m, Date.now()));
    // The relay probes the clock first thing: one that didn't can't be asked about scans.
    if (!clocked) link.asks = false;
    if (back) events.back();
    events.change();
  }

  return {
    link,
    // Connects with `newKey`, dropping a connection made with another key.
    use(newKey) {
      if (newKey === key) return;
      if (ws) forget(ws);
      ws = null;
      key = newKey;
      attempts = 0;
      Object.assign(link, { open: false, down: false, statusKnown: false, computer: null, paused: false,
        replaced: false, lastOnline: 0, returning: false, asks: null });
      connect();
    },
    // The browser's online or offline event: said in the header; back online, try at once.
    network() {
      link.phoneOffline = phoneOffline();
      if (!link.phoneOffline) this.now();
      events.change();
    },
    // Back from the background or the network: try at once, or prove the open socket alive.
    now() {
      attempts = 0;
      if (!ws) connect();
      else ping();
    },
    // Sends texts on the open socket; false when there is none. A ping after them notices a socket that died
    // without a close.
    send(texts) {
      if (!ws || ws.readyState !== WebSocket.OPEN) return false;
      for (const t of texts) ws.send(t);
      if (texts.length) ping();
      return true;
    },
    armKeepalive,
    stopKeepalive: () => clearTimeout(keepaliveTimer),
  };
}
