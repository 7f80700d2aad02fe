// What the relay sends the phone, as values. One function per direction: outside input becomes a value or null,
// never an exception.

// The relay's text -> { type: "status", computer, paused, replaced } | { type: "ack", id, ok, action, error } |
// { type: "undelivered", id, reason } | null. "paused" and "replaced" are optional: an older relay never sends them.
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
    default:
      return null;
  }
}

// A scan as the relay takes it.
export const scanMessage = (s) => JSON.stringify({ type: "scan", id: s.id, code: s.code });
