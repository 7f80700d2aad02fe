// The Worker's tests run inside workerd, against the Worker and its Durable Object as wrangler.jsonc declares them.
// Short limits (a small scan burst, a quick ack wait) let the tests reach them without waiting. The test in
// test/short/ gets a runtime of its own where a second's silence makes a computer gone, which would cut the other
// tests' computers (which don't ping) off mid-test.
import { cloudflareTest } from "@cloudflare/vitest-pool-workers";
import { defineConfig } from "vitest/config";

// Nothing in a test run reaches the internet: no Request.cf look-up, no metrics.
process.env.CLOUDFLARE_CF_FETCH_ENABLED = "false";
process.env.WRANGLER_SEND_METRICS = "false";

// Five openings and five POSTs a minute per client address, so that a test reaches them at once.
const ratelimits = {
  SOCKET_OPENINGS: { simple: { limit: 5, period: 60 } },
  POST_SCANS: { simple: { limit: 5, period: 60 } },
};
const worker = (bindings) =>
  cloudflareTest({ wrangler: { configPath: "./wrangler.jsonc" }, miniflare: { bindings, ratelimits } });

export default defineConfig({
  test: {
    projects: [
      {
        plugins: [worker({ SCAN_BURST: "10", SCAN_RATE_PER_SECOND: "0.01", ACK_WAIT_MS: "300" })],
        // A loaded two-core machine runs a pairing's round trips many times slower than an idle one: a test that
        // waits for the object to have done something waits up to 10 s for it, not the default second.
        test: { name: "relay", include: ["test/*.test.js"], testTimeout: 60000, expect: { poll: { timeout: 10000 } } },
      },
      {
        plugins: [
          worker({
            SCAN_BURST: "10", SCAN_RATE_PER_SECOND: "0.01", ACK_WAIT_MS: "300",
            COMPUTER_SILENT_MS: "1000", PHONE_SILENT_MS: "1000",
          }),
        ],
        test: { name: "short", include: ["test/short/*.test.js"], testTimeout: 60000, expect: { poll: { timeout: 10000 } } },
      },
    ],
  },
});
