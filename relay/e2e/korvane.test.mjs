// The real korvane (dry run) against the Worker relay on workerd, and a phone speaking the scanner page's protocol.
import assert from "node:assert/strict";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { connectPhone, repo, startKorvane, startWorkerRelay, until } from "./local.mjs";

const build = path.resolve(process.env.KORVANE_BUILD || path.join(repo, "build/release"));
const limit = { timeout: 120000 };

describe("korvane against the Worker relay", limit, () => {
  let relay;
  let korvane;

  before(async () => {
    relay = await startWorkerRelay();
    korvane = await startKorvane(build, relay.origin);
  });

  after(() => {
    korvane?.stop();
    relay?.stop();
  });

  it("types every scan of a phone once and acknowledges it with \"typed\"", limit, async () => {
    const phone = await connectPhone(relay.origin, korvane.key);
    await until(() => phone.messages.some((m) => m.type === "status"));
    assert.deepEqual(phone.messages[0], { type: "status", computer: true, paused: false });
    const codes = Array.from({ length: 40 }, (_, i) => `40063813339${String(i).padStart(2, "0")}`);
    // Half one at a time, half at once: both roads through Korvane's queue.
    for (const [i, code] of codes.slice(0, 20).entries()) {
      phone.scan(`e2e-${i}`, code);
      await until(() => phone.acks.has(`e2e-${i}`));
    }
    codes.slice(20).forEach((code, i) => phone.scan(`e2e-${i + 20}`, code));
    await until(() => phone.acks.size === codes.length);
    // The same ids again, as a phone retrying after a dropped connection: answered, not typed again.
    const again = await connectPhone(relay.origin, korvane.key);
    codes.forEach((code, i) => again.scan(`e2e-${i}`, code));
    await until(() => again.acks.size === codes.length);

    for (const [i] of codes.entries()) {
      assert.deepEqual(phone.acks.get(`e2e-${i}`), [{ type: "ack", id: `e2e-${i}`, ok: true, action: "typed", error: "" }]);
      assert.equal(again.acks.get(`e2e-${i}`).length, 1);
    }
    await until(() => (korvane.output().match(/DRY RUN typed/g) ?? []).length >= codes.length);
    const typed = korvane.output().match(/DRY RUN typed "(\d+)"/g).map((line) => line.match(/"(\d+)"/)[1]);
    assert.deepEqual(typed, codes);
    phone.close();
    again.close();
  });

  it("judges a phone's read times on the relay's clock and answers its questions", limit, async () => {
    const phone = await connectPhone(relay.origin, korvane.key);
    await until(() => phone.clocks.length > 0 && phone.messages.some((m) => m.type === "status"));
    // A phone whose clock is seven minutes behind, as the new page answers the probe.
    const offset = -7 * 60 * 1000;
    const now = () => Date.now() + offset;
    phone.send({ type: "clock", relay: phone.clocks[0].relay, phone: now() });
    phone.send({ type: "scan", id: "read-now", code: "4006381333999", read: now() });
    phone.send({ type: "scan", id: "read-late", code: "4006381333998", read: now() - 20000 });
    await until(() => phone.acks.has("read-now") && phone.messages.some((m) => m.type === "undelivered"));
    assert.deepEqual(phone.messages.filter((m) => m.type === "undelivered"),
      [{ type: "undelivered", id: "read-late", reason: "too-late" }]);
    phone.send({ type: "ask", scans: [{ id: "read-now", read: now() }, { id: "never", read: now() - 30000 }] });
    const answer = await phone.next("answer");
    assert.deepEqual(answer, { type: "answer", id: "never", state: "not-sent" });
    assert.equal(phone.acks.get("read-now").length, 2);
    phone.send({ type: "scan", id: "never", code: "4006381333997", read: now() });
    assert.deepEqual(await phone.next("answer"), { type: "answer", id: "never", state: "not-sent" });
    await until(() => korvane.output().includes('DRY RUN typed "4006381333999"'));
    assert.doesNotMatch(korvane.output(), /4006381333998|4006381333997/);
    phone.close();
  });

  it("tells the phone when Korvane is paused and resumed, before any scan", limit, async () => {
    const phone = await connectPhone(relay.origin, korvane.key);
    await until(() => phone.messages.some((m) => m.type === "status"));
    await korvane.control("POST", "/api/settings", { paused: true });
    assert.deepEqual(await phone.next("status"), { type: "status", computer: true, paused: true });
    const late = await connectPhone(relay.origin, korvane.key);
    await until(() => late.messages.some((m) => m.type === "status"));
    assert.deepEqual(late.messages[0], { type: "status", computer: true, paused: true });
    await korvane.control("POST", "/api/settings", { paused: false });
    assert.deepEqual(await phone.next("status"), { type: "status", computer: true, paused: false });
    phone.close();
    late.close();
  });

  it("tells phones with the old key that a new pairing code replaced it", limit, async () => {
    const old = korvane.currentKey();
    const phone = await connectPhone(relay.origin, old);
    await until(() => phone.messages.some((m) => m.type === "status"));
    await korvane.control("POST", "/api/pair");
    assert.deepEqual(await phone.next("status"), { type: "status", computer: false, replaced: true });
    phone.scan("after-new-code", "4006381333931");
    assert.deepEqual(await phone.next("undelivered"), { type: "undelivered", id: "after-new-code", reason: "replaced" });
    // The new key's phone finds the computer there.
    const fresh = korvane.currentKey();
    assert.notEqual(fresh, old);
    const next = await connectPhone(relay.origin, fresh);
    await until(() => next.messages.some((m) => m.type === "status" && m.computer), 20000);
    phone.close();
    next.close();
  });

  it('tells the phone when the computer goes, and answers its scans "offline" then', limit, async () => {
    const phone = await connectPhone(relay.origin, korvane.currentKey());
    await until(() => phone.messages.length > 0);
    assert.deepEqual(phone.messages[0], { type: "status", computer: true, paused: false });
    korvane.stop();
    assert.deepEqual(await phone.next("status"), { type: "status", computer: false });
    phone.scan("gone", "4006381333931");
    assert.deepEqual(await phone.next("undelivered"), { type: "undelivered", id: "gone", reason: "offline" });
    phone.close();
  });
});
