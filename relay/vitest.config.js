// The Worker's tests run inside workerd, against the Worker and its Durable Object as wrangler.jsonc declares them.
// Short limits (a small scan burst, a quick ack wait) let the tests reach them without waiting. The tests in
// test/short/ get a runtime of their own with presence timeouts of a second and a small cap on
// remembered ids, which would cut the other tests' idle computers off mid-test.
import { cloudflareTest } from "@cloudflare/vitest-pool-workers";
import { defineConfig } from "vitest/config";

// Nothing in a test run reaches the internet: no Request.cf look-up, no metrics.
process.env.CLOUDFLARE_CF_FETCH_ENABLED = "false";
process.env.WRANGLER_SEND_METRICS = "false";

const worker = (bindings) => cloudflareTest({ wrangler: { configPath: "./wrangler.jsonc" }, miniflare: { bindings } });

export default defineConfig({
  test: {
    projects: [
      {
        plugins: [worker({ SCAN_BURST: "10", SCAN_RATE_PER_SECOND: "0.01", ACK_WAIT_MS: "300" })],
        test: { name: "relay", include: ["test/*.test.js"] },
      },
      {
        plugins: [
          worker({
            SCAN_BURST: "1000", SCAN_RATE_PER_SECOND: "0.01", ACK_WAIT_MS: "300", SCANS_REMEMBERED: "30",
            COMPUTER_SILENT_MS: "1000", PHONE_SILENT_MS: "1000",
          }),
        ],
        test: { name: "short", include: ["test/short/*.test.js"] },
      },
    ],
  },
});
