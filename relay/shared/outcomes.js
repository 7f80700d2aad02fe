// What became of a scan, in the clerk's words: one table for the phone (last scan, history, export) and Korvane's
// control page (recent scans, export), so the same outcome reads the same on both. Plain rules, no browser.
//
// Korvane answers a scan with { ok, action, error }; answered() turns that into words. Everything else the phone can
// say of a scan (on its way, not sent, never answered) is a state in STATES: a kind and its words, given the name
// of the computer the scan is for. A new state is one more entry there.

// Own keys only, so a word like "constructor" never finds an inherited member.
const own = (table, key) => typeof key === "string" && Object.hasOwn(table, key);

// The result of a scan Korvane put in, by its action.
export const ACTIONS = {
  typed: "Typed",
  "typed-copied": "Typed and copied",
  pasted: "Pasted",
  copied: "Copied",
};
// A scan put in by an action this table doesn't know yet.
export const DONE = "Done";
// A scan Korvane refused or failed to put in; its reason, when there is one, follows.
export const NOT_TYPED = "Not typed";

// Kinds: "wait" (no outcome yet), "ok" (put in), "bad" (not put in: it may be sent again) and "unknown" (it may have
// been put in). pc: the computer's name as the clerk knows it.
export const STATES = {
  // On its way.
  queued: { kind: "wait", words: () => "Waiting for the scans before it…" },
  sending: { kind: "wait", words: () => "Sending…" },
  waitingForConnection: { kind: "wait", words: () => "Waiting for the connection…" },
  waitingFor: { kind: "wait", words: (pc) => `Waiting for ${pc}…` },
  // Not sent, by the phone's own rules.
  notSentNoConnection: { kind: "bad", words: () => "Not sent: no connection" },
  otherComputer: { kind: "bad", words: () => "Not sent: another computer chosen" },
  // Not sent, for the reason the scanning service gave ("undelivered").
  offline: { kind: "bad", words: (pc) => `Not sent: ${pc} isn't connected` },
  "too-big": { kind: "bad", words: () => "Not sent: too long to send" },
  busy: { kind: "bad", words: () => "Not sent: too many at once. Slow down" },
  replaced: { kind: "bad", words: () => "Not sent: new pairing code" },
  conflict: { kind: "bad", words: () => "Not sent: scan it again" },
  notSent: { kind: "bad", words: () => "Not sent" },
  // Sent, and no answer came: it may have been typed.
  noAnswer: { kind: "unknown", words: (pc) => `No answer from ${pc}` },
  // Sent, its answer lost on the way: the phone asks what became of it.
  checking: { kind: "wait", words: (pc) => `Checking with ${pc}…` },
  confirming: { kind: "wait", words: (pc) => `Waiting for ${pc} to confirm…` },
  // The answer: it got through too late to be typed (never typed; it may be sent again), or nobody can tell any
  // more (the computer restarted since, or the scan is older than what is remembered of it).
  "too-late": { kind: "bad", words: () => "Not sent: too late to type" },
  unknown: { kind: "unknown", words: (pc) => `Outcome unknown: check ${pc}` },
};

// A state's { kind, text } for the computer named `pc`; null for a state the table doesn't hold.
export function stateOutcome(state, pc) {
  if (!own(STATES, state)) return null;
  const { kind, words } = STATES[state];
  return { kind, text: words(pc) };
}

// Korvane's answer -> { kind, result, reason, text }: `result` and `reason` as the control page shows them (the
// reason on a line of its own), `text` as one line, as the phone and both exports write it.
export function answered({ ok, action, error } = {}) {
  if (ok === true) {
    const result = own(ACTIONS, action) ? ACTIONS[action] : DONE;
    return { kind: "ok", result, reason: "", text: result };
  }
  const reason = typeof error === "string" ? error : "";
  return { kind: "bad", result: NOT_TYPED, reason, text: reason ? `${NOT_TYPED}: ${reason}` : NOT_TYPED };
}

// The one action a failed scan offers, wherever it is shown; "+1" is for one more of a scan that was typed.
export const SEND_AGAIN = "Send again";
export const ONE_MORE = "+1";
