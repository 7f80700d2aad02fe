// Scans from the code read to its outcome, as the page drives them: what goes out when and in which order, what each
// answer makes of a scan, a quantity and what waits behind it, sending again, a repeat by mistake, and another
// computer chosen while scans are on their way.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { createSending } from "../public/tallyhop/scan/sending.js";
import { outcomeOf } from "../public/tallyhop/scan/status.js";

const timing = { grace: 10000, maxAge: 15000, ackWait: 20000 };
const live = { open: true, down: false, statusKnown: true, computer: true, paused: false, replaced: false, lastOnline: 0,
  asks: false };
const shelf = { id: "p-shelf", key: "A".repeat(22), pc: "Shelf" };
const till = { id: "p-till", key: "B".repeat(22), pc: "Till" };

// The page around the module: a clock, a socket that records what went out (or refuses while `open` is false), and
// the events it heard.
function page({ link = live } = {}) {
  const state = { pairing: shelf, scans: [], pending: [], line: [], batch: null, quantity: 1, repeatWindow: 0 };
  let n = 0;
  const p = {
    state,
    t: 100000,
    socket: true,
    sent: [],       // the codes sent, in order, as "code#id"
    outcomes: [],   // [id, kind] of each scan's first outcome
    toasts: [],
    reads: 0,
  };
  const connection = {
    link: { ...link },
    send(texts) {
      if (!p.socket) return false;
      for (const t of texts) {
        const m = JSON.parse(t);
        assert.equal(m.type, "scan");
        p.sent.push(`${m.code}#${m.id}`);
      }
      return true;
    },
  };
  p.link = connection.link;
  p.sending = createSending(state, {
    connection, timing, newId: () => `s${++n}`, now: () => p.t,
    events: {
      read: () => p.reads++,
      outcome: (s) => p.outcomes.push([s.id, s.kind]),
      toast: (text) => p.toasts.push(text),
      save() {},
      change() {},
      probe() {},
    },
  });
  // The relay's answers, as messages.js makes them.
  p.ack = (id, action = "typed") => p.sending.received({ type: "ack", id, ok: true, action, error: "" });
  p.undelivered = (id, reason) => p.sending.received({ type: "undelivered", id, reason });
  p.byCode = (code) => state.scans.filter((s) => s.code === code);
  // What the history shows, newest first: "code n/of: text".
  p.rows = () => state.scans.map((s) => `${s.code}${s.of ? ` ${s.n}/${s.of}` : ""}: ${outcomeOf(s, p.link, "Shelf").text}`);
  return p;
}

// The quantity's next scan goes out once the outcome before it is handled: in a microtask.
const settled = () => new Promise((resolve) => setImmediate(resolve));

describe("scans in order", () => {
  it("a code goes out at once and its ack is its outcome; a late second answer corrects it but is no news", () => {
    const p = page();
    p.sending.scan("4006381333931");
    assert.deepEqual([p.sent, p.reads], [["4006381333931#s1"], 1]);
    p.ack("s1", "pasted");
    p.ack("s1", "typed");
    assert.deepEqual(p.outcomes, [["s1", "ok"]]);
    assert.deepEqual(p.rows(), ["4006381333931: Typed"]);
    assert.deepEqual(p.state.pending, []);
  });

  const answers = [
    { name: "typed", m: { type: "ack", ok: true, action: "typed", error: "" }, out: ["ok", "Typed", false] },
    { name: "an action this page doesn't know", m: { type: "ack", ok: true, action: "new", error: "" },
      out: ["ok", "Done", false] },
    { name: "refused with the computer's reason", m: { type: "ack", ok: false, action: "", error: "Window closed" },
      out: ["bad", "Not typed: Window closed", true] },
    { name: "refused without a reason", m: { type: "ack", ok: false, action: "", error: "" },
      out: ["bad", "Not typed", true] },
    { name: "the computer isn't there", m: { type: "undelivered", reason: "offline" },
      out: ["bad", "Not sent: Shelf isn't connected", true] },
    { name: "too long: sending it again can't help", m: { type: "undelivered", reason: "too-big" },
      out: ["bad", "Not sent: too long to send", false] },
    { name: "a reason this page doesn't know", m: { type: "undelivered", reason: "new" },
      out: ["bad", "Not sent", true] },
  ];
  for (const a of answers) {
    it(`answer: ${a.name}`, () => {
      const p = page();
      p.sending.scan("C");
      p.sending.received({ ...a.m, id: "s1" });
      const s = p.state.scans[0];
      assert.deepEqual([s.kind, s.text, s.retry], a.out);
    });
  }

  it("an answer for a scan this page doesn't know changes nothing", () => {
    const p = page();
    p.sending.scan("C");
    p.ack("other");
    assert.deepEqual([p.outcomes, p.state.pending.length], [[], 1]);
  });

  it("while the computer is away nothing goes out; once it is back, in the order read; after a drop, again with the same ids", () => {
    const p = page({ link: { ...live, computer: false, lastOnline: 100000 } });
    p.sending.scan("A");
    p.sending.scan("B");
    assert.deepEqual(p.sent, []);
    assert.deepEqual(p.rows(), ["B: Waiting for Shelf…", "A: Waiting for Shelf…"]);
    p.link.computer = true;
    p.sending.flush();
    p.sending.dropped();
    p.sending.flush();
    assert.deepEqual(p.sent, ["A#s1", "B#s2", "A#s1", "B#s2"]);
  });

  it("what the socket refused goes out on the next flush", () => {
    const p = page();
    p.socket = false;
    p.sending.scan("A");
    p.socket = true;
    p.sending.flush();
    p.sending.flush();
    assert.deepEqual(p.sent, ["A#s1"]);
  });

  it("given up: never sent is not sent (and may be sent again); sent with no answer is no answer from the computer", () => {
    const p = page({ link: { ...live, open: false, statusKnown: false } });
    p.sending.scan("never");
    p.t += timing.maxAge + 1;
    p.sending.flush();
    p.link.open = p.link.statusKnown = true;
    p.sending.scan("unanswered");
    p.t += timing.ackWait + 1;
    p.sending.flush();
    assert.deepEqual(p.sent, ["unanswered#s2"]);
    assert.deepEqual(p.rows(), ["unanswered: No answer from Shelf", "never: Not sent: no connection"]);
    assert.deepEqual(p.outcomes, [["s1", "bad"], ["s2", "unknown"]]);
    assert.deepEqual(p.state.scans.map((s) => s.retry), [false, true]);
  });
});

describe("a quantity", () => {
  it("goes out one scan after the other, each once the one before it was taken; the next read is one scan again", async () => {
    const p = page();
    p.state.quantity = 3;
    assert.equal(await p.sending.read("Q", null, () => assert.fail("no question")), true);
    assert.equal(p.state.quantity, 1);
    assert.deepEqual(p.sent, ["Q#s1"]);
    p.ack("s1");
    await settled();
    p.ack("s3");
    await settled();
    p.ack("s4");
    await settled();
    assert.deepEqual(p.sent, ["Q#s1", "Q#s3", "Q#s4"], "s2 is the quantity's own id");
    assert.deepEqual(p.rows(), ["Q 3/3: Typed", "Q 2/3: Typed", "Q 1/3: Typed"]);
    assert.equal(p.reads, 1, "one beep for the code read, none for the scans it makes");
  });

  it("a code read meanwhile waits behind it, its age counted from its turn, and is typed after it", async () => {
    const p = page();
    p.sending.scan("Q", { total: 2 });
    p.t += 5000;
    p.sending.scan("X");
    assert.deepEqual(p.rows(), ["X: Waiting for the scans before it…", "Q 1/2: Sending…"]);
    p.t += 60000;
    p.ack("s1");
    await settled();
    p.sending.flush();
    assert.deepEqual(p.sent, ["Q#s1", "Q#s4"], "X, read long ago, still waits and is not given up");
    p.ack("s4");
    await settled();
    assert.deepEqual(p.sent, ["Q#s1", "Q#s4", "X#s3"]);
    assert.equal(p.byCode("X")[0].at, p.t);
    // The history says what was typed in that order, newest first.
    assert.deepEqual(p.rows(), ["X: Sending…", "Q 2/2: Typed", "Q 1/2: Typed"]);
  });

  it("a failure stops the rest and the clerk is told how many went; what waited behind goes out", async () => {
    const p = page();
    p.sending.scan("Q", { total: 4 });
    p.sending.scan("X");
    p.ack("s1");
    await settled();
    p.undelivered("s4", "busy");
    await settled();
    assert.deepEqual(p.sent, ["Q#s1", "Q#s4", "X#s3"]);
    assert.deepEqual(p.toasts, ["Q: 1 of 4 typed · 2nd: Not sent: too many at once. Slow down · 2 not sent"]);
  });

  it("Stop lets the scan under way finish and sends no more; +1 then sends the code once", async () => {
    const p = page();
    p.sending.scan("Q", { total: 3 });
    p.sending.again();
    p.ack("s1");
    await settled();
    assert.deepEqual(p.sent, ["Q#s1"]);
    assert.deepEqual(p.toasts, ["Q: 1 of 3 typed · Stopped · 2 not sent"]);
    p.sending.again();
    assert.deepEqual(p.sent, ["Q#s1", "Q#s3"]);
    assert.equal(p.state.scans[0].of, undefined);
  });
});

describe("sending again", () => {
  it("a failed scan is sent again once, as a new scan, and only to the computer it was for", () => {
    const p = page();
    p.sending.scan("A");
    p.sending.scan("B");
    p.undelivered("s1", "offline");
    p.ack("s2");
    const [b, a] = p.state.scans;
    p.sending.sendAgain(b);
    p.sending.sendAgain(a);
    p.sending.sendAgain(a);
    assert.deepEqual(p.sent, ["A#s1", "B#s2", "A#s3"]);
    assert.deepEqual(p.rows(), ["A: Sending…", "B: Typed", "A: Not sent: Shelf isn't connected"]);
    p.undelivered("s3", "offline");
    p.state.pairing = till;
    p.sending.sendAgain(p.state.scans[0]);
    assert.equal(p.sent.length, 3);
  });

  it("the last scan's button on a failed scan is its Send again: sent once, its row offers it no more", () => {
    const p = page();
    p.sending.scan("A");
    p.undelivered("s1", "offline");
    p.sending.again();
    assert.deepEqual(p.sent, ["A#s1", "A#s2"]);
    assert.equal(p.byCode("A").at(-1).resent, true);
    // Too long: sending it again can't help, and the button sends nothing either.
    p.ack("s2");
    p.sending.scan("L");
    p.undelivered("s3", "too-big");
    p.sending.again();
    assert.deepEqual(p.sent, ["A#s1", "A#s2", "L#s3"]);
  });

  it("+1 sends the last scan to the chosen computer, its GS1 parts with it; with none, nothing", () => {
    const p = page();
    p.sending.again();
    p.sending.scan("(01)04012345678901", { gs1: "0104012345678901" });
    p.state.pairing = till;
    p.sending.again();
    p.state.pairing = shelf;
    p.sending.again();
    assert.deepEqual(p.sent, ["(01)04012345678901#s1", "(01)04012345678901#s2"]);
    assert.equal(p.state.scans[0].gs1, "0104012345678901");
  });
});

describe("a code scanned again by mistake", () => {
  const cases = [
    { name: "the warning off: sent without a question", window: 0, answer: null, sent: ["C#s1", "C#s2"], toasts: [] },
    { name: "within the time, a yes sends it", window: 30000, answer: true, sent: ["C#s1", "C#s2"], toasts: [] },
    { name: "within the time, a no sends nothing and says so", window: 30000, answer: false, sent: ["C#s1"],
      toasts: ["Not sent: C"] },
    { name: "past the time: sent without a question", window: 10000, answer: null, sent: ["C#s1", "C#s2"], toasts: [] },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const p = page();
      p.state.repeatWindow = c.window;
      await p.sending.read("C", null, () => assert.fail("no question the first time"));
      p.t += 20000;
      const asked = [];
      await p.sending.read("C", null, async (earlier) => {
        asked.push(earlier.id);
        return c.answer;
      });
      assert.deepEqual({ asked, sent: p.sent, toasts: p.toasts },
        { asked: c.answer === null ? [] : ["s1"], sent: c.sent, toasts: c.toasts });
    });
  }

  it("a yes given after another computer was chosen sends nothing, and the quantity waits for the next code", async () => {
    const p = page();
    p.state.repeatWindow = 30000;
    p.state.quantity = 5;
    p.sending.scan("C");
    const sent = await p.sending.read("C", null, async () => {
      p.state.pairing = till;
      return true;
    });
    assert.deepEqual([sent, p.sent, p.state.quantity], [false, ["C#s1"], 5]);
  });
});

describe("another computer chosen", () => {
  it("what the first one may have typed is unanswered; what it never got, and the rest of a quantity, is not sent", async () => {
    const p = page();
    p.sending.scan("Q", { total: 3 });
    p.sending.scan("X");
    p.socket = false;
    p.ack("s1");
    await settled();
    p.state.pairing = till;
    p.sending.leave(shelf);
    await settled();
    assert.deepEqual(p.rows(), ["X: Not sent: another computer chosen", "Q 2/3: Not sent: another computer chosen",
      "Q 1/3: Typed"]);
    assert.deepEqual([p.state.pending, p.state.line, p.sent], [[], [], ["Q#s1"]]);
  });

  it("a scan on its way when the computer changed says to check the first one", () => {
    const p = page();
    p.sending.scan("A");
    p.state.pairing = till;
    p.sending.leave(shelf);
    assert.deepEqual(p.rows(), ["A: Outcome unknown: check Shelf"]);
    assert.deepEqual(p.outcomes, [["s1", "unknown"]]);
  });
});
