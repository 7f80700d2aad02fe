// The front of the relay on workerd alone: what Cloudflare does before the Worker runs, and nothing more. It wraps the
// Worker's own module (relay.js, bundled from wrangler.jsonc's "main") in the same isolate, so a request costs no hop:
//   - The static pages first, the API (wrangler.jsonc's run_worker_first) to the Worker, and to the Worker too where
//     no page answers, whose env.ASSETS (the Assets entrypoint below) serves the same pages.
//   - The client's address: Cloudflare sets CF-Connecting-IP itself and a client's own is never believed. Here a
//     client's is dropped and, when the relay is told it sits behind a proxy, set from the header that proxy writes.
//     workerd doesn't tell a Worker who connected, so the header is trusted only on a listener that only the proxy
//     reaches (start.mjs allows it on loopback only).
//   - Refusals counted per reason and logged once a minute (see log.js), so that no client can fill the disk.
import { WorkerEntrypoint } from "cloudflare:workers";
import worker from "./relay.js";
import { makeSite } from "./assets.js";
import { settings, site } from "./site.js";
import { countRefusal, flushRefusals, logEvent } from "./log.js";

// The Worker's Durable Object classes and any other entrypoint it has.
export * from "./relay.js";

const pages = makeSite(site);
const api = "/tallyhop/api/";
const routes = new Set(["ws", "phone", "scan", "health"]);

// The client's address in the proxy's header, or null. In X-Forwarded-For the proxy appends the address it saw, so
// only the last entry is its own; the ones before it are whatever the client sent.
export function proxiedAddress(value, header) {
  if (!value) return null;
  const entries = value.split(",").map((s) => s.trim()).filter(Boolean);
  const candidate = header.toLowerCase() === "x-forwarded-for" ? entries.at(-1) : entries.length === 1 ? entries[0] : null;
  if (!candidate) return null;
  const ip = candidate.replace(/^\[(.*)\]$/, "$1");
  if (/^\d{1,3}(\.\d{1,3}){3}$/.test(ip)) return ip;
  if (/^[0-9a-fA-F:.]+$/.test(ip) && ip.includes(":")) return ip;
  return null;
}

// Cloudflare's edge compresses text, scripts and the .wasm for a client that accepts it; workerd does so itself for a
// response that names the encoding, so the phone's first open loads the reader's .wasm in half the bytes here too.
const compressible = /^(text\/|application\/(wasm|json|manifest\+json)|image\/svg\+xml)/;
function compressed(request, response) {
  const type = response.headers.get("Content-Type") ?? "";
  if (!response.body || response.status === 101 || !compressible.test(type)) return response;
  if (!/\bgzip\b/.test(request.headers.get("Accept-Encoding") ?? "")) return response;
  const out = new Response(response.body, response);
  out.headers.set("Content-Encoding", "gzip");
  return out;
}

let started = false;

export default {
  async fetch(request, env, ctx) {
    if (!started) {
      started = true;
      logEvent("relay serving", { version: settings.version });
    }
    const url = new URL(request.url);
    if (!url.pathname.startsWith(api)) {
      const page = pages.serve(request);
      if (page) return compressed(request, page);
    }
    const headers = new Headers(request.headers);
    headers.delete("CF-Connecting-IP");
    if (settings.proxyHeader) {
      const address = proxiedAddress(request.headers.get(settings.proxyHeader), settings.proxyHeader);
      if (address) headers.set("CF-Connecting-IP", address);
    }
    const response = compressed(request, await worker.fetch(new Request(request, { headers }), env, ctx));
    if (response.status >= 400 && url.pathname.startsWith(api)) {
      const route = url.pathname.slice(api.length);
      countRefusal(`${response.status} ${routes.has(route) ? route : "other"}`);
    } else flushRefusals();
    return response;
  },
};

export class Assets extends WorkerEntrypoint {
  fetch(request) {
    return pages.fetch(request);
  }
}
