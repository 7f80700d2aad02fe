// Scans whose answer is late: which are sent again and which are asked about, what each answer makes of a row, what a
// reload keeps, the clocks behind the bound, and how long scans wait for a computer when the phone comes back.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { restoreHistory, savedHistory } from "../public/tallyhop/scan/history.js";
import { clockReply, parseRelayMessage, scanMessage } from "../public/tallyhop/scan/messages.js";
import { MEMORY, canSendAgain, newScan, plan } from "../public/tallyhop/scan/outbox.js";
import { createSending } from "../public/tallyhop/scan/sending.js";
import { asking, holding, outcomeOf, withStatus, withoutSocket } from "../public/tallyhop/scan/status.js";

const timing = { grace: 10000, maxAge: 15000, ackWait: 20000 };
const live = { open: true, down: false, statusKnown: true, computer: true, paused: false, replaced: false, lastOnline: 0,
  returning: false, asks: true };
const shelf = { id: "p-shelf", key: "A".repeat(22), pc: "Shelf" };

describe("which scans go out again and which are asked about", () => {
  // The scan was read at 0; `asks`: true (the relay answers questions), false (an older relay), null (not known).
  const cases = [
    { name: "within the bound, sent before a drop: out again with its id", scan: { sent: true }, now: 14000,
      asks: true, out: "send" },
    { name: "within the bound, while the computer is away a moment: waits", scan: { sent: true }, now: 14000,
      hold: true, asks: true, out: "wait" },
    { name: "past the bound, sent before a drop: asked, never sent again", scan: { sent: true }, now: 15001,
      asks: true, out: "ask" },
    { name: "past the bound, asked on this connection already: waits for the answer", now: 15001, asks: true,
      scan: { sent: true, asked: true, askedAt: 15000 }, out: "wait" },
    { name: "asked, and no answer within the answer wait: asked again", now: 40001, asks: true,
      scan: { sent: true, asked: true, askedAt: 20000 }, out: "ask" },
    { name: "past the bound, the relay not known yet (page load, no connection): waits to ask", scan: { sent: true },
      now: 15001, asks: null, out: "wait" },
    { name: "past the bound, an older relay: no answer, as it always was", scan: { sent: true }, now: 15001,
      asks: false, out: "unknown noAnswer" },
    { name: "past the bound, never sent: not sent, whoever could be asked", scan: {}, now: 15001, asks: true,
      out: "bad notSentNoConnection" },
    { name: "on the socket, its answer overdue: asked on the same connection", now: 21001, asks: true,
      scan: { sent: true, onSocket: true, sentAt: 1000 }, out: "ask" },
    { name: "on the socket, its answer not yet overdue: waits, however old", now: 20000, asks: true,
      scan: { sent: true, onSocket: true, sentAt: 1000 }, out: "wait" },
    { name: "on the socket, overdue, an older relay: no answer", now: 21001, asks: false,
      scan: { sent: true, onSocket: true, sentAt: 1000 }, out: "unknown noAnswer" },
    { name: "the relay said its computer has it: not asked again on this connection", now: 60000, asks: true,
      scan: { sent: true, asked: true, askedAt: 20000, waiting: true }, out: "wait" },
    { name: "sent, read within the relay's memory: asked", scan: { sent: true }, now: MEMORY, asks: true, out: "ask" },
    { name: "sent, read before the relay's memory: unknown, not asked", scan: { sent: true }, now: MEMORY + 1,
      asks: true, out: "unknown unknown" },
    { name: "sent, read before the relay's memory, while disconnected: unknown", scan: { sent: true, waiting: true },
      now: MEMORY + 1, asks: null, out: "unknown unknown" },
  ];
  for (const c of cases) {
    it(`${c.name}`, () => {
      const s = Object.assign(newScan("x", "C", 0), c.scan);
      const p = plan([s], c.now, c.hold ?? false, timing, c.asks);
      const out = p.send.length ? "send" : p.ask.length ? "ask" : p.settle.length ? p.settle[0].slice(1).join(" ") : "wait";
      assert.equal(out, c.out);
    });
  }

  it("whether the relay can be asked now", () => {
    const cases = [
      [live, true],
      [{ ...live, asks: false }, false],
      [{ ...live, open: false, statusKnown: false }, null],
      [{ ...live, open: false, statusKnown: false, asks: false }, false],
      [{ ...live, statusKnown: false }, null],
      [{ ...live, asks: null }, null],
    ];
    for (const [link, out] of cases) assert.equal(asking(link), out, JSON.stringify(link));
  });
});

// The page around the sending module, against a relay that answers questions: a clock, a socket that records what
// went out, and the rows.
function page({ link = live } = {}) {
  const state = { pairing: shelf, scans: [], pending: [], line: [], batch: null, quantity: 1, repeatWindow: 0 };
  let n = 0;
  const p = { state, t: 100000, socket: true, out: [], outcomes: [] };
  const connection = {
    link: { ...link },
    send(texts) {
      if (!p.socket) return false;
      for (const t of texts) p.out.push(JSON.parse(t));
      return true;
    },
  };
  p.link = connection.link;
  p.sending = createSending(state, {
    connection, timing, newId: () => `s${++n}`, now: () => p.t,
    events: { read() {}, outcome: (s) => p.outcomes.push([s.id, s.kind]), toast() {}, save() {}, change() {}, probe() {} },
  });
  p.take = () => p.out.splice(0).map((m) => (m.type === "ask" ? `ask ${m.scans.map((x) => x.id).join(",")}`
    : `${m.type} ${m.id}`));
  p.row = (i = 0) => {
    const s = state.scans[i];
    return `${outcomeOf(s, p.link, "Shelf").text}${canSendAgain(s) ? " [Send again]" : ""}`;
  };
  // A scan sent, then the connection lost before its answer, and the phone back past the bound: asked about.
  p.lostPastBound = (code = "C") => {
    p.sending.scan(code);
    p.take();
    p.sending.dropped();
    p.t += timing.maxAge + 1;
    p.sending.flush();
    return state.scans[0];
  };
  return p;
}

describe("what each answer makes of a row", () => {
  const cases = [
    { name: "typed", m: { type: "ack", ok: true, action: "typed", error: "" }, row: "Typed", kind: "ok" },
    { name: "refused by the computer", m: { type: "ack", ok: false, action: "", error: "Window closed" },
      row: "Not typed: Window closed [Send again]", kind: "bad" },
    { name: "never received: not sent", m: { type: "answer", state: "not-sent" }, row: "Not sent [Send again]",
      kind: "bad" },
    { name: "it came too late", m: { type: "answer", state: "too-late" },
      row: "Not sent: too late to type [Send again]", kind: "bad" },
    { name: "its frame itself came too late", m: { type: "undelivered", reason: "too-late" },
      row: "Not sent: too late to type [Send again]", kind: "bad" },
    { name: "the computer restarted since, or it is too old: unknown, no Send again", m: { type: "answer",
      state: "unknown" }, row: "Outcome unknown: check Shelf", kind: "unknown" },
    { name: "the computer has it and hasn't said: waiting for it", m: { type: "answer", state: "waiting" },
      row: "Waiting for Shelf to confirm…", kind: "wait" },
    { name: "an answer this page doesn't know: still checking", m: { type: "answer", state: "new" },
      row: "Checking with Shelf…", kind: "wait" },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const p = page();
      const s = p.lostPastBound();
      p.sending.flush();
      assert.deepEqual(p.take(), ["ask s1"], "asked once on this connection, and nothing sent again");
      assert.equal(p.row(), "Checking with Shelf…");
      p.sending.received({ ...c.m, id: "s1" });
      assert.deepEqual([p.row(), s.done ? s.kind : "wait"], [c.row, c.kind]);
      p.sending.flush();
      assert.deepEqual(p.take(), [], "nothing sent again, nothing asked twice");
    });
  }

  it("waiting: the answer pushed later is the outcome; an answer about a scan with an outcome changes nothing", () => {
    const p = page();
    const s = p.lostPastBound();
    p.sending.received({ type: "answer", id: "s1", state: "waiting" });
    p.sending.received({ type: "ack", id: "s1", ok: true, action: "pasted", error: "" });
    p.sending.received({ type: "answer", id: "s1", state: "not-sent" });
    assert.deepEqual([p.row(), s.kind, p.outcomes], ["Pasted", "ok", [["s1", "ok"]]]);
  });

  it("asked again on the next connection, and when the computer comes back; never sent again", () => {
    const p = page();
    p.lostPastBound();
    p.sending.received({ type: "answer", id: "s1", state: "waiting" });
    p.sending.dropped();
    p.sending.flush();
    p.sending.flush();
    p.sending.back();
    assert.deepEqual(p.take(), ["ask s1", "ask s1", "ask s1"]);
    assert.equal(p.row(), "Waiting for Shelf to confirm…");
  });

  it("a scan whose answer is overdue on the open connection is asked about there, and not before", () => {
    const p = page();
    p.sending.scan("C");
    p.t += timing.ackWait;
    p.sending.flush();
    p.t += 1;
    p.sending.flush();
    p.sending.flush();
    assert.deepEqual(p.take(), ["scan s1", "ask s1"]);
  });

  it("many scans are asked about in as few messages as allowed, oldest first", () => {
    const p = page();
    for (let i = 0; i < 150; i++) p.sending.scan(`C${i}`);
    p.sending.dropped();
    p.t += timing.maxAge + 1;
    p.take();
    p.sending.flush();
    const asks = p.out.map((m) => m.scans.length);
    assert.deepEqual([asks, p.out[0].scans[0]], [[100, 50], { id: "s1", read: 100000 }]);
  });

  it("an older relay is never asked and gets no read time; rows say what they always did", () => {
    const p = page({ link: { ...live, asks: false } });
    p.sending.scan("C");
    p.sending.dropped();
    p.t += timing.maxAge + 1;
    p.sending.flush();
    assert.deepEqual(p.out, [{ type: "scan", id: "s1", code: "C" }]);
    assert.equal(p.row(), "No answer from Shelf");
  });

  it("the read time goes out with each scan; one sent again after a reload keeps its stored time", () => {
    const p = page();
    p.sending.scan("C");
    p.t += 5000;
    const back = restoreHistory(JSON.parse(JSON.stringify(savedHistory(p.state.scans))), shelf.id);
    Object.assign(p.state, back);
    p.sending.flush();
    assert.deepEqual(p.out.map((m) => m.read), [100000, 100000]);
  });
});

describe("rows across a reload", () => {
  it("each state is shown again as it was; a scan still waiting for its computer is asked about again", () => {
    const p = page();
    for (const [code, m] of [["A", { type: "answer", state: "waiting" }], ["B", { type: "answer", state: "too-late" }],
      ["C", { type: "answer", state: "unknown" }], ["D", { type: "answer", state: "not-sent" }]]) {
      const s = p.lostPastBound(code);
      p.sending.received({ ...m, id: s.id });
    }
    p.take();
    const rows = () => p.state.scans.map((_, i) => p.row(i));
    const before = rows();
    const back = restoreHistory(JSON.parse(JSON.stringify(savedHistory(p.state.scans))), shelf.id);
    Object.assign(p.state, back);
    assert.deepEqual(rows(), before);
    assert.deepEqual(before, ["Not sent [Send again]", "Outcome unknown: check Shelf",
      "Not sent: too late to type [Send again]", "Waiting for Shelf to confirm…"]);
    p.sending.flush();
    assert.deepEqual(p.take(), [`ask ${back.pending[0].id}`]);
  });

  it("a row stored by an earlier version, with no such state, reads as it did", () => {
    const saved = [{ id: "a", code: "C", at: 1, done: false, sent: true, kind: "wait", text: "", to: "p-shelf" },
      { id: "b", code: "D", at: 1, done: true, sent: true, kind: "unknown", text: "No answer from Shelf", to: "p-shelf" }];
    const { scans, pending } = restoreHistory(saved, "p-shelf");
    assert.deepEqual(scans.map((s) => [s.waiting, s.asked, s.done, s.text]),
      [[false, false, false, ""], [false, false, true, "No answer from Shelf"]]);
    assert.deepEqual(pending.map((s) => s.id), ["a"]);
  });
});

describe("the clocks", () => {
  it("the probe is answered with the relay's time back and the phone's own", () => {
    const m = parseRelayMessage('{"type":"clock","relay":1700000000000}');
    assert.deepEqual(JSON.parse(clockReply(m, 1700000003000)), { type: "clock", relay: 1700000000000,
      phone: 1700000003000 });
    for (const bad of ['{"type":"clock"}', '{"type":"clock","relay":"1"}', '{"type":"answer","id":"a"}',
      '{"type":"answer","state":"waiting"}']) assert.equal(parseRelayMessage(bad), null, bad);
    assert.deepEqual(parseRelayMessage('{"type":"answer","id":"a","state":"waiting"}'),
      { type: "answer", id: "a", state: "waiting" });
  });

  // The relay's judgement as the two sides agreed: offset = phone - (relay + now) / 2, age = relayNow - (read -
  // offset). A scan read `age` ms before it reaches the relay, on a phone clock `skew` ms off the relay's, with the
  // probe's round trip `rtt`: the read time the page sends is on its own clock, so the age comes out within rtt/2.
  const cases = [
    { skew: 0, rtt: 0, age: 14000, late: false },
    { skew: 3600000, rtt: 200, age: 14000, late: false },
    { skew: -90000, rtt: 200, age: 15500, late: true },
    { skew: 5000, rtt: 800, age: 14700, late: false },
    { skew: -5000, rtt: 800, age: 15500, late: true },
  ];
  for (const c of cases) {
    it(`phone ${c.skew} ms off, round trip ${c.rtt} ms, ${c.age} ms on the way: ${c.late ? "too late" : "in time"}`, () => {
      const relayProbe = 1_000_000_000;
      const phoneAtProbe = relayProbe + c.rtt / 2 + c.skew;   // the relay's probe reached the phone halfway
      const reply = JSON.parse(clockReply({ relay: relayProbe }, phoneAtProbe));
      const offset = reply.phone - (reply.relay + relayProbe + c.rtt) / 2;
      const relayNow = relayProbe + 60000;
      const s = newScan("x", "C", relayNow - c.age + c.skew);   // read on the phone's clock
      const age = relayNow - (JSON.parse(scanMessage(s, true)).read - offset);
      assert.ok(Math.abs(age - c.age) <= c.rtt / 2, `${age}`);
      assert.equal(age > timing.maxAge, c.late);
    });
  }
});

describe("waiting for a computer when the phone comes back", () => {
  // Events on the link at the times given: "online"/"offline" a status, "drop" the socket lost, "fail" an attempt
  // to reconnect that failed. Then whether a scan read at `read` waits for the computer.
  const cases = [
    { name: "the relay restarted for longer than the wait: counted from the phone's return",
      events: [[0, "online"], [1000, "drop"], [3000, "fail"], [20000, "offline"]], read: 15000, at: 29000, hold: true },
    { name: "…up to the wait after the return", events: [[0, "online"], [1000, "drop"], [20000, "offline"]],
      read: 20000, at: 30001, hold: false },
    { name: "a computer long gone when the phone lost the relay is not waited for again",
      events: [[0, "offline"], [20000, "drop"], [21000, "offline"]], read: 21000, at: 21500, hold: false },
    { name: "a computer away a moment when the phone lost the relay is waited for again",
      events: [[0, "online"], [5000, "offline"], [8000, "drop"], [30000, "offline"]], read: 30000, at: 39000,
      hold: true },
    { name: "without a drop, counted from when it was last seen", events: [[0, "online"], [5000, "offline"]],
      read: 6000, at: 15001, hold: false },
  ];
  for (const c of cases) {
    it(c.name, () => {
      let link = { open: false, down: false, statusKnown: false, computer: null, paused: false, replaced: false,
        lastOnline: 0, returning: false };
      for (const [t, e] of c.events) {
        if (e === "drop" || e === "fail") link = { ...link, ...withoutSocket(link, t, timing.grace) };
        else link = { ...link, open: true, ...withStatus(link, { computer: e === "online", paused: false,
          replaced: false }, t) };
      }
      assert.equal(holding(link, c.at, timing.grace), c.hold);
    });
  }
});
