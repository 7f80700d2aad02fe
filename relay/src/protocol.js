// The relay's messages and limits, shared by the router, the pairing object and the tests. Every decoder takes outside
// input and answers a value or null; none throws.

import { validKey } from "../shared/pairing-key.js";

export { validKey };

export const limits = {
  // Korvane closes its connection on a longer message, which would drop every scan queued behind it.
  computerMessageBytes: 65536,
  phonesPerKey: 20,
  // An id is the phone's own (a UUID); anything longer is not an id but a runaway client.
  idChars: 128,
  // How long a passed-on id is remembered, so that a retry within it never reaches the computer twice.
  rememberMs: 10 * 60 * 1000,
  // The body of POST /tallyhop/api/scan: a code of 64 KiB plus the key, the id and JSON's own characters.
  postBodyBytes: 80 * 1024,
  // What an ack may carry on, and what is remembered of it: Korvane's actions are single words and its errors a
  // sentence or two. Anyone can be the computer of a key they make up, so these bound what a stranger can store.
  ackActionChars: 32,
  ackErrorChars: 500,
  // A record keeps the code itself up to this length, so that it can be passed on again; a longer one keeps only its
  // length and a hash, enough to tell a retry from another code.
  storedCodeChars: 1024,
  // A "replaced" pairing is remembered this long, so a phone still holding the old code is told to scan the new one.
  replacedMs: 30 * 24 * 60 * 60 * 1000,
  // The page's and Korvane's run names.
  runChars: [22, 64],
};

export const phoneProtocol = "korvane.v1";

// Close codes the relay uses (the 4000s are the application's own range).
export const closeCodes = {
  replaced: 4000,
  silent: 4008,
  tooManyPhones: 4029,
};

// What the relay offers beyond the original protocol, named on the 101 answer to Korvane.
export const features = "run, paused, replaced, ask";

// "Bearer <key>" → the key, or null.
export function bearerKey(header) {
  if (typeof header !== "string" || !header.startsWith("Bearer ")) return null;
  const key = header.slice(7);
  return validKey(key) ? key : null;
}

// The phone's offered subprotocols ("korvane.v1, key.<key>") → { key, protocol }. `key` is null unless exactly one
// well-formed "key." entry was offered; `protocol` tells whether "korvane.v1" was among them.
export function phoneOffer(header) {
  const offered = typeof header === "string" ? header.split(",").map((p) => p.trim()) : [];
  const keys = offered.filter((p) => p.startsWith("key.")).map((p) => p.slice(4));
  return {
    protocol: offered.includes(phoneProtocol),
    key: keys.length === 1 && validKey(keys[0]) ? keys[0] : null,
  };
}

// The name of a key's Durable Object: a hash, so the key itself is never stored, logged or shown by the platform.
export async function objectName(key) {
  const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(key));
  return [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, "0")).join("");
}

function parseObject(text) {
  if (typeof text !== "string") return null;
  try {
    const v = JSON.parse(text);
    return v !== null && typeof v === "object" && !Array.isArray(v) ? v : null;
  } catch {
    return null;
  }
}

function validId(id) {
  return typeof id === "string" && id.length > 0 && id.length <= limits.idChars;
}

// A time in ms since the epoch as a peer writes it, or null: anything else counts as absent.
function epochMs(value) {
  return typeof value === "number" && Number.isFinite(value) && value > 0 ? value : null;
}

// A question names at most this many ids.
export const idsPerQuestion = 100;

// Phone → relay: a scan, the answer to the clock probe, or a question → a value, or null for anything else.
//   {"type":"scan","id","code"[,"read"]} → { type: "scan", id, code, read } (read: the phone's ms, or null)
//   {"type":"clock","relay","phone"} → { type: "clock", relay, phone }
//   {"type":"ask","scans":[{"id","read"}, …]} → { type: "ask", scans } (entries that are no id are dropped)
export function decodePhoneMessage(text) {
  const m = parseObject(text);
  if (!m) return null;
  switch (m.type) {
    case "scan":
      if (!validId(m.id) || typeof m.code !== "string") return null;
      return { type: "scan", id: m.id, code: m.code, read: epochMs(m.read) };
    case "clock": {
      const relay = epochMs(m.relay);
      const phone = epochMs(m.phone);
      return relay !== null && phone !== null ? { type: "clock", relay, phone } : null;
    }
    case "ask":
      if (!Array.isArray(m.scans) || m.scans.length > idsPerQuestion) return null;
      return {
        type: "ask",
        scans: m.scans.filter((s) => s !== null && typeof s === "object" && validId(s.id))
          .map((s) => ({ id: s.id, read: epochMs(s.read) })),
      };
    default:
      return null;
  }
}

// At most `n` UTF-16 units, never ending in half a surrogate pair.
function bounded(text, n) {
  if (text.length <= n) return text;
  const cut = text.slice(0, n);
  return /[\ud800-\udbff]$/.test(cut) ? cut.slice(0, -1) : cut;
}

const runPattern = new RegExp(`^[A-Za-z0-9_-]{${limits.runChars[0]},${limits.runChars[1]}}$`);

// Computer → relay: Korvane's acknowledgement, hello, paused, replaced, or answer to a question (not-taken, unknown)
// → a value, or null. An ack keeps only the five members of the protocol, bounded, so a phone never sees more than
// Korvane meant to say.
export function decodeComputerMessage(text) {
  // Korvane's messages are small; a longer one is none of them.
  if (typeof text !== "string" || text.length > limits.computerMessageBytes) return null;
  const m = parseObject(text);
  if (!m) return null;
  switch (m.type) {
    case "ack":
      if (typeof m.id !== "string" || typeof m.ok !== "boolean") return null;
      return {
        type: "ack",
        id: m.id,
        ok: m.ok,
        action: typeof m.action === "string" ? bounded(m.action, limits.ackActionChars) : "",
        error: typeof m.error === "string" ? bounded(m.error, limits.ackErrorChars) : "",
      };
    case "hello":
      if (typeof m.run !== "string" || !runPattern.test(m.run)) return null;
      // Its features: only "ask" means anything to the relay; another name or member is left alone.
      return { type: "hello", run: m.run, ask: Array.isArray(m.features) && m.features.includes("ask") };
    case "not-taken":
    case "unknown":
      return validId(m.id) ? { type: m.type, id: m.id } : null;
    case "paused":
      return typeof m.paused === "boolean" ? { type: "paused", paused: m.paused } : null;
    case "replaced":
      return { type: "replaced" };
    default:
      return null;
  }
}

// A code as its record keeps it: the code itself when short, else its length and a hash (cyrb53: 53 bits, so two
// codes of one length share a mark by accident about once in 10^16).
export function codeMark(code) {
  if (code.length <= limits.storedCodeChars) return { code, mark: null };
  let h1 = 0xdeadbeef;
  let h2 = 0x41c6ce57;
  for (let i = 0; i < code.length; i++) {
    const c = code.charCodeAt(i);
    h1 = Math.imul(h1 ^ c, 2654435761);
    h2 = Math.imul(h2 ^ c, 1597334677);
  }
  h1 = Math.imul(h1 ^ (h1 >>> 16), 2246822507) ^ Math.imul(h2 ^ (h2 >>> 13), 3266489909);
  h2 = Math.imul(h2 ^ (h2 >>> 16), 2246822507) ^ Math.imul(h1 ^ (h1 >>> 13), 3266489909);
  return { code: null, mark: `${code.length}:${(4294967296 * (2097151 & h2) + (h1 >>> 0)).toString(36)}` };
}

// The scan as Korvane receives it, or null when it would exceed Korvane's message limit.
export function encodeScan(id, code) {
  const text = JSON.stringify({ type: "scan", id, code });
  // UTF-8 takes at most three bytes per UTF-16 unit; only near the limit is it worth counting exactly.
  if (text.length * 3 <= limits.computerMessageBytes) return text;
  return new TextEncoder().encode(text).length <= limits.computerMessageBytes ? text : null;
}

// {"type":"status","computer":…} with "paused" or "replaced" when there is something to say.
export function status(computer, { paused, replaced } = {}) {
  const m = { type: "status", computer };
  if (computer && typeof paused === "boolean") m.paused = paused;
  if (!computer && replaced) m.replaced = true;
  return JSON.stringify(m);
}
export const undelivered = (id, reason) => JSON.stringify({ type: "undelivered", id, reason });
// The first thing a phone hears: the relay's clock, which the page echoes with its own.
export const clockProbe = (now) => JSON.stringify({ type: "clock", relay: now });
// What the relay knows of an id a phone asked about, short of its ack: "not-sent", "too-late", "waiting" or "unknown".
export const answer = (id, state) => JSON.stringify({ type: "answer", id, state });
// The relay's question to Korvane about an id it passed on.
export const question = (id) => JSON.stringify({ type: "ask", id });

// POST /tallyhop/api/scan's answers: for each reason a scan was not passed on, and for an ack that never came.
export const answers = {
  offline: {
    status: 404,
    body: { ok: false, reason: "offline", error: "No computer with this pairing key is connected" },
  },
  busy: {
    status: 429,
    body: { ok: false, reason: "busy", error: "Too many scans for this computer; wait a moment" },
    headers: { "Retry-After": "1" },
  },
  "too-big": {
    status: 413,
    body: { ok: false, reason: "too-big", error: "The code is too long to pass on to the computer" },
  },
  replaced: {
    status: 410,
    body: { ok: false, reason: "replaced", error: "The computer made a new pairing code; use the new key" },
  },
  conflict: {
    status: 409,
    body: { ok: false, reason: "conflict", error: "This id was already sent with another code" },
  },
  "too-late": {
    status: 422,
    body: { ok: false, reason: "too-late", error: "The scan was read too long ago to be typed now; scan it again" },
  },
  "not-sent": {
    status: 409,
    body: { ok: false, reason: "not-sent", error: "This id was reported as not sent; scan it again with a new id" },
  },
  unknown: {
    status: 504,
    body: { ok: false, reason: "unknown", error: "Whether the computer took this scan is unknown; check the computer" },
  },
};
export const noAck = { status: 504, body: { ok: false, error: "The computer did not acknowledge the scan" } };
