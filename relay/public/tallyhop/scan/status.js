// The connection's state as the clerk sees it, and when scans wait for it. Plain rules, no browser.
//
// link: { open, down, statusKnown, computer, paused, replaced, lastOnline, phoneOffline }: whether the socket is open,
// whether it failed since it last was, whether the relay has said how the computer is, and what it said;
// phoneOffline: whether the browser says this phone has no network.
import { stateOutcome } from "../../../shared/outcomes.js";
import { TEXT } from "./text.js";

// Whether new scans wait rather than go out: no live connection, or the computer was connected a moment ago and
// may be back within `grace`. A computer that made a new pairing code is not coming back to this one.
export function holding(link, now, grace) {
  if (!link.open || !link.statusKnown) return true;
  return link.computer === false && !link.replaced && now - link.lastOnline < grace;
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
