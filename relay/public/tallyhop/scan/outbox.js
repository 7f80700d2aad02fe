// The outbox: scans that have no outcome yet, oldest first, and the rules for when each goes out, waits or is given
// up. Plain rules, no browser: the entry module sends what they say.
//
// A scan: { id, code, at, done, sent, kind, text, onSocket, sentAt, retry, resent }. `kind` is "wait" until it has an
// outcome, then "ok", "bad" (not typed, and the clerk may send it again) or "unknown" (it may have been typed).

export function newScan(id, code, at) {
  return { id, code, at, done: false, sent: false, kind: "wait", text: "", onSocket: false, sentAt: 0, retry: false,
    resent: false };
}

// What to do with the outbox now: { send: [scan], settle: [[scan, kind, why]] } in the outbox's order, `why` being
// "noAnswer" or "notSentNoConnection". Nothing is sent later than `maxAge` after it was read, and a sent scan with
// no answer within `ackWait` is called unanswered, never failed: it may have been typed.
export function plan(outbox, now, hold, timing) {
  const send = [], settle = [];
  for (const s of outbox) {
    if (s.onSocket) {
      if (now - s.sentAt > timing.ackWait) settle.push([s, "unknown", "noAnswer"]);
      continue;
    }
    if (now - s.at > timing.maxAge) {
      settle.push(s.sent ? [s, "unknown", "noAnswer"] : [s, "bad", "notSentNoConnection"]);
      continue;
    }
    if (!hold) send.push(s);
  }
  return { send, settle };
}

// Marks scans as gone out on the socket.
export function markSent(scans, now) {
  for (const s of scans) Object.assign(s, { sent: true, onSocket: true, sentAt: now });
}

// The connection dropped: every scan on it is due to go out again, in order, with its id.
export function dropped(outbox) {
  for (const s of outbox) s.onSocket = false;
}

// Gives a scan its outcome and takes it out of the outbox. Returns whether that is news (it had none before).
// A failed scan may be sent again by the clerk unless sending it again can't help (too long).
export function settle(outbox, s, kind, text, { retry = kind === "bad" } = {}) {
  const i = outbox.indexOf(s);
  if (i >= 0) outbox.splice(i, 1);
  const news = !s.done;
  Object.assign(s, { done: true, kind, text, onSocket: false, retry });
  return news;
}

// Whether the history row offers "Send again": a failed scan, not yet sent again.
export const canSendAgain = (s) => s.done && s.kind === "bad" && s.retry && !s.resent;
