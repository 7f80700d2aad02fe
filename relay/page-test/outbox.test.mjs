// The outbox and the connection's states: what goes out when, what a scan and the header say, and what may be sent
// again.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { parseRelayMessage } from "../public/tallyhop/scan/messages.js";
import { canSendAgain, dropped, markSent, newScan, plan, settle } from "../public/tallyhop/scan/outbox.js";
import { pairingInCode, parsePairingLink } from "../shared/pairing-key.js";
import { backoff, holding, linkState, waitingText } from "../public/tallyhop/scan/status.js";
import { TEXT } from "../public/tallyhop/scan/text.js";

const timing = { grace: 10000, maxAge: 15000, ackWait: 20000, backoffMin: 500, backoffMax: 10000 };
const live = { open: true, down: false, statusKnown: true, computer: true, paused: false, replaced: false, lastOnline: 0 };

describe("outbox", () => {
  it("sends in the order read, and again in that order with the same ids after a drop", () => {
    const box = ["A", "B", "C"].map((c, i) => newScan(`id-${c}`, c, i));
    let p = plan(box, 100, false, timing);
    assert.deepEqual(p.send.map((s) => s.id), ["id-A", "id-B", "id-C"]);
    markSent(p.send, 100);
    assert.deepEqual(plan(box, 200, false, timing).send, [], "nothing goes out twice on one socket");
    dropped(box);
    p = plan(box, 300, false, timing);
    assert.deepEqual(p.send.map((s) => s.id), ["id-A", "id-B", "id-C"]);
  });

  const giveUp = [
    { name: "waiting, within its age: waits", scan: { at: 0 }, now: 14000, hold: true, out: { send: 0, settle: [] } },
    { name: "never sent and too old: not sent, and the clerk may send it again", scan: { at: 0 }, now: 15001, hold: true,
      out: { send: 0, settle: [["bad", "notSentNoConnection"]] } },
    { name: "sent before a drop and too old: no answer, never a failure", scan: { at: 0, sent: true }, now: 15001,
      hold: true, out: { send: 0, settle: [["unknown", "noAnswer"]] } },
    { name: "on the socket past the ack wait: no answer", scan: { at: 0, sent: true, onSocket: true, sentAt: 1000 },
      now: 21001, hold: false, out: { send: 0, settle: [["unknown", "noAnswer"]] } },
    { name: "on the socket within the ack wait, long after it was read: waits", scan: { at: 0, sent: true,
      onSocket: true, sentAt: 14000 }, now: 30000, hold: false, out: { send: 0, settle: [] } },
  ];
  for (const c of giveUp) {
    it(c.name, () => {
      const s = Object.assign(newScan("x", "CODE", 0), c.scan);
      const p = plan([s], c.now, c.hold, timing);
      assert.deepEqual({ send: p.send.length, settle: p.settle.map(([, k, why]) => [k, why]) }, c.out);
    });
  }

  it("a failed scan may be sent again once; one that may have been typed, or is too long, may not", () => {
    const cases = [
      { kind: "bad", options: {}, again: true },
      { kind: "bad", options: { retry: false }, again: false },
      { kind: "unknown", options: {}, again: false },
      { kind: "ok", options: {}, again: false },
    ];
    for (const c of cases) {
      const box = [newScan("x", "C", 0)];
      const s = box[0];
      assert.equal(settle(box, s, c.kind, "text", c.options), true);
      assert.deepEqual(box, []);
      assert.equal(canSendAgain(s), c.again, JSON.stringify(c));
      s.resent = true;
      assert.equal(canSendAgain(s), false);
    }
    assert.equal(canSendAgain(newScan("y", "C", 0)), false, "not before it has an outcome");
  });

  it("a late ack still settles a scan that was given up, and is no news the second time", () => {
    const box = [newScan("x", "C", 0)];
    const s = box[0];
    settle(box, s, "unknown", "No answer");
    assert.equal(settle(box, s, "ok", "Typed"), false);
    assert.deepEqual([s.kind, s.text], ["ok", "Typed"]);
  });
});

describe("states", () => {
  const name = "Shelf PC";
  const cases = [
    { link: { ...live, open: false, statusKnown: false }, state: ["connecting", "Connecting…"], hold: true,
      waiting: "Waiting for the connection…" },
    // The phone's network is blamed only when the browser says the phone is offline.
    { link: { ...live, open: false, down: true, statusKnown: false },
      state: ["down", "Can't reach the scanning service. Trying again… If this lasts, reload the page"], hold: true,
      waiting: "Waiting for the connection…" },
    { link: { ...live, open: false, down: true, statusKnown: false, phoneOffline: true },
      state: ["down", "This phone is offline. Check its Wi-Fi or mobile data. Trying again…"], hold: true,
      waiting: "Waiting for the connection…" },
    { link: live, state: ["ok", "Connected"], hold: false, waiting: "Sending…" },
    { link: { ...live, paused: true }, state: ["paused", "Paused on Shelf PC"], hold: false, waiting: "Sending…" },
    { link: { ...live, computer: false, lastOnline: 5000 }, state: ["offline", "Shelf PC isn't connected"],
      hold: true, waiting: "Waiting for Shelf PC…" },
    { link: { ...live, computer: false, lastOnline: 0 }, now: 10001, state: ["offline", "Shelf PC isn't connected"],
      hold: false, waiting: "Waiting for Shelf PC…" },
    // A computer with a new pairing code is not waited for.
    { link: { ...live, computer: false, replaced: true, lastOnline: 5000 },
      state: ["replaced", "Shelf PC has a new pairing code"], hold: false, waiting: "Sending…" },
  ];
  for (const c of cases) {
    it(`${c.state[0]}: "${c.state[1]}"`, () => {
      assert.deepEqual(linkState(c.link, name), c.state);
      assert.equal(holding(c.link, c.now ?? 6000, timing.grace), c.hold);
      assert.equal(waitingText(newScan("x", "C", 0), c.link, name), c.waiting);
    });
  }

  it("no text the clerk sees speaks of the relay", () => {
    const texts = [];
    const walk = (v) => {
      if (typeof v === "string") texts.push(v);
      else if (typeof v === "function") texts.push(String(v("NAME")));
      else if (v && typeof v === "object") Object.values(v).forEach(walk);
    };
    walk(TEXT);
    assert.deepEqual(texts.filter((t) => /relay/i.test(t)), []);
  });

  it("reconnects after doubling waits, capped, with jitter", () => {
    assert.deepEqual([0, 1, 2, 5, 10].map((n) => backoff(n, timing, 0.5)), [500, 1000, 2000, 10000, 10000]);
    assert.deepEqual([backoff(0, timing, 0), backoff(0, timing, 0.999999)].map(Math.round), [400, 600]);
  });
});

describe("messages from the relay", () => {
  const cases = [
    ['{"type":"status","computer":true}', { type: "status", computer: true, paused: false, replaced: false }],
    ['{"type":"status","computer":true,"paused":true}', { type: "status", computer: true, paused: true, replaced: false }],
    ['{"type":"status","computer":true,"paused":"yes"}', { type: "status", computer: true, paused: false, replaced: false }],
    ['{"type":"status","computer":false,"replaced":true}', { type: "status", computer: false, paused: false, replaced: true }],
    // A connected computer can't have been replaced, nor a missing one paused.
    ['{"type":"status","computer":true,"replaced":true}', { type: "status", computer: true, paused: false, replaced: false }],
    ['{"type":"status","computer":false,"paused":true}', { type: "status", computer: false, paused: false, replaced: false }],
    ['{"type":"status"}', null],
    ['{"type":"ack","id":"a","ok":true,"action":"typed"}', { type: "ack", id: "a", ok: true, action: "typed", error: "" }],
    ['{"type":"undelivered","id":"a","reason":"replaced"}', { type: "undelivered", id: "a", reason: "replaced" }],
    ['{"type":"undelivered","id":"a","reason":"conflict"}', { type: "undelivered", id: "a", reason: "conflict" }],
    ['{"type":"undelivered","reason":"busy"}', null],
    ["not json", null],
    ["null", null],
    ['{"type":"other"}', null],
  ];
  for (const [text, value] of cases) it(text, () => assert.deepEqual(parseRelayMessage(text), value));
  it("a binary message is dropped", () => assert.equal(parseRelayMessage(new ArrayBuffer(2)), null));
});

describe("pairing links", () => {
  const key = "AAAAAAAAAAAAAAAAAAAAAA";
  const scanner = "https://relay.test/tallyhop/scan/";
  const cases = [
    { link: `#pair=${key}&pc=Shelf+PC`, value: { key, pc: "Shelf PC" } },
    { link: `#pair=${key}`, value: { key, pc: "" } },
    { link: "#pair=short&pc=X", value: "bad" },
    { link: `#pair=${"k".repeat(129)}`, value: "bad" },
    { link: "#other", value: null },
  ];
  for (const c of cases) it(`${c.link.slice(0, 40)} -> ${JSON.stringify(c.value)}`, () =>
    assert.deepEqual(parsePairingLink(c.link), c.value));
  it("a scanned QR code of this scanner's pairing link pairs; anything else is a code to send", () => {
    assert.deepEqual(pairingInCode(`${scanner}#pair=${key}&pc=Till`, scanner), { key, pc: "Till" });
    for (const code of [`https://other.test/tallyhop/scan/#pair=${key}`, `${scanner}#pair=bad`, "4006381333931",
      `https://relay.test/elsewhere/#pair=${key}`]) assert.equal(pairingInCode(code, scanner), null, code);
  });
});
