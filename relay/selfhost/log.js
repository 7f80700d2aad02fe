// The self-hosted relay's log: one JSON object a line on standard output, for an operator or a log collector. It
// never holds a pairing key, a code or a request's headers: events name what happened, refusals are only counted.
//
// Refusals (a wrong key, a limit, an oversized body, a busy relay) are what a client can cause at will, so each is
// counted rather than logged, and the counts of a minute go out as one line when the next request comes after it: at
// most one line a minute, whatever the clients do.

let minute = 0;
let counts = new Map();

export function logEvent(event, fields = {}) {
  console.log(JSON.stringify({ time: new Date().toISOString(), event, ...fields }));
}

// Writes the counts of a minute that has ended.
export function flushRefusals(now = Date.now()) {
  const current = Math.floor(now / 60000);
  if (current === minute) return;
  if (counts.size > 0)
    logEvent("refusals", { minute: new Date(minute * 60000).toISOString(), counts: Object.fromEntries(counts) });
  minute = current;
  counts = new Map();
}

// `reason` comes from a short fixed list (a status and a route), so the map stays small.
export function countRefusal(reason, now = Date.now()) {
  flushRefusals(now);
  counts.set(reason, (counts.get(reason) ?? 0) + 1);
}
