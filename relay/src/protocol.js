// The relay's messages and limits, shared by the router, the pairing object and the tests. Every decoder takes outside
// input and answers a value or null; none throws.

import { validKey } from "../public/tallyhop/scan/pairing-key.js";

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
};

// Defaults for what a deployment (and the benchmark) may tune through the Worker's variables.
export const defaults = {
  // A person scanning never comes near this; a runaway loop meets it within seconds.
  scanRatePerSecond: 20,
  scanBurst: 100,
  // How long POST /tallyhop/api/scan waits for the computer's acknowledgement.
  ackWaitMs: 10000,
};

export const phoneProtocol = "korvane.v1";

// Close codes the relay uses (the 4000s are the application's own range).
export const closeCodes = {
  replaced: 4000,
  tooManyPhones: 4029,
};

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

// Phone → relay: {"type":"scan","id":"…","code":"…"} → { id, code }, or null for anything else.
export function decodePhoneScan(text) {
  const m = parseObject(text);
  if (!m || m.type !== "scan" || !validId(m.id) || typeof m.code !== "string") return null;
  return { id: m.id, code: m.code };
}

// Computer → relay: Korvane's acknowledgement → the ack as the phone receives it, or null. Only the five members of
// the protocol travel on, so a phone never sees more than Korvane meant to say.
export function decodeAck(text) {
  // Korvane's acks are small; a longer message is not one, and would only swell what the relay remembers.
  if (typeof text !== "string" || text.length > limits.computerMessageBytes) return null;
  const m = parseObject(text);
  if (!m || m.type !== "ack" || typeof m.id !== "string" || typeof m.ok !== "boolean") return null;
  return {
    type: "ack",
    id: m.id,
    ok: m.ok,
    action: typeof m.action === "string" ? m.action : "",
    error: typeof m.error === "string" ? m.error : "",
  };
}

// The scan as Korvane receives it, or null when it would exceed Korvane's message limit.
export function encodeScan(id, code) {
  const text = JSON.stringify({ type: "scan", id, code });
  // UTF-8 takes at most three bytes per UTF-16 unit; only near the limit is it worth counting exactly.
  if (text.length * 3 <= limits.computerMessageBytes) return text;
  return new TextEncoder().encode(text).length <= limits.computerMessageBytes ? text : null;
}

export const status = (computer) => JSON.stringify({ type: "status", computer });
export const undelivered = (id, reason) => JSON.stringify({ type: "undelivered", id, reason });
