// The per-address limits (wrangler.jsonc's "ratelimits") on workerd alone, as the binding Cloudflare gives the Worker:
// limit({ key }) → { success }. A fixed window per key, counted in this process: one workerd is one place, so the
// counts are exact here where Cloudflare's are per location. Keys are forgotten when their window ends, so the map
// holds only the addresses seen within the last period.
export default function makeLimiter(env) {
  const limit = Number(env.limit);
  const periodMs = Number(env.period) * 1000;
  let windowStart = 0;
  let counts = new Map();
  return {
    async limit({ key } = {}) {
      if (typeof key !== "string") throw new TypeError("limit() needs a key");
      const now = Date.now();
      if (now - windowStart >= periodMs) {
        windowStart = now;
        counts = new Map();
      }
      const n = (counts.get(key) ?? 0) + 1;
      counts.set(key, n);
      return { success: n <= limit };
    },
  };
}
