// What one pairing may make the relay remember. The test shrinks the object's cap on remembered ids to 30 and lifts
// its rate limit, as a deployment's variables would.
import { env, runInDurableObject } from "cloudflare:test";
import { describe, expect, it } from "vitest";
import { Pairing } from "../src/pairing.js";
import { connectComputer, connectPhone, newKey, pairingOf, postScan } from "./helpers.js";

const cap = 30;

// `count` scans sent at once and acked at once, each ack with a 500-character error.
async function fill(computer, phone, count, prefix) {
  for (let i = 0; i < count; i++) phone.scan(`${prefix}-${i}`, "c");
  const scans = [];
  for (let i = 0; i < count; i++) scans.push(await computer.nextJSON());
  for (const scan of scans) computer.ack(scan, true, "typed", "x".repeat(500));
  for (let i = 0; i < count; i++) expect(await phone.nextJSON()).toMatchObject({ type: "ack" });
}

async function tuned(key) {
  await runInDurableObject(await pairingOf(key), (instance) => {
    instance.settings.scansRemembered = cap;
    instance.bucket.burst = instance.bucket.tokens = 1000;
  });
}

// Counts the rows the object's SQL reads and the keys its storage lists or gets while `run` runs.
async function counting(state, run) {
  const reads = { rows: 0 };
  const storage = state;
  const sql = storage.sql;
  const patched = [
    [sql, "exec", (exec) => (...args) => {
      const rows = exec.apply(sql, args).toArray();
      reads.rows += rows.length;
      return { toArray: () => rows, one: () => rows[0] };
    }],
    ...["list", "get"].map((name) => [storage, name, (fn) => async (...args) => {
      const found = await fn.apply(storage, args);
      reads.rows += found instanceof Map ? found.size : 1;
      return found;
    }]),
  ];
  const originals = patched.map(([target, name, wrap]) => {
    const original = target[name];
    target[name] = wrap(original);
    return original;
  });
  try {
    await run();
  } finally {
    patched.forEach(([target, name], i) => delete target[name] && void originals[i]);
  }
  return reads.rows;
}

describe("remembered ids", () => {
  it(`are at most ${cap} per pairing: past that a new scan is busy, a known one still answered`, async () => {
    const key = newKey();
    const computer = await connectComputer(key);
    const phone = await connectPhone(key);
    await tuned(key);
    await fill(computer, phone, cap, "cap");
    phone.scan("one-more", "c");
    expect(await phone.nextJSON()).toEqual({ type: "undelivered", id: "one-more", reason: "busy" });
    expect((await postScan({ key, code: "c" })).status).toBe(429);
    phone.scan("cap-0", "c");
    expect(await phone.nextJSON()).toMatchObject({ type: "ack", id: "cap-0" });
    // Forgetting the two oldest makes room again. They are the first two the relay took, not necessarily cap-0 and
    // cap-1: a burst of messages on one socket may reach the object in another order in the test runtime.
    await runInDurableObject(await pairingOf(key), (_, state) => {
      state.storage.sql.exec("UPDATE scans SET at = at - ? WHERE rowid IN (SELECT rowid FROM scans ORDER BY at LIMIT 2)",
        11 * 60 * 1000);
    });
    phone.scan("room", "c");
    expect(await computer.nextJSON()).toMatchObject({ id: "room" });
  });

  it("are not all read when the object wakes: a wake-up with a retry, an ack and a new scan reads a few rows", async () => {
    const key = newKey();
    const computer = await connectComputer(key);
    const phone = await connectPhone(key);
    await tuned(key);
    await fill(computer, phone, cap - 2, "w");
    phone.scan("open", "c");
    await computer.nextJSON();
    const reads = await runInDurableObject(await pairingOf(key), (_, state) => counting(state.storage, async () => {
      const fresh = new Pairing(state, env);
      await fresh.ready;
      const [korvane] = state.getWebSockets("computer");
      const [scanner] = state.getWebSockets("phone");
      await fresh.webSocketMessage(scanner, JSON.stringify({ type: "scan", id: "w-3", code: "c" }));
      await fresh.webSocketMessage(korvane, JSON.stringify({ type: "ack", id: "open", ok: true, action: "typed", error: "" }));
      await fresh.webSocketMessage(scanner, JSON.stringify({ type: "scan", id: "new", code: "c" }));
    }));
    expect(await phone.nextJSON()).toMatchObject({ type: "ack", id: "w-3" });
    expect(await phone.nextJSON()).toMatchObject({ type: "ack", id: "open" });
    expect(await computer.nextJSON()).toMatchObject({ id: "new" });
    expect(reads).toBeLessThan(10);
  });
});
