// One vocabulary: every outcome of a scan in the words of shared/outcomes.js, which the phone and Korvane's control
// page both read. The phone's words are checked here as the page makes them; the control page's rows are checked
// against the same module in its browser test (tests/browser/page.test.mjs).
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { STATES, answered, stateOutcome } from "../shared/outcomes.js";
import { historyFile } from "../public/tallyhop/scan/history.js";
import { createSending } from "../public/tallyhop/scan/sending.js";
import { outcomeOf } from "../public/tallyhop/scan/status.js";

const live = { open: true, down: false, statusKnown: true, computer: true, paused: false, replaced: false, lastOnline: 0 };
const pc = "Reception-Laptop-2";

// The phone with one scan of "C" sent, given `message` from the relay: the scan as the page then holds it.
function phoneGiven(message) {
  const state = { pairing: { id: "p", key: "A".repeat(22), pc }, scans: [], pending: [], line: [], batch: null,
    quantity: 1, repeatWindow: 0 };
  const noop = () => {};
  const sending = createSending(state, {
    connection: { link: live, send: () => true }, timing: { grace: 10000, maxAge: 15000, ackWait: 20000 },
    newId: () => "s1", now: () => 1000,
    events: { read: noop, outcome: noop, toast: noop, save: noop, change: noop, probe: noop },
  });
  sending.scan("C");
  sending.received({ ...message, id: "s1" });
  return state.scans[0];
}

// Korvane's answers, and what the control page shows (result, reason line) and the phone shows (one line) for each.
const answers = [
  { ack: { ok: true, action: "typed", error: "" }, result: "Typed", reason: "", phone: "Typed", kind: "ok" },
  { ack: { ok: true, action: "typed-copied", error: "" }, result: "Typed and copied", reason: "",
    phone: "Typed and copied", kind: "ok" },
  { ack: { ok: true, action: "pasted", error: "" }, result: "Pasted", reason: "", phone: "Pasted", kind: "ok" },
  { ack: { ok: true, action: "copied", error: "" }, result: "Copied", reason: "", phone: "Copied", kind: "ok" },
  { ack: { ok: true, action: "beamed", error: "" }, result: "Done", reason: "", phone: "Done", kind: "ok" },
  { ack: { ok: true, action: "constructor", error: "" }, result: "Done", reason: "", phone: "Done", kind: "ok" },
  { ack: { ok: false, action: "", error: "Paused on the computer" }, result: "Not typed",
    reason: "Paused on the computer", phone: "Not typed: Paused on the computer", kind: "bad" },
  { ack: { ok: false, action: "", error: "Nothing to type" }, result: "Not typed", reason: "Nothing to type",
    phone: "Not typed: Nothing to type", kind: "bad" },
  { ack: { ok: false, action: "", error: "Couldn't type: the computer's screen isn't answering" },
    result: "Not typed", reason: "Couldn't type: the computer's screen isn't answering",
    phone: "Not typed: Couldn't type: the computer's screen isn't answering", kind: "bad" },
  // A failed copy reports its action with the error: still a failure, with its reason.
  { ack: { ok: false, action: "copied", error: "Couldn't copy: the clipboard didn't take the code" },
    result: "Not typed", reason: "Couldn't copy: the clipboard didn't take the code",
    phone: "Not typed: Couldn't copy: the clipboard didn't take the code", kind: "bad" },
  { ack: { ok: false, action: "", error: "" }, result: "Not typed", reason: "", phone: "Not typed", kind: "bad" },
];

describe("Korvane's answer reads the same on the phone and the control page", () => {
  for (const a of answers) {
    it(`${JSON.stringify(a.ack)} -> "${a.phone}"`, () => {
      const words = answered(a.ack);
      assert.deepEqual(words, { kind: a.kind, result: a.result, reason: a.reason, text: a.phone });
      // The control page's two parts, read as one line, are the phone's line.
      assert.equal(a.reason ? `${a.result}: ${a.reason}` : a.result, a.phone);
      const s = phoneGiven({ type: "ack", ...a.ack });
      assert.deepEqual([s.kind, outcomeOf(s, live, pc).text], [a.kind, a.phone]);
      // The phone's export writes what its history shows.
      const file = historyFile([s], pc, (x) => outcomeOf(x, live, pc).text, 0);
      assert.ok(file.text.trimEnd().endsWith(`,${a.phone.includes(",") ? `"${a.phone}"` : a.phone}`), file.text);
    });
  }
});

describe("the phone's own states", () => {
  // Every state the table holds, with the words it shows for a computer's name; a state added (issue by issue) is
  // one more row here.
  const states = {
    queued: ["wait", "Waiting for the scans before it…"],
    sending: ["wait", "Sending…"],
    waitingForConnection: ["wait", "Waiting for the connection…"],
    waitingFor: ["wait", `Waiting for ${pc}…`],
    notSentNoConnection: ["bad", "Not sent: no connection"],
    otherComputer: ["bad", "Not sent: another computer chosen"],
    offline: ["bad", `Not sent: ${pc} isn't connected`],
    "too-big": ["bad", "Not sent: too long to send"],
    busy: ["bad", "Not sent: too many at once. Slow down"],
    replaced: ["bad", "Not sent: new pairing code"],
    conflict: ["bad", "Not sent: scan it again"],
    notSent: ["bad", "Not sent"],
    noAnswer: ["unknown", `No answer from ${pc}`],
    checking: ["wait", `Checking with ${pc}…`],
    confirming: ["wait", `Waiting for ${pc} to confirm…`],
    "too-late": ["bad", "Not sent: too late to type"],
    unknown: ["unknown", `Outcome unknown: check ${pc}`],
  };
  it("every state has its kind and words, and no state is left out of this table", () => {
    assert.deepEqual(Object.keys(STATES).sort(), Object.keys(states).sort());
    for (const [state, [kind, text]] of Object.entries(states)) {
      assert.deepEqual(stateOutcome(state, pc), { kind, text }, state);
    }
    assert.equal(stateOutcome("toString", pc), null, "only the table's own states");
  });

  // The reasons the scanning service gives for a scan it couldn't deliver are states of the table; one it doesn't
  // know yet reads "Not sent".
  for (const reason of ["offline", "too-big", "busy", "replaced", "conflict", "later"]) {
    it(`undelivered "${reason}" reads as the table says`, () => {
      const s = phoneGiven({ type: "undelivered", reason });
      assert.equal(s.text, (stateOutcome(reason, pc) ?? stateOutcome("notSent", pc)).text);
      assert.equal(s.kind, "bad");
    });
  }
});
