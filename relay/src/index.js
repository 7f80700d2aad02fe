// The relay's front door. It checks everything it can before an object is touched (the path, the method, the upgrade,
// the key's form), so refused requests cost no object time, then hands the request to the pairing's object. Every
// path outside /tallyhop/api/ is a static asset (the scanner page, the help page).
import { bearerKey, limits, objectName, phoneOffer, validKey } from "./protocol.js";
import { health } from "./health.js";

export { Pairing } from "./pairing.js";

const api = "/tallyhop/api/";

function text(status, message, headers = {}) {
  return new Response(message + "\n", {
    status,
    headers: { "Content-Type": "text/plain; charset=utf-8", "Cache-Control": "no-store", ...headers },
  });
}

function json(status, value, headers = {}) {
  return new Response(JSON.stringify(value), {
    status,
    headers: { "Content-Type": "application/json", "Cache-Control": "no-store", ...headers },
  });
}

const notAccepted = () => text(401, "The relay didn't accept this pairing key");
const tooManyOpenings = () =>
  text(429, "Too many connections from this address; try again in a minute", { "Retry-After": "60" });

// The client's address as Cloudflare gives it, or null where nothing does (the tests' own requests). An IPv6 address
// counts by its /64: one household or phone holds a whole one.
export function clientAddress(request) {
  const ip = request.headers.get("CF-Connecting-IP");
  if (!ip) return null;
  if (!ip.includes(":")) return ip;
  const [head, tail = ""] = ip.toLowerCase().split("::");
  const left = head ? head.split(":") : [];
  const right = ip.includes("::") && tail ? tail.split(":") : [];
  const groups = [...left, ...Array(Math.max(0, 8 - left.length - right.length)).fill("0"), ...right];
  return groups.slice(0, 4).map((g) => g.replace(/^0+(?=.)/, "")).join(":") + "::/64";
}

// Whether the client's address may reach a pairing once more. Keys cost nothing to make up, so one address could
// otherwise make objects without end. A limiter that fails lets the request through: scanning matters more.
async function allowed(limiter, request, env) {
  const address = clientAddress(request);
  if (!limiter || !address || env.CLIENT_LIMITS === "off") return true;
  try {
    return (await limiter.limit({ key: address })).success;
  } catch (err) {
    console.error(`relay: rate limiter unavailable: ${err.message}`);
    return true;
  }
}

function upgradeRefusal(request) {
  if (request.method !== "GET") return text(405, "Use GET with a WebSocket upgrade", { Allow: "GET" });
  if ((request.headers.get("Upgrade") || "").toLowerCase() !== "websocket")
    return text(426, "This address takes WebSocket connections only", { Upgrade: "websocket" });
  return null;
}

async function pairing(env, key) {
  return env.PAIRING.get(env.PAIRING.idFromName(await objectName(key)));
}

// The platform refuses a call to an object now and then (overloaded, being moved, a deployment): the client hears
// that it may try again, and the log gets the reason, never the key.
function unavailable(err, asJson = false) {
  console.error(`relay: pairing object unavailable: ${err.message}`);
  const message = "The relay is busy; try again in a moment";
  const headers = { "Retry-After": "1" };
  return asJson ? json(503, { ok: false, error: message }, headers) : text(503, message, headers);
}

// The object gets a request of its own making, without the key's header or subprotocol.
async function forward(stub, role) {
  try {
    return await stub.fetch(`https://pairing/${role}`, { headers: { Upgrade: "websocket" } });
  } catch (err) {
    return unavailable(err);
  }
}

async function computer(request, env) {
  const refusal = upgradeRefusal(request);
  if (refusal) return refusal;
  const key = bearerKey(request.headers.get("Authorization"));
  if (!key) return notAccepted();
  if (!(await allowed(env.SOCKET_OPENINGS, request, env))) return tooManyOpenings();
  return forward(await pairing(env, key), "computer");
}

async function phone(request, env) {
  const refusal = upgradeRefusal(request);
  if (refusal) return refusal;
  const offer = phoneOffer(request.headers.get("Sec-WebSocket-Protocol"));
  if (!offer.key) return notAccepted();
  if (!offer.protocol) return text(400, 'Offer the subprotocol "korvane.v1" beside the key');
  if (!(await allowed(env.SOCKET_OPENINGS, request, env))) return tooManyOpenings();
  return forward(await pairing(env, offer.key), "phone");
}

// The body as text, or null past the limit. It is read as it comes and dropped at the limit: a body read whole
// first would let a few large requests fill the Worker's memory, and everyone's requests with it.
async function readBody(request) {
  const declared = Number(request.headers.get("Content-Length"));
  if (declared > limits.postBodyBytes) return null;
  if (!request.body) return "";
  const reader = request.body.getReader();
  const chunks = [];
  let size = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    size += value.byteLength;
    if (size > limits.postBodyBytes) {
      reader.cancel().catch(() => {});
      return null;
    }
    chunks.push(value);
  }
  const body = new Uint8Array(size);
  let at = 0;
  for (const chunk of chunks) {
    body.set(chunk, at);
    at += chunk.byteLength;
  }
  return new TextDecoder().decode(body);
}

// POST /tallyhop/api/scan {"key","code"[,"id"][,"read"]}: the acknowledgement as JSON once the computer has answered.
// "read" (ms since the epoch on the sender's clock) bounds how late the scan may still be passed on; without it the
// scan is passed on as before.
async function scan(request, env) {
  if (request.method !== "POST") return text(405, "Use POST", { Allow: "POST" });
  const body = await readBody(request);
  if (body === null) return json(413, { ok: false, error: "The request body is too large" });
  let m;
  try {
    m = JSON.parse(body);
  } catch {
    m = null;
  }
  const id = m?.id ?? crypto.randomUUID();
  if (!m || typeof m !== "object" || typeof m.code !== "string" || typeof id !== "string" || id === "" ||
      id.length > limits.idChars)
    return json(400, { ok: false, error: 'The body must be a JSON object with the texts "key" and "code" (and "id")' });
  if (!validKey(m.key)) return json(401, { ok: false, error: "The relay didn't accept this pairing key" });
  if (!(await allowed(env.POST_SCANS, request, env)))
    return json(429, { ok: false, reason: "busy", error: "Too many requests from this address; wait a minute" },
      { "Retry-After": "60" });
  let outcome;
  try {
    const read = typeof m.read === "number" && Number.isFinite(m.read) && m.read > 0 ? m.read : null;
    outcome = await (await pairing(env, m.key)).scan(id, m.code, read);
  } catch (err) {
    return unavailable(err, true);
  }
  return json(outcome.status, outcome.body, outcome.headers);
}

const routes = {
  ws: computer,
  phone,
  scan,
  health,
};

export default {
  async fetch(request, env) {
    const path = new URL(request.url).pathname;
    if (path.startsWith(api)) {
      const name = path.slice(api.length);
      return Object.hasOwn(routes, name) ? routes[name](request, env) : text(404, "No such API");
    }
    return env.ASSETS.fetch(request);
  },
};
