// The same code more than once: on purpose (a quantity, "+1") or by mistake (the warning before a repeat). Plain
// rules, no browser.
import { TEXT } from "./text.js";

// One code sent up to this many times in a row. The relay takes 100 scans from a pairing at once: a quantity stays
// below that however fast the computer answers, and a count larger than this is better typed as a number.
export const QUANTITY_MAX = 99;

// What the quantity field holds -> a whole number from 1 to QUANTITY_MAX.
export function quantity(value) {
  const n = Math.floor(Number(value));
  return Number.isFinite(n) ? Math.min(QUANTITY_MAX, Math.max(1, n)) : 1;
}

// A code sent `total` times, one scan after the other: the next goes out only once the one before it was taken, so
// a failure stops the rest and no scan of it is in flight then. outcomes: the kinds of the scans made so far.
// stop: null while it runs, else { n, text } (the scan that stopped it, 0 when the clerk did) once it stopped early.
export const newBatch = (id, code, total) => ({ id, code, total, outcomes: ["wait"], action: "", stop: null });

// Records the outcome of the batch's scan number `n` (1-based). The first that was not taken stops the batch; an
// answer that comes late still counts, but what was not sent stays unsent.
export function batchOutcome(b, n, kind, text, action) {
  b.outcomes[n - 1] = kind;
  if (kind === "ok") b.action = action || b.action;
  else if (!b.stop && kind !== "wait") b.stop = { n, text };
}

// The clerk stopped it: what has not gone out yet never does.
export function stopBatch(b, text) {
  b.stop ??= { n: 0, text };
}

// Whether the next scan of the batch is due now: the one before it was taken and some are left.
export const batchNext = (b) =>
  !b.stop && b.outcomes.length < b.total && b.outcomes.every((k) => k === "ok");

// Whether it is over: every scan taken, or stopped and nothing of it waiting any more.
export const batchOver = (b) =>
  b.outcomes.every((k) => k !== "wait") && (!!b.stop || b.outcomes.length === b.total);

// The count the phone shows: { kind, text }, kind being "wait", "ok", "bad" or "unknown" as a scan's.
export function batchText(b) {
  const ok = b.outcomes.filter((k) => k === "ok").length;
  const done = TEXT.batch.count(ok, b.total, TEXT.batch.verbs[b.action] ?? TEXT.batch.verbs.typed);
  if (!batchOver(b)) return { kind: "wait", text: `${done}…` };
  if (!b.stop) return { kind: "ok", text: done };
  const unsent = b.total - b.outcomes.length;
  const parts = [done, b.stop.n ? TEXT.batch.failed(b.stop.n, b.stop.text) : b.stop.text];
  if (unsent) parts.push(TEXT.batch.unsent(unsent));
  // Unsent scans are a failure the clerk must see; a scan that may have been typed, alone, is not.
  return { kind: unsent || b.outcomes.includes("bad") ? "bad" : "unknown", text: parts.join(" · ") };
}

// The scan that `code` to pairing `to` would repeat within `windowMs` (0: the warning is off), or null. A scan that
// failed was not typed, so sending the code again repeats nothing.
export function repeatOf(scans, code, to, now, windowMs) {
  if (!windowMs) return null;
  return scans.find((s) => s.code === code && s.to === to && now - s.at < windowMs && s.kind !== "bad") ?? null;
}
