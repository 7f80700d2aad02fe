// The pairing's rate limit on its own, on a clock the test moves: the Worker's tests reach its burst, but a second
// there refills almost nothing.
import { describe, expect, it } from "vitest";
import { TokenBucket } from "../src/token-bucket.js";

// A bucket of `rate` a second and `burst` at once, and a way to move its clock on.
function bucket(rate, burst) {
  const clock = { ms: 1_000_000 };
  const b = new TokenBucket(rate, burst, () => clock.ms);
  return { take: () => b.take(), wait: (ms) => (clock.ms += ms) };
}

function takes(b, n) {
  let taken = 0;
  for (let i = 0; i < n; i++) if (b.take()) taken++;
  return taken;
}

describe("the scan rate limit", () => {
  it("gives the burst at once, then refills at its rate a second and never past the burst", () => {
    const b = bucket(20, 100);
    expect(takes(b, 150)).toBe(100);
    b.wait(500);
    expect(takes(b, 50)).toBe(10);
    // An hour's rest fills it to the burst, not to 72,000.
    b.wait(3600 * 1000);
    expect(takes(b, 200)).toBe(100);
  });

  it("counts parts of a token, so a slow rate still refills", () => {
    const b = bucket(0.5, 1);
    expect(takes(b, 2)).toBe(1);
    b.wait(1000);
    expect(b.take()).toBe(false);
    b.wait(1000);
    expect(b.take()).toBe(true);
  });
});
