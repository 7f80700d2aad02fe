// Every scan ends known: the phone's clock, the bound of 15 s from reading, and the questions a phone asks about its
// ids (and the relay asks Korvane), with what each kind of id answers.
import { env, runInDurableObject } from "cloudflare:test";
import { describe, expect, it } from "vitest";
import { Pairing } from "../src/pairing.js";
import { connectComputer, connectPhone, newKey, pairingOf, postScan, runNamed } from "./helpers.js";

const ack = (id, ok = true, action = "typed", error = "") => ({ type: "ack", id, ok, action, error });
const answer = (id, state) => ({ type: "answer", id, state });
const run = (c) => c.repeat(22);
const minute = 60 * 1000;
const sql = async (key, query, ...args) =>
  runInDurableObject(await pairingOf(key), (instance, state) => {
    instance.memory.flush();
    return state.storage.sql.exec(query, ...args).toArray();
  });

// Korvane: names its run, and the extension unless `ask` is false; `name` null sends no hello (an older Korvane).
// Returns once the relay has taken the hello, which a phone's messages could otherwise overtake.
async function korvane(key, name = run("k"), ask = true) {
  const computer = await connectComputer(key);
  if (!name) return computer;
  computer.send(ask ? { type: "hello", run: name, features: ["ask"] } : { type: "hello", run: name });
  await expect.poll(() => runNamed(key), { timeout: 15000, interval: 10 }).toBe(name);
  return computer;
}

// A phone as the new page is one: it answers the clock probe, as a phone whose clock is `offsetMs` ahead. Returns
// once the relay has taken the answer: what a test does next through the object itself or another socket could
// otherwise overtake it (only this phone's own later messages are sure to come after it).
async function phoneWithClock(key, offsetMs = 0) {
  const phone = await connectPhone(key);
  phone.answerClock(offsetMs);
  phone.offset = offsetMs;
  phone.now = () => Date.now() + offsetMs;
  const clocked = async () => runInDurableObject(await pairingOf(key), (_, state) =>
    state.getWebSockets("phone").map((ws) => ws.deserializeAttachment() ?? {})
      .some((att) => att.probedAt === phone.clock.relay && att.offset !== undefined));
  await expect.poll(clocked, { timeout: 15000, interval: 10 }).toBe(true);
  return phone;
}

// Sends a scan the phone says it read `agoMs` ago on its own clock.
function scanRead(phone, id, agoMs = 0, code = "c") {
  phone.scan(id, code, phone.now() - agoMs);
}

// The computer's next message is the scan `id`: whatever the test sent before it never reached the computer.
async function fence(computer, phone, id = "fence") {
  scanRead(phone, id);
  expect(await computer.nextJSON()).toEqual({ type: "scan", id, code: "c" });
}

// Makes a passed-on id's read time older, as if the phone had read it `ms` earlier.
const age = (key, id, ms) => sql(key, "UPDATE scans SET read = read - ?, at = at - ? WHERE id = ?", ms, ms, id);

describe("the phone's clock and the bound", () => {
  it("probes first, before the status, and keeps the offset on the connection", async () => {
    const key = newKey();
    const phone = await phoneWithClock(key, 5 * minute);
    expect(phone.clock).toEqual({ type: "clock", relay: expect.any(Number) });
    expect(phone.status).toEqual({ type: "status", computer: false });
    const offsetNow = async () => runInDurableObject(await pairingOf(key), (_, state) =>
      state.getWebSockets("phone")[0].deserializeAttachment().offset);
    await expect.poll(offsetNow).toBeDefined();
    const offset = await offsetNow();
    // Within the round trip of a local test.
    expect(Math.abs(offset - 5 * minute)).toBeLessThan(2000);
  });

  it("probes again while the best answer came slowly, and never an older page that did not answer", async () => {
    const key = newKey();
    const computer = await korvane(key);
    const older = await connectPhone(key);
    const slow = await phoneWithClock(key);
    // As if the answer had taken three seconds, two seconds ago.
    await runInDurableObject(await pairingOf(key), (_, state) => {
      for (const ws of state.getWebSockets("phone")) {
        const att = ws.deserializeAttachment();
        if (att.rtt !== undefined) ws.serializeAttachment({ ...att, rtt: 3000, probedAt: Date.now() - 2500 });
      }
    });
    older.scan("o", "c");
    expect(await computer.nextJSON()).toMatchObject({ id: "o" });
    scanRead(slow, "s");
    expect(await slow.nextJSON()).toEqual({ type: "clock", relay: expect.any(Number) });
    expect(await computer.nextJSON()).toMatchObject({ id: "s" });
    computer.ack({ id: "o" });
    expect(await older.nextJSON()).toEqual(ack("o"));
  });

  // A phone's clock minutes off is judged on the relay's: what counts is when the phone read the code.
  const cases = [
    ["right", 0, 0, true],
    ["five minutes ahead", 5 * minute, 0, true],
    ["three minutes behind", -3 * minute, 0, true],
    ["right", 0, 20000, false],
    ["five minutes ahead", 5 * minute, 20000, false],
    ["three minutes behind", -3 * minute, 16000, false],
  ];
  it.each(cases)("a phone whose clock is %s (%i ms), a scan read %i ms ago on it: passed on: %s", async (...c) => {
    const [, offset, ago, on] = c;
    const key = newKey();
    const computer = await korvane(key);
    const phone = await phoneWithClock(key, offset);
    scanRead(phone, "s", ago);
    if (on) {
      expect(await computer.nextJSON()).toEqual({ type: "scan", id: "s", code: "c" });
      return;
    }
    expect(await phone.nextJSON()).toEqual({ type: "undelivered", id: "s", reason: "too-late" });
    // Remembered: its frame again, by phone or POST, and a question hear the same, and the computer gets nothing.
    scanRead(phone, "s", 0);
    expect(await phone.nextJSON()).toEqual({ type: "undelivered", id: "s", reason: "too-late" });
    phone.ask([{ id: "s", read: phone.now() - ago }]);
    expect(await phone.nextJSON()).toEqual(answer("s", "too-late"));
    const post = await postScan({ key, code: "c", id: "s" });
    expect(post.status).toBe(422);
    expect(await post.json()).toMatchObject({ ok: false, reason: "too-late" });
    await fence(computer, phone);
  });

  it("a scan that comes before the clock's answer waits for it, then is judged", async () => {
    const key = newKey();
    const computer = await korvane(key);
    const phone = await connectPhone(key);
    const offset = -2 * minute;
    phone.scan("early", "c", Date.now() + offset - 1000);
    phone.scan("early-late", "c", Date.now() + offset - 30000);
    phone.answerClock(offset);
    expect(await computer.nextJSON()).toEqual({ type: "scan", id: "early", code: "c" });
    expect(await phone.nextJSON()).toEqual({ type: "undelivered", id: "early-late", reason: "too-late" });
  });

  it("a scan whose phone never answers the clock is refused as too late once the bound has passed", async () => {
    const key = newKey();
    const computer = await korvane(key);
    const phone = await connectPhone(key);
    await runInDurableObject(await pairingOf(key), (instance) => {
      instance.settings.readBoundMs = 300;
    });
    phone.scan("unclocked", "c", Date.now());
    expect(await phone.nextJSON()).toEqual({ type: "undelivered", id: "unclocked", reason: "too-late" });
    // A scan without a read time (an older page) is passed on as always.
    phone.scan("old-page", "c");
    expect(await computer.nextJSON()).toEqual({ type: "scan", id: "old-page", code: "c" });
  });

  it("a POST's read time bounds it too; one without is passed on as before", async () => {
    const key = newKey();
    const computer = await korvane(key);
    const late = await postScan({ key, code: "c", id: "p-late", read: Date.now() - 20000 });
    expect(late.status).toBe(422);
    // Passed on (whether the ack beats the tests' short wait for it is another matter).
    const fresh = postScan({ key, code: "c", id: "p-fresh", read: Date.now() });
    expect(await computer.nextJSON()).toEqual({ type: "scan", id: "p-fresh", code: "c" });
    await fresh;
    const old = postScan({ key, code: "c", id: "p-old" });
    expect(await computer.nextJSON()).toEqual({ type: "scan", id: "p-old", code: "c" });
    await old;
  });

  it("past the bound a passed-on id is never passed on again: its frame is taken as a question", async () => {
    const key = newKey();
    const computer = await korvane(key);
    const phone = await phoneWithClock(key);
    scanRead(phone, "held");
    await computer.nextJSON();
    // Within the bound it goes to the same run again, as before.
    scanRead(phone, "held");
    expect(await computer.nextJSON()).toEqual({ type: "scan", id: "held", code: "c" });
    await age(key, "held", 16000);
    scanRead(phone, "held");
    expect(await phone.nextJSON()).toEqual(answer("held", "waiting"));
    expect(await computer.nextJSON()).toEqual({ type: "ask", id: "held" });
    // Korvane's ack still reaches the phone.
    computer.ack({ id: "held" });
    expect(await phone.nextJSON()).toEqual(ack("held"));
  });
});

describe("a question", () => {
  it("about an id acked: the ack; read older than the memory: unknown; never received: not sent, closed", async () => {
    const key = newKey();
    const computer = await korvane(key);
    const phone = await phoneWithClock(key, 90 * 1000);
    scanRead(phone, "done");
    computer.ack(await computer.nextJSON(), false, "", "Paused on the computer");
    expect(await phone.nextJSON()).toEqual(ack("done", false, "", "Paused on the computer"));
    phone.ask([
      { id: "done", read: phone.now() },
      { id: "ancient", read: phone.now() - 11 * minute },
      { id: "lost", read: phone.now() - 20000 },
    ]);
    expect(await phone.nextJSON()).toEqual(ack("done", false, "", "Paused on the computer"));
    expect(await phone.nextJSON()).toEqual(answer("ancient", "unknown"));
    expect(await phone.nextJSON()).toEqual(answer("lost", "not-sent"));
    // The closed id's frame, held in the network and arriving now, is refused, by phone and by POST.
    phone.scan("lost", "c", phone.now() - 1000);
    expect(await phone.nextJSON()).toEqual(answer("lost", "not-sent"));
    const post = await postScan({ key, code: "c", id: "lost" });
    expect(await post.json()).toMatchObject({ ok: false, reason: "not-sent" });
    await fence(computer, phone);
  });

  it("about an id passed on with no ack: waiting; the same run is asked, and its ack reaches every asker", async () => {
    const key = newKey();
    const computer = await korvane(key);
    const scanner = await phoneWithClock(key);
    scanRead(scanner, "w");
    await computer.nextJSON();
    await age(key, "w", 16000);
    // The phone reloaded: a new connection asks.
    const asker = await phoneWithClock(key);
    asker.ask([{ id: "w", read: asker.now() - 16000 }]);
    expect(await asker.nextJSON()).toEqual(answer("w", "waiting"));
    expect(await computer.nextJSON()).toEqual({ type: "ask", id: "w" });
    computer.ack({ id: "w" });
    expect(await asker.nextJSON()).toEqual(ack("w"));
    expect(await scanner.nextJSON()).toEqual(ack("w"));
  });

  const korvaneAnswers = [
    ["not-taken", "not-sent"],
    ["unknown", "unknown"],
  ];
  it.each(korvaneAnswers)("Korvane's %s reaches the askers as %s, final", async (said, state) => {
    const key = newKey();
    const computer = await korvane(key);
    const phone = await phoneWithClock(key);
    scanRead(phone, "q");
    await computer.nextJSON();
    await age(key, "q", 16000);
    phone.ask([{ id: "q", read: phone.now() - 16000 }]);
    expect(await phone.nextJSON()).toEqual(answer("q", "waiting"));
    expect(await computer.nextJSON()).toEqual({ type: "ask", id: "q" });
    computer.send({ type: said, id: "q" });
    expect(await phone.nextJSON()).toEqual(answer("q", state));
    phone.ask([{ id: "q", read: phone.now() - 16000 }]);
    expect(await phone.nextJSON()).toEqual(answer("q", state));
    // Its frame again is never passed on.
    scanRead(phone, "q", 16000);
    expect(await phone.nextJSON()).toEqual(answer("q", state));
    await fence(computer, phone);
  });

  it("waits for a computer that is away, and asks the same run when it comes back", async () => {
    const key = newKey();
    const first = await korvane(key, run("a"));
    const phone = await phoneWithClock(key);
    scanRead(phone, "away");
    await first.nextJSON();
    first.close();
    expect(await phone.nextJSON()).toEqual({ type: "status", computer: false });
    await age(key, "away", 16000);
    phone.ask([{ id: "away", read: phone.now() - 16000 }]);
    expect(await phone.nextJSON()).toEqual(answer("away", "waiting"));
    const back = await korvane(key, run("a"));
    // Asked, not passed on again.
    expect(await back.nextJSON()).toEqual({ type: "ask", id: "away" });
    back.send({ type: "not-taken", id: "away" });
    expect(await phone.nextJSON()).toEqual({ type: "status", computer: true });
    expect(await phone.nextJSON()).toEqual(answer("away", "not-sent"));
  });

  const gone = [
    ["a new run of Korvane", run("b"), true],
    ["the same run, without the extension", run("a"), false],
  ];
  it.each(gone)("about an id passed to a run that cannot answer, %s: unknown, pushed", async (_, second, ask) => {
    const key = newKey();
    const first = await korvane(key, run("a"));
    const scanner = await phoneWithClock(key);
    scanRead(scanner, "x");
    await first.nextJSON();
    await age(key, "x", 16000);
    first.close();
    expect(await scanner.nextJSON()).toEqual({ type: "status", computer: false });
    const asker = await phoneWithClock(key);
    asker.ask([{ id: "x", read: asker.now() - 16000 }]);
    expect(await asker.nextJSON()).toEqual(answer("x", "waiting"));
    const next = await korvane(key, second, ask);
    expect(await asker.nextJSON()).toEqual({ type: "status", computer: true });
    expect(await asker.nextJSON()).toEqual(answer("x", "unknown"));
    await fence(next, asker);
  });

  it("to a Korvane that never names its run (an older one): unknown, and the scans go on as before", async () => {
    const key = newKey();
    const computer = await korvane(key, null);
    const phone = await phoneWithClock(key);
    scanRead(phone, "old");
    await computer.nextJSON();
    await age(key, "old", 16000);
    phone.ask([{ id: "old", read: phone.now() - 16000 }]);
    expect(await phone.nextJSON()).toEqual(answer("old", "unknown"));
    await fence(computer, phone);
  });

  it("from an older page never comes, and a scan without a read time behaves as before", async () => {
    const key = newKey();
    const computer = await korvane(key);
    const phone = await connectPhone(key);
    phone.scan("plain", "c");
    expect(await computer.nextJSON()).toEqual({ type: "scan", id: "plain", code: "c" });
    phone.scan("plain", "c");
    expect(await computer.nextJSON()).toEqual({ type: "scan", id: "plain", code: "c" });
    computer.ack({ id: "plain" });
    expect(await phone.nextJSON()).toEqual(ack("plain"));
  });
});

describe("a restart of the object", () => {
  // A crash or a deploy: a new instance with the storage and the sockets alone.
  async function restarted(key, run) {
    return runInDurableObject(await pairingOf(key), async (instance, state) => {
      instance.memory.flush();
      const fresh = new Pairing(state, env);
      await fresh.ready;
      await run(fresh, state);
      fresh.memory.flush();
    });
  }
  const message = (value) => JSON.stringify(value);

  it("forgets no closed, too-late or asked id, nor the phone's clock", async () => {
    const key = newKey();
    const computer = await korvane(key, run("r"));
    const phone = await phoneWithClock(key, 4 * minute);
    scanRead(phone, "late", 20000);
    expect(await phone.nextJSON()).toEqual({ type: "undelivered", id: "late", reason: "too-late" });
    phone.ask([{ id: "closed", read: phone.now() }]);
    expect(await phone.nextJSON()).toEqual(answer("closed", "not-sent"));
    scanRead(phone, "asked");
    await computer.nextJSON();
    await age(key, "asked", 16000);
    phone.ask([{ id: "asked", read: phone.now() - 16000 }]);
    expect(await phone.nextJSON()).toEqual(answer("asked", "waiting"));
    expect(await computer.nextJSON()).toEqual({ type: "ask", id: "asked" });
    const now = phone.now();
    await restarted(key, async (fresh, state) => {
      const [scanner] = state.getWebSockets("phone");
      for (const id of ["late", "closed", "asked"])
        await fresh.webSocketMessage(scanner, message({ type: "scan", id, code: "c", read: now }));
      // The offset came with the socket: a fresh scan read now on the phone's clock is on time.
      await fresh.webSocketMessage(scanner, message({ type: "scan", id: "fence", code: "c", read: now }));
    });
    expect(await phone.nextJSON()).toEqual({ type: "undelivered", id: "late", reason: "too-late" });
    expect(await phone.nextJSON()).toEqual(answer("closed", "not-sent"));
    expect(await phone.nextJSON()).toEqual(answer("asked", "waiting"));
    expect(await computer.nextJSON()).toEqual({ type: "ask", id: "asked" });
    expect(await computer.nextJSON()).toEqual({ type: "scan", id: "fence", code: "c" });
    // Korvane's answer, to yet another instance, reaches the phone that asked.
    await restarted(key, async (fresh, state) => {
      const [korvaneSocket] = state.getWebSockets("computer");
      await fresh.webSocketMessage(korvaneSocket, message({ type: "not-taken", id: "asked" }));
    });
    expect(await phone.nextJSON()).toEqual(answer("asked", "not-sent"));
  });

  it("keeps the ids of a relay from before the read times, and answers questions about them", async () => {
    const key = newKey();
    const computer = await korvane(key);
    const phone = await phoneWithClock(key);
    await restarted(key, async (_, state) => {
      const sqlite = state.storage.sql;
      sqlite.exec(`CREATE TABLE scans (id TEXT PRIMARY KEY, at INTEGER NOT NULL, code TEXT, mark TEXT, run TEXT,
        conns TEXT NOT NULL, ack TEXT); CREATE INDEX scans_by_age ON scans (at);
        CREATE TABLE facts (name TEXT PRIMARY KEY, value INTEGER NOT NULL)`);
      sqlite.exec("INSERT INTO scans VALUES ('before', ?, 'c', NULL, ?, '[]', NULL)", Date.now() - 20000, run("k"));
    });
    await restarted(key, async (fresh, state) => {
      const [scanner] = state.getWebSockets("phone");
      await fresh.webSocketMessage(scanner, message({ type: "ask", scans: [{ id: "before", read: Date.now() }] }));
    });
    expect(await phone.nextJSON()).toEqual(answer("before", "waiting"));
    expect(await computer.nextJSON()).toEqual({ type: "ask", id: "before" });
  });
});
