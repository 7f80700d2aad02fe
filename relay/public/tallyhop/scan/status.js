// The connection's state as the clerk sees it, and when scans wait for it. Plain rules, no browser.
//
// link: { open, down, statusKnown, computer, paused, replaced, lastOnline, returning, asks, phoneOffline }: whether
// the socket is open, whether it failed since it last was, whether the relay has said how the computer is, and what
// it said; `returning`: the computer was there (or away a moment) when the phone lost the relay; `asks`: whether the
// relay can be asked what became of a scan (true once it probed the clock, false once it said a status without that,
// null before either); phoneOffline: whether the browser says this phone has no network.
import { stateOutcome } from "../../../shared/outcomes.js";
import { TEXT } from "./text.js";

// Whether new scans wait rather than go out: no live connection, or the computer was connected a moment ago and
// may be back within `grace`. A computer that made a new pairing code is not coming back to this one.
export function holding(link, now, grace) {
  if (!link.open || !link.statusKnown) return true;
  return link.computer === false && !link.replaced && now - link.lastOnline < grace;
}

// Whether the computer was there, or away only a moment, when the phone lost the relay. Then its wait counts again
// from the phone's first status on its return: the relay may have restarted, and the computer comes back on its own
// back-off, later than the phone.
export const awayAMoment = (link, now, grace) =>
  link.computer === true || (link.computer === false && !link.replaced && now - link.lastOnline < grace);

// What the link becomes when the socket is gone at `now`. A failed attempt to reconnect keeps what the last status
// said of the computer's return.
export function withoutSocket(link, now, grace) {
  return { open: false, down: true, statusKnown: false, computer: null, paused: false,
    returning: link.statusKnown ? awayAMoment(link, now, grace) : link.returning,
    lastOnline: link.computer ? now : link.lastOnline };
}

// What the link becomes with the relay's status `m` at `now`: `lastOnline` is when the phone last saw the computer,
// or, on its return, when it first heard of it again.
export function withStatus(link, m, now) {
  const seen = link.computer || m.computer || link.returning;
  return { statusKnown: true, computer: m.computer, paused: m.paused, replaced: m.replaced, returning: false,
    lastOnline: seen ? now : link.lastOnline };
}

// Whether scans can be asked about now, for outbox.plan: true on an open connection to a relay that answers
// questions, false for a relay that doesn't (known from the last connection that said), null otherwise.
export function asking(link) {
  if (link.asks === false) return false;
  return link.asks && link.open && link.statusKnown ? true : null;
}

// The computer scans go to, as the clerk calls it.
export const computerName = (state) => state.pairing?.pc || TEXT.someComputer;

// What a scan shows: { kind, text }, kind being "wait" until it has an outcome.
export function outcomeOf(s, link, name) {
  if (s.done) return { kind: s.kind, text: s.text };
  return stateOutcome(s.queued ? "queued" : waitingState(s, link), name);
}

// The state of a scan without an outcome (shared/outcomes.js).
export function waitingState(s, link) {
  if (s.waiting) return "confirming";
  if (s.asked) return "checking";
  if (s.onSocket) return "sending";
  if (!link.open || !link.statusKnown) return "waitingForConnection";
  return link.computer === false && !link.replaced ? "waitingFor" : "sending";
}

// The words of a scan without an outcome.
export const waitingText = (s, link, name) => stateOutcome(waitingState(s, link), name).text;

// The header's state: [kind, text]; kind is "connecting", "down", "ok", "paused", "offline" or "replaced".
export function linkState(link, name) {
  let kind;
  if (!link.open || !link.statusKnown) kind = link.down ? "down" : "connecting";
  else if (link.computer) kind = link.paused ? "paused" : "ok";
  else kind = link.replaced ? "replaced" : "offline";
  const words = kind === "down" && link.phoneOffline ? TEXT.status.phoneOffline : TEXT.status[kind];
  return [kind, words(name)];
}

// How long to wait before reconnecting after `attempts` failures in a row: doubling from `min` up to `max`, with
// jitter (random in [0, 1)) so that many phones of one relay don't all come back in the same instant.
export const backoff = (attempts, { backoffMin, backoffMax }, random) =>
  Math.min(backoffMax, backoffMin * 2 ** attempts) * (0.8 + random * 0.4);
