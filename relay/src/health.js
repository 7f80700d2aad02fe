// GET /tallyhop/api/health, for a load balancer or a monitor: whether the relay answers, and which version of the
// page it serves. Cheap enough to ask every few seconds (no object is touched), and it tells nothing of the pairings.
import "../public/tallyhop/scan/vendor/version.js";

const version = globalThis.korvanePage?.version ?? "unknown";

export function health(request) {
  if (request.method !== "GET" && request.method !== "HEAD")
    return new Response("Use GET\n", { status: 405, headers: { Allow: "GET, HEAD", "Content-Type": "text/plain; charset=utf-8" } });
  return new Response(request.method === "HEAD" ? null : JSON.stringify({ ok: true, version }), {
    headers: { "Content-Type": "application/json", "Cache-Control": "no-store" },
  });
}
