// What the relay sends the phone, as values. One function per direction: outside input becomes a value or null,
// never an exception.

// The relay's text -> { type: "status", computer, paused, replaced } | { type: "ack", id, ok, action, error } |
// { type: "undelivered", id, reason } | { type: "clock", relay } | { type: "answer", id, state } | null. "paused" and
// "replaced" are optional, and an older relay never sends "clock" (nor answers a question).
export function parseRelayMessage(data) {
  if (typeof data !== "string") return null;
  let m;
  try {
    m = JSON.parse(data);
  } catch {
    return null;
  }
  if (!m || typeof m !== "object") return null;
  switch (m.type) {
    case "status":
      if (typeof m.computer !== "boolean") return null;
      return { type: "status", computer: m.computer, paused: m.computer && m.paused === true,
        replaced: !m.computer && m.replaced === true };
    case "ack":
      if (typeof m.id !== "string") return null;
      return { type: "ack", id: m.id, ok: m.ok === true, action: typeof m.action === "string" ? m.action : "",
        error: typeof m.error === "string" ? m.error : "" };
    case "undelivered":
      if (typeof m.id !== "string") return null;
      return { type: "undelivered", id: m.id, reason: typeof m.reason === "string" ? m.reason : "" };
    case "clock":
      if (typeof m.relay !== "number" || !Number.isFinite(m.relay)) return null;
      return { type: "clock", relay: m.relay };
    case "answer":
      if (typeof m.id !== "string" || typeof m.state !== "string") return null;
      return { type: "answer", id: m.id, state: m.state };
    default:
      return null;
  }
}

// A scan as the relay takes it. `read`: when it was read on this phone's clock, for a relay that compares the clocks
// (one that never did ignores it, but it is only sent to one that does).
export const scanMessage = (s, read = false) =>
  JSON.stringify(read ? { type: "scan", id: s.id, code: s.code, read: s.at } : { type: "scan", id: s.id, code: s.code });

// The answer to the relay's clock probe, sent at once: its time back, and this phone's now.
export const clockReply = (m, now) => JSON.stringify({ type: "clock", relay: m.relay, phone: now });

// Questions about what became of `scans` (never a scan passed on): at most ASK_MAX to a message.
export const ASK_MAX = 100;
export function askMessages(scans) {
  const out = [];
  for (let i = 0; i < scans.length; i += ASK_MAX) {
    out.push(JSON.stringify({ type: "ask", scans: scans.slice(i, i + ASK_MAX).map((s) => ({ id: s.id, read: s.at })) }));
  }
  return out;
}
