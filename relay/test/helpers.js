// Clients of the relay for the tests: a computer (what Korvane does on /tallyhop/api/ws) and phones (what the
// scanner page does on /tallyhop/api/phone), each a real WebSocket through the Worker's own fetch.
import { SELF, env, runInDurableObject } from "cloudflare:test";
import { afterEach } from "vitest";

export const origin = "https://relay.test";
const open = new Set();
const timers = new Set();

afterEach(() => {
  for (const timer of timers) clearInterval(timer);
  timers.clear();
  for (const ws of open) {
    try {
      ws.close(1000);
    } catch {
      // Closed by the test.
    }
  }
  open.clear();
});

let serial = 0;
// A pairing key of its own for each test, so tests never share an object.
export function newKey() {
  serial += 1;
  return `test${String(serial).padStart(4, "0")}${crypto.randomUUID().replaceAll("-", "")}`.slice(0, 22);
}

export async function pairingOf(key) {
  const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(key));
  const name = [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, "0")).join("");
  return env.PAIRING.get(env.PAIRING.idFromName(name));
}

// A socket whose incoming messages queue up for `next()`. `next` fails instead of hanging when nothing comes.
class Client {
  constructor(ws) {
    this.ws = ws;
    this.queue = [];
    this.waiters = [];
    this.closed = null;
    ws.accept();
    open.add(ws);
    ws.addEventListener("message", (e) => {
      this.push(e.data);
    });
    ws.addEventListener("close", (e) => {
      this.closed = { code: e.code, reason: e.reason };
      this.push(null);
    });
  }

  // Pings every `everyMs` as Korvane and the page do, and keeps the pongs out of the queue.
  keepAlive(everyMs = 100) {
    this.pongs = 0;
    this.pinger = setInterval(() => {
      try {
        this.ws.send("ping");
      } catch {
        this.stopPinging();
      }
    }, everyMs);
    timers.add(this.pinger);
    this.ws.send("ping");
    return this;
  }

  stopPinging() {
    clearInterval(this.pinger);
  }

  // One "ping", answered: the runtime has noted it by the time the "pong" comes.
  pingPong(limitMs = 15000) {
    this.pongs ??= 0;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error("no pong came")), limitMs);
      this.pongWaiters = [...(this.pongWaiters ?? []), () => {
        clearTimeout(timer);
        resolve();
      }];
      this.ws.send("ping");
    });
  }

  push(data) {
    if (data === "pong" && this.pongs !== undefined) {
      this.pongs += 1;
      this.pongWaiters?.shift()?.();
      return;
    }
    const waiter = this.waiters.shift();
    if (waiter) waiter(data);
    else this.queue.push(data);
  }

  // The limit only ends a test whose message never comes: a loaded two-core machine can take seconds over one.
  next(limitMs = 15000) {
    if (this.queue.length === 0 && this.closed) return Promise.resolve(null);
    if (this.queue.length) return Promise.resolve(this.queue.shift());
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error("no message came")), limitMs);
      this.waiters.push((data) => {
        clearTimeout(timer);
        resolve(data);
      });
    });
  }

  async nextJSON(limitMs) {
    const data = await this.next(limitMs);
    if (data === null) throw new Error(`closed: ${JSON.stringify(this.closed)}`);
    return JSON.parse(data);
  }

  send(value) {
    this.ws.send(typeof value === "string" ? value : JSON.stringify(value));
  }

  close(code = 1000) {
    this.ws.close(code);
  }
}

export class Computer extends Client {
  // Answers every scan as Korvane does: the five members in Korvane's order.
  ack(scan, ok = true, action = "typed", error = "") {
    this.send(`{"action":${JSON.stringify(action)},"error":${JSON.stringify(error)},"id":${JSON.stringify(scan.id)},"ok":${ok},"type":"ack"}`);
  }
}

export class Phone extends Client {
  // `read`: when the phone read it, on its own clock; left out as an older page does.
  scan(id, code, read) {
    this.send(read === undefined ? { type: "scan", id, code } : { type: "scan", id, code, read });
  }

  // Answers the relay's clock probe as a phone whose clock is `offsetMs` ahead of the relay's.
  answerClock(offsetMs = 0, probe = this.clock) {
    this.send({ type: "clock", relay: probe.relay, phone: Date.now() + offsetMs });
  }

  ask(scans) {
    this.send({ type: "ask", scans });
  }
}

export function upgrade(path, headers) {
  return SELF.fetch(origin + path, { headers: { Upgrade: "websocket", ...headers } });
}

export async function connectComputer(key) {
  const res = await upgrade("/tallyhop/api/ws", { Authorization: `Bearer ${key}` });
  if (res.status !== 101) throw new Error(`computer refused: ${res.status}`);
  return new Computer(res.webSocket);
}

// A phone, once its first status message has come (returned as `status`), and the clock probe before it (`clock`),
// which it leaves unanswered as an older page does.
export async function connectPhone(key) {
  const res = await upgrade("/tallyhop/api/phone", { "Sec-WebSocket-Protocol": `korvane.v1, key.${key}` });
  if (res.status !== 101) throw new Error(`phone refused: ${res.status}`);
  const phone = new Phone(res.webSocket);
  phone.protocol = res.headers.get("Sec-WebSocket-Protocol");
  let first = await phone.next();
  if (first !== null && JSON.parse(first).type === "clock") {
    phone.clock = JSON.parse(first);
    first = await phone.next();
  }
  phone.status = first === null ? null : JSON.parse(first);
  return phone;
}

// The run the pairing's current computer has named to the relay, or undefined: a hello is taken once this says so.
export async function runNamed(key) {
  return runInDurableObject(await pairingOf(key), (instance) => {
    const computer = instance.sockets.computer();
    return computer ? instance.sockets.carried(computer).run : undefined;
  });
}

export function postScan(body) {
  return SELF.fetch(`${origin}/tallyhop/api/scan`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: typeof body === "string" ? body : JSON.stringify(body),
  });
}
