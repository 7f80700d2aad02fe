// The relay's front door. It checks everything it can before an object is touched (the path, the method, the upgrade,
// the key's form), so refused requests cost no object time, then hands the request to the pairing's object. Every
// path outside /tallyhop/api/ is a static asset (the scanner page, the help page).
import { bearerKey, limits, objectName, phoneOffer, validKey } from "./protocol.js";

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

function upgradeRefusal(request) {
  if (request.method !== "GET") return text(405, "Use GET with a WebSocket upgrade", { Allow: "GET" });
  if ((request.headers.get("Upgrade") || "").toLowerCase() !== "websocket")
    return text(426, "This address takes WebSocket connections only", { Upgrade: "websocket" });
  return null;
}

async function pairing(env, key) {
  return env.PAIRING.get(env.PAIRING.idFromName(await objectName(key)));
}

// The object gets a request of its own making, without the key's header or subprotocol.
function forward(stub, role) {
  return stub.fetch(`https://pairing/${role}`, { headers: { Upgrade: "websocket" } });
}

async function computer(request, env) {
  const refusal = upgradeRefusal(request);
  if (refusal) return refusal;
  const key = bearerKey(request.headers.get("Authorization"));
  if (!key) return notAccepted();
  return forward(await pairing(env, key), "computer");
}

async function phone(request, env) {
  const refusal = upgradeRefusal(request);
  if (refusal) return refusal;
  const offer = phoneOffer(request.headers.get("Sec-WebSocket-Protocol"));
  if (!offer.key) return notAccepted();
  if (!offer.protocol) return text(400, 'Offer the subprotocol "korvane.v1" beside the key');
  return forward(await pairing(env, offer.key), "phone");
}

async function readBody(request) {
  const declared = Number(request.headers.get("Content-Length"));
  if (declared > limits.postBodyBytes) return null;
  const body = await request.arrayBuffer();
  if (body.byteLength > limits.postBodyBytes) return null;
  return new TextDecoder().decode(body);
}

// POST /tallyhop/api/scan {"key","code"[,"id"]}: the acknowledgement as JSON once the computer has answered.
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
  const { status, body: answer, headers } = await (await pairing(env, m.key)).scan(id, m.code);
  return json(status, answer, headers);
}

const routes = {
  ws: computer,
  phone,
  scan,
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
