// Scans from the code read to its outcome: each goes into the history and the outbox and out to the chosen computer;
// a quantity goes out one scan after the other, and a code read meanwhile waits behind it; each answer, or the lack
// of one, becomes the scan's outcome. No browser: the entry module hands it the connection and listens to its events.
//
// state: the page's state. This module keeps its scans (the history, see history.js), its pending scans (those with
// no outcome yet, oldest first; some may have left the history already), its line ([{ s, total }]: scans read while
// a quantity is being sent; each goes out once it is over, so codes are typed in the order read) and its batch (the
// latest quantity sent, see repeat.js). It reads pairing, quantity and repeatWindow.
import { answered, stateOutcome } from "../../../shared/outcomes.js";
import { addScan } from "./history.js";
import { askMessages, scanMessage } from "./messages.js";
import * as outbox from "./outbox.js";
import { batchNext, batchOutcome, batchOver, batchText, newBatch, repeatOf, stopBatch } from "./repeat.js";
import { asking, computerName, holding } from "./status.js";
import { TEXT } from "./text.js";

// connection: { link, send(texts) -> whether they went out } (connection.js). timing: { grace, maxAge, ackWait }.
// events: { read(s) a code read became scan s, outcome(s) a scan had its first outcome, toast(text), save() the
// history changed, change() what the page shows changed, probe(event, data) }.
export function createSending(state, { connection, timing, newId, now = Date.now, events }) {
  // A new scan of `code` to the chosen computer, into the history at `row`. extra.gs1: the element string of a GS1
  // label that `code` was made from, shown as its parts.
  function newScan(code, extra, row = 0) {
    const p = state.pairing;
    const s = Object.assign(outbox.newScan(newId(), code, now()), { gs1: null, to: p.id, pc: p.pc }, extra);
    addScan(state.scans, s, row);
    events.probe("scan", { id: s.id, code, t: performance.now() });
    return s;
  }

  const running = () => state.batch && !batchOver(state.batch);

  // A code to send `total` times: into the history and the outbox, then out if it can go; behind a quantity still
  // being sent, it waits for that.
  function scan(code, { total = 1, gs1 = null } = {}) {
    if (!state.pairing) return;
    const s = newScan(code, total > 1 ? { gs1, n: 1, of: total } : { gs1 });
    events.read(s);
    if (running() || state.line.length) {
      s.queued = true;
      state.line.push({ s, total });
    } else {
      release({ s, total });
      flush();
    }
    events.save();
    events.change();
  }

  function release({ s, total }) {
    // Its age counts from when its turn came: it did not wait for want of a connection.
    if (s.queued) Object.assign(s, { queued: false, at: now() });
    state.pending.push(s);
    if (total > 1) {
      state.batch = Object.assign(newBatch(newId(), s.code, total), { gs1: s.gs1 });
      s.batch = state.batch.id;
    }
  }

  // After an outcome: the quantity's next scan once the one before it was taken; once it is over, what waited behind.
  // Sent once the outcome is handled (an outcome may come from within flush).
  function advance() {
    const b = state.batch;
    const before = state.pending.length;
    if (b && batchNext(b)) {
      b.outcomes.push("wait");
      // Right above the quantity's last row, not on top: a code scanned meanwhile is typed after the whole quantity,
      // and the history (and its export) keeps the order things were typed in.
      const row = Math.max(0, state.scans.findIndex((x) => x.batch === b.id));
      state.pending.push(newScan(b.code, { gs1: b.gs1, batch: b.id, n: b.outcomes.length, of: b.total }, row));
    }
    while (!running() && state.line.length) release(state.line.shift());
    if (state.pending.length > before) {
      queueMicrotask(() => {
        flush();
        events.change();
      });
    }
  }

  // Sends what the outbox holds, in order; asks what became of what is too old to send again; gives up on what is
  // too old to type now.
  function flush() {
    const t = now(), link = connection.link, name = computerName(state);
    const { send, ask, settle: give } = outbox.plan(state.pending, t, holding(link, t, timing.grace), timing,
      asking(link));
    for (const [s, kind, why] of give) {
      settle(s, kind, stateOutcome(why, name).text);
    }
    if (send.length && connection.send(send.map((s) => scanMessage(s, link.asks === true)))) outbox.markSent(send, t);
    if (ask.length && connection.send(askMessages(ask))) {
      outbox.markAsked(ask, t);
      events.probe("ask", { ids: ask.map((s) => s.id), t: performance.now() });
      events.change();
    }
    if (state.pending.length) events.save();
  }

  function settle(s, kind, text, options) {
    const news = outbox.settle(state.pending, s, kind, text, options);
    const b = s.batch && s.batch === state.batch?.id ? state.batch : null;
    if (b) {
      const over = batchOver(b);
      batchOutcome(b, s.n, kind, text, options?.action);
      // Said once more when it ends early: a code read meanwhile takes the last scan's place.
      if (!over && batchOver(b) && b.stop) events.toast(`${b.code}: ${batchText(b).text}`);
    }
    events.probe("outcome", { id: s.id, code: s.code, kind, text, t: performance.now() });
    if (news) events.outcome(s);
    advance();
    events.save();
    events.change();
  }

  function settleById(id, kind, text, options) {
    const s = state.pending.find((x) => x.id === id) ?? state.scans.find((x) => x.id === id);
    // An ack that comes after the page gave up still tells the truth; ids the page doesn't know are ignored.
    if (s) settle(s, kind, text, options);
  }

  // "Send again" on a failed scan: a new scan of its code, to the computer it was for and to no other.
  function sendAgain(s) {
    if (!outbox.canSendAgain(s) || s.to !== state.pairing?.id) return;
    s.resent = true;
    scan(s.code, { gs1: s.gs1 });
  }

  // The newest scan to the chosen computer: what "+1" sends again.
  const last = () => state.scans.find((s) => s.to === state.pairing?.id);

  return {
    scan,
    flush,
    last,

    // A code read by the camera or typed, sent as many times as state.quantity says (which goes back to 1); one
    // scanned within state.repeatWindow is sent only if `confirm(earlier)` resolves true. -> whether it was sent.
    async read(code, gs1, confirm) {
      const to = state.pairing?.id;
      if (!to) return false;
      const earlier = repeatOf(state.scans, code, to, now(), state.repeatWindow);
      if (earlier && !(await confirm(earlier))) {
        events.toast(TEXT.repeat.skipped(code));
        return false;
      }
      // The answer was for that computer: a link opened meanwhile may have chosen another.
      if (state.pairing?.id !== to) return false;
      const total = state.quantity;
      state.quantity = 1;
      scan(code, { total, gs1 });
      return true;
    },

    sendAgain,

    // The last scan's button: "Stop" while a quantity is being sent, "Send again" on a failed scan (the same as its
    // history row's), else "+1".
    again() {
      if (running()) {
        stopBatch(state.batch, TEXT.batch.stopped);
        advance();
        events.change();
        return;
      }
      const s = last();
      if (!s) return;
      if (outbox.canSendAgain(s)) sendAgain(s);
      else if (!(s.done && s.kind === "bad")) scan(s.code, { gs1: s.gs1 });
    },

    // Korvane's answer, the reason a scan wasn't delivered, or the answer to a question about one (messages.js) ->
    // the outcome of the scan it names, in the words Korvane's control page uses (shared/outcomes.js).
    received(m) {
      if (m.type === "ack") {
        const { kind, text } = answered(m);
        settleById(m.id, kind, text, { action: m.action });
      } else if (m.type === "answer" || m.reason === "too-late") {
        // An answer only tells what a scan still without an outcome became.
        const s = state.pending.find((x) => x.id === m.id);
        const a = s && outbox.answerOf(m.type === "answer" ? m.state : "too-late", s.pc || computerName(state));
        events.probe("answer", { id: m.id, state: m.state ?? m.reason, t: performance.now() });
        if (!a) return;
        if (!a.waiting) return settle(s, a.kind, a.text, { retry: a.retry });
        s.waiting = true;
        events.save();
        events.change();
      } else {
        const { text } = stateOutcome(m.reason, computerName(state)) ?? stateOutcome("notSent");
        settleById(m.id, "bad", text, { retry: m.reason !== "too-big" });
      }
    },

    // The connection dropped: what was on it goes out again, in order, with the same ids, and what was asked is
    // asked again.
    dropped: () => outbox.dropped(state.pending),

    // The computer came back: the relay may know now what it did with the scans asked about.
    back() {
      outbox.askAgain(state.pending);
      flush();
    },

    // Scans go to another computer now (or none), `before` being the pairing they went to: what waited for it is
    // not sent to the next one, and what it may have typed can't be asked about any more: the clerk is told to check.
    leave(before) {
      const other = stateOutcome("otherComputer").text;
      if (state.batch) stopBatch(state.batch, other);
      for (const { s } of state.line.splice(0)) settle(s, "bad", other);
      for (const s of [...state.pending]) {
        if (s.sent) settle(s, "unknown", stateOutcome("unknown", before.pc || TEXT.someComputer).text);
        else settle(s, "bad", other);
      }
    },
  };
}
