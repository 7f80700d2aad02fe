// The Worker's tests run inside workerd, against the Worker and its Durable Object as wrangler.jsonc declares them.
// Short limits (a small scan burst, a quick ack wait) let the tests reach them without waiting.
import { cloudflareTest } from "@cloudflare/vitest-pool-workers";
import { defineConfig } from "vitest/config";

// Nothing in a test run reaches the internet: no Request.cf look-up, no metrics.
process.env.CLOUDFLARE_CF_FETCH_ENABLED = "false";
process.env.WRANGLER_SEND_METRICS = "false";

export default defineConfig({
  plugins: [
    cloudflareTest({
      wrangler: { configPath: "./wrangler.jsonc" },
      miniflare: {
        bindings: { SCAN_BURST: "10", SCAN_RATE_PER_SECOND: "0.01", ACK_WAIT_MS: "300" },
      },
    }),
  ],
  test: {
    include: ["test/**/*.test.js"],
  },
});
