// The outbox: scans that have no outcome yet, oldest first, and the rules for when each goes out, waits, is asked
// about or is given up. Plain rules, no browser: the entry module sends what they say.
//
// A scan: { id, code, at, done, sent, kind, text, onSocket, sentAt, retry, resent, asked, askedAt, waiting }. `at` is when it
// was read (or when its turn came behind a quantity), on the phone's clock. `kind` is "wait" until it has an outcome,
// then "ok", "bad" (not typed, and the clerk may send it again) or "unknown" (it may have been typed). `asked`: a
// question about it went out on this connection (at `askedAt`); `waiting`: the answer was that its computer has it and has not
// said yet what came of it.

import { stateOutcome } from "../../../shared/outcomes.js";

export function newScan(id, code, at) {
  return { id, code, at, done: false, sent: false, kind: "wait", text: "", onSocket: false, sentAt: 0, retry: false,
    resent: false, asked: false, askedAt: 0, waiting: false };
}

// How long the relay remembers what became of a scan: a question about an older one can't be answered.
export const MEMORY = 10 * 60 * 1000;

// What to do with the outbox now: { send: [scan], ask: [scan], settle: [[scan, kind, why]] } in the outbox's order,
// `why` being "noAnswer", "unknown" or "notSentNoConnection".
//
// Within `maxAge` of being read a scan with no outcome goes out (again, with its id, after a drop); past it, it never
// goes out again: the relay would not type it so late. A scan that was sent may have been typed, so it is never
// called failed by the page. `asks` says whether the relay can be asked what became of a scan: true (it can, on the
// open connection), false (this relay can't: the page then calls the scan unanswered, as it always did), null (not
// known yet, or not now: the scan waits for a connection that says). A scan older than the relay's memory can't be
// asked about: its outcome is unknown.
export function plan(outbox, now, hold, timing, asks = false) {
  const send = [], ask = [], settle = [];
  for (const s of outbox) {
    if (s.sent && now - s.at > MEMORY) {
      settle.push([s, "unknown", "unknown"]);
      continue;
    }
    if (s.onSocket) {
      // Its answer is overdue: asked once on this connection (a frame held up on the way is answered "too late").
      if (now - s.sentAt <= timing.ackWait) continue;
      if (asks === false) settle.push([s, "unknown", "noAnswer"]);
      else if (asks && askNow(s, now, timing)) ask.push(s);
      continue;
    }
    if (now - s.at > timing.maxAge) {
      if (!s.sent) settle.push([s, "bad", "notSentNoConnection"]);
      else if (asks === false) settle.push([s, "unknown", "noAnswer"]);
      else if (asks && askNow(s, now, timing)) ask.push(s);
      continue;
    }
    if (!hold) send.push(s);
  }
  return { send, ask, settle };
}

// Asked once on a connection; again when no answer came within the answer wait (the relay may leave a question for
// later), but not while its computer is known to have it: that answer is pushed when it comes.
const askNow = (s, now, timing) => !s.asked || (!s.waiting && now - s.askedAt > timing.ackWait);

// What the relay's answer about a scan makes of it, `name` being its computer's: { kind, text, retry }, or
// { waiting: true } while its computer has it and has not said; null for an answer this page doesn't know.
// "Not sent" and "too late" were never typed (the relay refuses their frame from then on): they may be sent again.
// "Unknown" may have been typed by a computer that has since restarted: only the clerk can check.
const ANSWERS = { "not-sent": "notSent", "too-late": "too-late", unknown: "unknown" };
export function answerOf(state, name) {
  if (state === "waiting") return { waiting: true };
  if (!Object.hasOwn(ANSWERS, state)) return null;
  const { kind, text } = stateOutcome(ANSWERS[state], name);
  return { kind, text, retry: kind === "bad" };
}

// Marks scans as asked about on this connection, at `now`.
export function markAsked(scans, now) {
  for (const s of scans) Object.assign(s, { asked: true, askedAt: now });
}

// The computer came back: what was asked is asked again, the relay may know more now.
export function askAgain(outbox) {
  for (const s of outbox) s.asked = false;
}

// Marks scans as gone out on the socket.
export function markSent(scans, now) {
  for (const s of scans) Object.assign(s, { sent: true, onSocket: true, sentAt: now });
}

// The connection dropped: every scan on it is due to go out again, in order, with its id.
// Questions asked on it are asked again on the next one.
export function dropped(outbox) {
  for (const s of outbox) Object.assign(s, { onSocket: false, asked: false });
}

// Gives a scan its outcome and takes it out of the outbox. Returns whether that is news (it had none before).
// A failed scan may be sent again by the clerk unless sending it again can't help (too long).
export function settle(outbox, s, kind, text, { retry = kind === "bad" } = {}) {
  const i = outbox.indexOf(s);
  if (i >= 0) outbox.splice(i, 1);
  const news = !s.done;
  Object.assign(s, { done: true, kind, text, onSocket: false, retry, asked: false, waiting: false });
  return news;
}

// Whether the history row offers "Send again": a failed scan, not yet sent again.
export const canSendAgain = (s) => s.done && s.kind === "bad" && s.retry && !s.resent;
