// What the relay offers Korvane beyond the original protocol: its run name, its pause and a replaced pairing code,
// and a scan passed on again to the same run after it may have been lost on its way.
import { runDurableObjectAlarm, runInDurableObject } from "cloudflare:test";
import { describe, expect, it } from "vitest";
import { connectComputer, connectPhone, newKey, pairingOf, postScan, runNamed, upgrade } from "./helpers.js";

const ack = (id) => ({ type: "ack", id, ok: true, action: "typed", error: "" });
const run = (c) => c.repeat(22);
const sql = async (key, query, ...args) =>
  runInDurableObject(await pairingOf(key), (_, state) => state.storage.sql.exec(query, ...args).toArray());

// A computer as Korvane with the extensions is one: it names its run first. Returns once the relay has taken the
// hello, which a phone's messages could otherwise overtake.
async function korvane(key, name) {
  const computer = await connectComputer(key);
  if (!name) return computer;
  computer.send({ type: "hello", run: name });
  await expect.poll(() => runNamed(key), { timeout: 15000, interval: 10 }).toBe(name);
  return computer;
}

describe("the advertisement", () => {
  it("names the features on the computer's 101 answer, not on a phone's", async () => {
    const key = newKey();
    const computer = await upgrade("/tallyhop/api/ws", { Authorization: `Bearer ${key}` });
    expect(computer.status).toBe(101);
    expect(computer.headers.get("Korvane-Relay-Features")).toBe("run, paused, replaced, ask");
    computer.webSocket.accept();
    computer.webSocket.close();
    const phone = await upgrade("/tallyhop/api/phone", { "Sec-WebSocket-Protocol": `korvane.v1, key.${key}` });
    expect(phone.headers.get("Korvane-Relay-Features")).toBeNull();
    phone.webSocket.accept();
    phone.webSocket.close();
  });
});

describe("a retry with no ack yet", () => {
  it("is passed on again to the same run, by phone and by POST, and answered once", async () => {
    const key = newKey();
    const computer = await korvane(key, run("a"));
    const phone = await connectPhone(key);
    phone.scan("again", "4006381333931");
    expect(await computer.nextJSON()).toEqual({ type: "scan", id: "again", code: "4006381333931" });
    phone.scan("again", "4006381333931");
    expect(await computer.nextJSON()).toEqual({ type: "scan", id: "again", code: "4006381333931" });
    const post = postScan({ key, code: "4006381333931", id: "again" });
    expect(await computer.nextJSON()).toEqual({ type: "scan", id: "again", code: "4006381333931" });
    computer.ack({ id: "again" });
    expect(await phone.nextJSON()).toEqual(ack("again"));
    expect(await (await post).json()).toEqual(ack("again"));
    // Korvane answers its own repeats from memory; a second ack for the id is not passed on.
    computer.ack({ id: "again" });
    phone.scan("fence", "f");
    computer.ack(await computer.nextJSON());
    expect(await phone.nextJSON()).toEqual(ack("fence"));
  });

  const cases = [
    ["a Korvane that named no run", null, null, 0],
    ["a Korvane started since (another run)", run("a"), run("b"), 0],
    ["the same run, but after 15 s", run("a"), run("a"), 16000],
  ];
  it.each(cases)("is not passed on again to %s", async (_, first, second, age) => {
    const key = newKey();
    const computer = await korvane(key, first);
    const phone = await connectPhone(key);
    phone.scan("held", "c");
    await computer.nextJSON();
    if (age) await sql(key, "UPDATE scans SET at = at - ?", age);
    const next = await korvane(key, second);
    phone.scan("held", "c");
    phone.scan("fence", "f");
    expect(await next.nextJSON()).toEqual({ type: "scan", id: "fence", code: "f" });
  });

  it("is passed on again when the same run comes back, before any retry", async () => {
    const key = newKey();
    const first = await korvane(key, run("a"));
    const phone = await connectPhone(key);
    // One at a time: messages sent at once from inside the test runtime may reach the object in any order.
    for (const id of ["lost-1", "lost-2", "done"]) {
      phone.scan(id, id);
      expect(await first.nextJSON()).toMatchObject({ id });
    }
    first.ack({ id: "done" });
    expect(await phone.nextJSON()).toEqual(ack("done"));
    // The relay's connection to Korvane ends (a deploy, a restart); the same Korvane connects again.
    first.close();
    expect(await phone.nextJSON()).toEqual({ type: "status", computer: false });
    const back = await korvane(key, run("a"));
    expect(await back.nextJSON()).toEqual({ type: "scan", id: "lost-1", code: "lost-1" });
    expect(await back.nextJSON()).toEqual({ type: "scan", id: "lost-2", code: "lost-2" });
    back.ack({ id: "lost-1" });
    back.ack({ id: "lost-2" });
    expect(await phone.nextJSON()).toEqual({ type: "status", computer: true });
    const acks = [await phone.nextJSON(), await phone.nextJSON()];
    expect(acks.sort((a, b) => a.id.localeCompare(b.id))).toEqual([ack("lost-1"), ack("lost-2")]);
    // Another run gets none of it.
    const other = await korvane(key, run("b"));
    phone.scan("fence", "f");
    expect(await other.nextJSON()).toEqual({ type: "scan", id: "fence", code: "f" });
  });

  it("counts a scan that reached the computer before its hello as passed to that run", async () => {
    const key = newKey();
    const first = await korvane(key, null);
    const phone = await connectPhone(key);
    phone.scan("early", "c");
    expect(await first.nextJSON()).toMatchObject({ id: "early" });
    first.send({ type: "hello", run: run("e") });
    await expect.poll(async () => (await sql(key, "SELECT run FROM scans"))[0].run).toBe(run("e"));
    first.close();
    expect(await phone.nextJSON()).toEqual({ type: "status", computer: false });
    const back = await korvane(key, run("e"));
    expect(await back.nextJSON()).toEqual({ type: "scan", id: "early", code: "c" });
  });

  it("keeps the run it went to in its record, with the code", async () => {
    const key = newKey();
    const computer = await korvane(key, run("r"));
    const phone = await connectPhone(key);
    phone.scan("rec", "4006381333931");
    await computer.nextJSON();
    expect(await sql(key, "SELECT code, run, ack FROM scans")).toEqual([
      { code: "4006381333931", run: run("r"), ack: null },
    ]);
  });
});

describe("paused", () => {
  it("is told to the phones on every change and to a phone that connects", async () => {
    const key = newKey();
    const computer = await korvane(key, run("p"));
    const phone = await connectPhone(key);
    expect(phone.status).toEqual({ type: "status", computer: true });
    computer.send({ type: "paused", paused: true });
    expect(await phone.nextJSON()).toEqual({ type: "status", computer: true, paused: true });
    computer.send({ type: "paused", paused: true });
    computer.send({ type: "paused", paused: "no" });
    computer.send({ type: "paused", paused: false });
    expect(await phone.nextJSON()).toEqual({ type: "status", computer: true, paused: false });
    computer.send({ type: "paused", paused: true });
    expect(await phone.nextJSON()).toEqual({ type: "status", computer: true, paused: true });
    expect((await connectPhone(key)).status).toEqual({ type: "status", computer: true, paused: true });
    // A new connection has not said yet.
    await connectComputer(key);
    expect(await phone.nextJSON()).toEqual({ type: "status", computer: true });
  });
});

describe("replaced", () => {
  // A pairing whose computer made a new code and closed; the phone that heard it.
  async function replacedPairing(key) {
    const computer = await korvane(key, run("o"));
    const phone = await connectPhone(key);
    computer.send({ type: "replaced" });
    expect(await phone.nextJSON()).toEqual({ type: "status", computer: false, replaced: true });
    computer.close();
    return phone;
  }

  it("tells the phones to scan the new code, refuses scans, and lasts until the key connects again", async () => {
    const key = newKey();
    const phone = await replacedPairing(key);
    phone.scan("old", "c");
    // Had the close been told again, it would come before this.
    expect(await phone.nextJSON()).toEqual({ type: "undelivered", id: "old", reason: "replaced" });
    const post = await postScan({ key, code: "c" });
    expect(post.status).toBe(410);
    expect(await post.json()).toMatchObject({ ok: false, reason: "replaced" });
    // Remembered in storage: a phone that comes later, to an object woken afresh, hears it too.
    await runInDurableObject(await pairingOf(key), (instance) => {
      instance.memory.replaced = undefined;
    });
    expect((await connectPhone(key)).status).toEqual({ type: "status", computer: false, replaced: true });
    const back = await korvane(key, run("n"));
    expect(await phone.nextJSON()).toEqual({ type: "status", computer: true });
    phone.scan("new", "c");
    expect(await back.nextJSON()).toMatchObject({ id: "new" });
    expect(await sql(key, "SELECT * FROM facts")).toEqual([]);
  });

  it("is forgotten after 30 days, and with it the pairing's storage", async () => {
    const key = newKey();
    (await replacedPairing(key)).close();
    const stub = await pairingOf(key);
    // Whatever the alarm was set for before (a computer to watch while a phone was there), it runs and finds the
    // next thing due: the end of the 30 days.
    await runDurableObjectAlarm(stub);
    const alarm = await runInDurableObject(stub, (_, state) => state.storage.getAlarm());
    expect(alarm).toBeGreaterThan(Date.now() + 29 * 24 * 3600 * 1000);
    await runInDurableObject(stub, (instance, state) => {
      state.storage.sql.exec("UPDATE facts SET value = value - ?", 31 * 24 * 3600 * 1000);
      instance.memory.replaced = undefined;
    });
    expect(await runDurableObjectAlarm(stub)).toBe(true);
    expect((await connectPhone(key)).status).toEqual({ type: "status", computer: false });
    expect(await runInDurableObject(stub, (_, state) =>
      state.storage.sql.exec("SELECT name FROM sqlite_master WHERE name IN ('scans', 'facts')").toArray())).toEqual([]);
  });
});
