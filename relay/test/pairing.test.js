// One pairing at work: scans from phones to the computer, acks back to the phone that sent them, and the limits.
import { env, runDurableObjectAlarm, runInDurableObject } from "cloudflare:test";
import { describe, expect, it } from "vitest";
import { Pairing } from "../src/pairing.js";
import { connectComputer, connectPhone, newKey, pairingOf, postScan } from "./helpers.js";

const ack = (id, ok = true, action = "typed", error = "") => ({ type: "ack", id, ok, action, error });

describe("scans and acks", () => {
  it("passes a phone's scan to the computer and Korvane's ack back to that phone only", async () => {
    const key = newKey();
    const computer = await connectComputer(key);
    const [a, b] = [await connectPhone(key), await connectPhone(key)];
    a.scan("a-1", "4006381333931");
    const first = await computer.nextJSON();
    expect(first).toEqual({ type: "scan", id: "a-1", code: "4006381333931" });
    b.scan("b-1", "ÅÄÖ €");
    const second = await computer.nextJSON();
    expect(second).toEqual({ type: "scan", id: "b-1", code: "ÅÄÖ €" });
    computer.ack(second, false, "", "Paused on the computer");
    computer.ack(first);
    expect(await a.nextJSON()).toEqual(ack("a-1"));
    expect(await b.nextJSON()).toEqual(ack("b-1", false, "", "Paused on the computer"));
    // The next thing each phone hears is its own next ack, never the other's.
    a.scan("a-2", "x");
    computer.ack(await computer.nextJSON());
    expect(await a.nextJSON()).toEqual(ack("a-2"));
    b.scan("b-2", "y");
    computer.ack(await computer.nextJSON());
    expect(await b.nextJSON()).toEqual(ack("b-2"));
  });

  it("never reaches the computer of another key", async () => {
    const [key, other] = [newKey(), newKey()];
    const mine = await connectComputer(key);
    const theirs = await connectComputer(other);
    const phone = await connectPhone(key);
    phone.scan("s-1", "mine");
    theirs.send("ping");
    expect(await theirs.next()).toBe("pong");
    expect(await mine.nextJSON()).toEqual({ type: "scan", id: "s-1", code: "mine" });
    const stranger = await connectPhone(other);
    stranger.scan("s-2", "theirs");
    expect(await theirs.nextJSON()).toEqual({ type: "scan", id: "s-2", code: "theirs" });
  });

  it("passes Korvane's ack on with the five members only", async () => {
    const key = newKey();
    const computer = await connectComputer(key);
    const phone = await connectPhone(key);
    phone.scan("i", "c");
    await computer.nextJSON();
    computer.send({ type: "ack", id: "i", ok: true, action: "typed", error: "", secret: "x", Type: "other" });
    expect(await phone.next()).toBe('{"type":"ack","id":"i","ok":true,"action":"typed","error":""}');
  });
});

describe("status", () => {
  it("tells phones at once and whenever the computer comes or goes", async () => {
    const key = newKey();
    const phone = await connectPhone(key);
    expect(phone.status).toEqual({ type: "status", computer: false });
    const computer = await connectComputer(key);
    expect(await phone.nextJSON()).toEqual({ type: "status", computer: true });
    computer.close();
    expect(await phone.nextJSON()).toEqual({ type: "status", computer: false });
    await connectComputer(key);
    expect(await phone.nextJSON()).toEqual({ type: "status", computer: true });
  });

  it("tells the phones once when a computer's socket both errs and closes", async () => {
    const key = newKey();
    await connectComputer(key);
    const phone = await connectPhone(key);
    await runInDurableObject(await pairingOf(key), async (instance, state) => {
      const [ws] = state.getWebSockets("computer");
      await instance.webSocketError(ws, new Error("connection reset"));
      await instance.webSocketClose(ws, 1006, "", false);
    });
    expect(await phone.nextJSON()).toEqual({ type: "status", computer: false });
    phone.scan("fence", "c");
    expect(await phone.nextJSON()).toEqual({ type: "undelivered", id: "fence", reason: "offline" });
  });

  it("replaces a computer by a newer connection with the same key, without a gap the phones would see", async () => {
    const key = newKey();
    const old = await connectComputer(key);
    const phone = await connectPhone(key);
    const fresh = await connectComputer(key);
    expect(await old.next()).toBeNull();
    expect(old.closed).toEqual({ code: 4000, reason: "Replaced by a newer connection with the same pairing key" });
    phone.scan("r-1", "after");
    expect(await fresh.nextJSON()).toEqual({ type: "scan", id: "r-1", code: "after" });
    fresh.ack({ id: "r-1" });
    // Had the old connection's end been told as "computer: false", it would come before this ack.
    expect(await phone.nextJSON()).toEqual(ack("r-1"));
  });
});

describe("keepalive", () => {
  it("answers the computer's ping with pong without waking the object", async () => {
    const key = newKey();
    const computer = await connectComputer(key);
    const stub = await pairingOf(key);
    const calls = await runInDurableObject(stub, (instance) => {
      const handler = instance.webSocketMessage;
      instance.calls = [];
      instance.webSocketMessage = function (ws, message) {
        instance.calls.push(message);
        return handler.call(this, ws, message);
      };
      return instance.calls;
    });
    expect(calls).toEqual([]);
    for (let i = 0; i < 3; i++) {
      computer.send("ping");
      expect(await computer.next()).toBe("pong");
    }
    // Something the object does handle: once it has been seen, the pings before it have been dealt with.
    computer.send("not json");
    const seen = () =>
      runInDurableObject(stub, (instance, state) => ({
        calls: [...instance.calls],
        answered: state.getWebSockets("computer").map((ws) => state.getWebSocketAutoResponseTimestamp(ws) !== null),
      }));
    await expect.poll(async () => (await seen()).calls.length).toBe(1);
    expect(await seen()).toEqual({ calls: ["not json"], answered: [true] });
  });
});

describe("a retried id", () => {
  it("is not sent to the computer again, and the phone gets the ack when it comes", async () => {
    const key = newKey();
    const computer = await connectComputer(key);
    const phone = await connectPhone(key);
    phone.scan("retry-1", "4006381333931");
    const scan = await computer.nextJSON();
    // The phone's connection drops before the ack; it reconnects and sends the scan again.
    phone.close();
    const again = await connectPhone(key);
    again.scan("retry-1", "4006381333931");
    again.scan("fence-1", "next");
    expect(await computer.nextJSON()).toEqual({ type: "scan", id: "fence-1", code: "next" });
    computer.ack(scan);
    expect(await again.nextJSON()).toEqual(ack("retry-1"));
    // Once the ack is known, a retry gets it at once.
    again.scan("retry-1", "4006381333931");
    expect(await again.nextJSON()).toEqual(ack("retry-1"));
    const post = await postScan({ key, code: "4006381333931", id: "retry-1" });
    expect(post.status).toBe(200);
    expect(await post.json()).toEqual(ack("retry-1"));
    again.scan("fence-2", "last");
    expect(await computer.nextJSON()).toEqual({ type: "scan", id: "fence-2", code: "last" });
  });

  it("sent while the first is still waiting gets the one ack too", async () => {
    const key = newKey();
    const computer = await connectComputer(key);
    const phone = await connectPhone(key);
    phone.scan("twice", "c");
    phone.scan("twice", "c");
    const scan = await computer.nextJSON();
    phone.scan("fence", "f");
    expect(await computer.nextJSON()).toMatchObject({ id: "fence" });
    computer.ack(scan);
    expect(await phone.nextJSON()).toEqual(ack("twice"));
    computer.ack({ id: "fence" });
    expect(await phone.nextJSON()).toEqual(ack("fence"));
  });
});

describe("a retried id, once the rate limit is used up", () => {
  it("still gets its known ack, by phone and by POST", async () => {
    const key = newKey();
    const computer = await connectComputer(key);
    const phone = await connectPhone(key);
    phone.scan("known", "c");
    computer.ack(await computer.nextJSON());
    expect(await phone.nextJSON()).toEqual(ack("known"));
    // The tests' burst is 10 scans: the first took one, nine more use up the rest.
    for (let i = 0; i < 9; i++) phone.scan(`fill-${i}`, "c");
    for (let i = 0; i < 9; i++) await computer.nextJSON();
    phone.scan("new", "c");
    expect(await phone.nextJSON()).toEqual({ type: "undelivered", id: "new", reason: "busy" });
    phone.scan("known", "c");
    expect(await phone.nextJSON()).toEqual(ack("known"));
    const post = await postScan({ key, code: "c", id: "known" });
    expect(post.status).toBe(200);
    expect(await post.json()).toEqual(ack("known"));
  });
});

describe("an id sent again with another code", () => {
  const long = (c) => c.repeat(3000);
  it.each([
    ["a short code", "4006381333931", "4006381333932"],
    // Only the length and a hash of a long code are kept.
    ["a long code", long("a"), long("a").slice(1) + "b"],
  ])("is refused as a conflict, before and after the ack (%s)", async (_, code, other) => {
    const key = newKey();
    const computer = await connectComputer(key);
    const phone = await connectPhone(key);
    phone.scan("c-1", code);
    const scan = await computer.nextJSON();
    phone.scan("c-1", other);
    expect(await phone.nextJSON()).toEqual({ type: "undelivered", id: "c-1", reason: "conflict" });
    const post = await postScan({ key, code: other, id: "c-1" });
    expect(post.status).toBe(409);
    expect(await post.json()).toMatchObject({ ok: false, reason: "conflict" });
    computer.ack(scan);
    expect(await phone.nextJSON()).toEqual(ack("c-1"));
    phone.scan("c-1", other);
    expect(await phone.nextJSON()).toEqual({ type: "undelivered", id: "c-1", reason: "conflict" });
    phone.scan("c-1", code);
    expect(await phone.nextJSON()).toEqual(ack("c-1"));
    // Nothing of it reached the computer.
    phone.scan("fence", "f");
    expect(await computer.nextJSON()).toMatchObject({ id: "fence" });
  });
});

describe("what an ack may store", () => {
  it("is bounded: a huge error or action is cut short on its way to the phone and in the record", async () => {
    const key = newKey();
    const computer = await connectComputer(key);
    const phone = await connectPhone(key);
    phone.scan("huge", "c");
    await computer.nextJSON();
    // A surrogate pair across the cut is not split in half.
    const error = "e".repeat(499) + "😀".repeat(20000);
    computer.ack({ id: "huge" }, false, "a".repeat(1000), error);
    const got = await phone.nextJSON();
    expect(got.error).toBe("e".repeat(499));
    expect(got.action).toBe("a".repeat(32));
    const stored = await runInDurableObject(await pairingOf(key), (instance, state) => {
      instance.memory.flush();
      return state.storage.sql.exec("SELECT length(ack) AS n FROM scans WHERE id = 'huge'").one().n;
    });
    expect(stored).toBeLessThan(700);
  });
});

describe("undelivered", () => {
  it("says offline at once when no computer is connected, and holds nothing for later", async () => {
    const key = newKey();
    const phone = await connectPhone(key);
    phone.scan("o-1", "c");
    expect(await phone.nextJSON()).toEqual({ type: "undelivered", id: "o-1", reason: "offline" });
    const computer = await connectComputer(key);
    expect(await phone.nextJSON()).toEqual({ type: "status", computer: true });
    // The same id is not "known": it never reached a computer, so it may be sent now.
    phone.scan("o-1", "c");
    expect(await computer.nextJSON()).toEqual({ type: "scan", id: "o-1", code: "c" });
  });

  it("says too-big for a scan whose message to the computer would exceed 65,536 bytes", async () => {
    const key = newKey();
    const computer = await connectComputer(key);
    const phone = await connectPhone(key);
    const room = 65536 - JSON.stringify({ type: "scan", id: "big", code: "" }).length;
    // Three-byte characters, so that counting characters instead of bytes would let it through.
    const fits = "€".repeat(Math.floor(room / 3)) + "a".repeat(room % 3);
    expect(new TextEncoder().encode(JSON.stringify({ type: "scan", id: "big", code: fits })).length).toBe(65536);
    phone.scan("big", fits + "c");
    expect(await phone.nextJSON()).toEqual({ type: "undelivered", id: "big", reason: "too-big" });
    phone.scan("big", fits);
    expect((await computer.nextJSON()).code).toBe(fits);
    // Escapes count as what they are on the wire.
    phone.scan("esc", "\u0001".repeat(11000));
    expect(await phone.nextJSON()).toEqual({ type: "undelivered", id: "esc", reason: "too-big" });
  });

  it("says busy once a runaway client outruns the rate limit", async () => {
    const key = newKey();
    const computer = await connectComputer(key);
    const phone = await connectPhone(key);
    // The tests' burst is 10 scans, refilled at one per 100 s. (Messages sent at once from inside the test runtime
    // may reach the object in any order, so only the counts are checked here.)
    for (let i = 0; i <= 10; i++) phone.scan(`r-${i}`, "c");
    const refused = await phone.nextJSON();
    expect(refused).toMatchObject({ type: "undelivered", reason: "busy" });
    const passed = [];
    for (let i = 0; i < 10; i++) passed.push((await computer.nextJSON()).id);
    expect(new Set([...passed, refused.id]).size).toBe(11);
    const post = await postScan({ key, code: "c" });
    expect(post.status).toBe(429);
    expect(post.headers.get("Retry-After")).toBe("1");
    expect(await post.json()).toMatchObject({ ok: false, reason: "busy" });
  });
});

describe("malformed input", () => {
  it("from a phone is dropped without closing the connection", async () => {
    const key = newKey();
    const computer = await connectComputer(key);
    const phone = await connectPhone(key);
    for (const junk of ["not json", "[]", "null", '"scan"', '{"type":"scan","id":5,"code":"x"}',
      '{"type":"scan","id":"","code":"x"}', '{"type":"scan","id":"x","code":5}', '{"type":"Scan","id":"x","code":"x"}',
      '{"type":"hello"}', JSON.stringify({ type: "scan", id: "i".repeat(129), code: "x" })])
      phone.send(junk);
    phone.ws.send(new Uint8Array([123, 125]));
    phone.scan("good", "c");
    expect(await computer.nextJSON()).toEqual({ type: "scan", id: "good", code: "c" });
    expect(phone.closed).toBeNull();
  });

  it("from the computer is dropped without closing the connection", async () => {
    const key = newKey();
    const computer = await connectComputer(key);
    const phone = await connectPhone(key);
    phone.scan("m-1", "c");
    await computer.nextJSON();
    for (const junk of ["{", "pong", '{"type":"ack","id":"m-1","ok":"yes"}', '{"type":"ack","id":1,"ok":true}',
      '{"type":"ack","id":"unknown","ok":true}', '{"type":"scan","id":"m-1","code":"x"}',
      '{"type":"hello","run":"short"}', '{"type":"hello","run":"' + "a+".repeat(11) + '"}', '{"type":"paused"}'])
      computer.send(junk);
    computer.ws.send(new Uint8Array([1, 2, 3]));
    computer.ack({ id: "m-1" });
    expect(await phone.nextJSON()).toEqual(ack("m-1"));
    expect(computer.closed).toBeNull();
    // A second ack for the same id is not passed on.
    computer.ack({ id: "m-1" }, false, "", "late");
    phone.scan("m-2", "c");
    computer.ack(await computer.nextJSON());
    expect(await phone.nextJSON()).toEqual(ack("m-2"));
  });
});

describe("phones per key", () => {
  it("closes the 21st phone with a reason and keeps the 20", async () => {
    const key = newKey();
    const phones = [];
    for (let i = 0; i < 20; i++) phones.push(await connectPhone(key));
    const extra = await connectPhone(key);
    expect(extra.status).toBeNull();
    expect(extra.closed).toEqual({ code: 4029, reason: "Too many phones are connected to this computer" });
    const computer = await connectComputer(key);
    for (const phone of phones) expect(await phone.nextJSON()).toEqual({ type: "status", computer: true });
    phones[0].close();
    // A place that frees up can be taken again.
    await expect.poll(async () => (await connectPhone(key)).status).toEqual({ type: "status", computer: true });
    computer.close();
  });
});

describe("POST /tallyhop/api/scan", () => {
  it("answers the computer's ack, 404 without a computer and 504 when no ack comes", async () => {
    const key = newKey();
    const offline = await postScan({ key, code: "c" });
    expect(offline.status).toBe(404);
    expect(await offline.json()).toEqual({
      ok: false, reason: "offline", error: "No computer with this pairing key is connected",
    });
    const computer = await connectComputer(key);
    const pending = postScan({ key, code: "4006381333931", id: "p-1" });
    const scan = await computer.nextJSON();
    expect(scan).toEqual({ type: "scan", id: "p-1", code: "4006381333931" });
    computer.ack(scan);
    const answered = await pending;
    expect(answered.status).toBe(200);
    expect(await answered.json()).toEqual(ack("p-1"));
    // The tests wait 300 ms for an ack instead of 10 s.
    const silent = postScan({ key, code: "c" });
    expect((await computer.nextJSON()).code).toBe("c");
    const late = await silent;
    expect(late.status).toBe(504);
    expect(await late.json()).toEqual({ ok: false, error: "The computer did not acknowledge the scan" });
  });

  it("gives an id of its own when none is sent, and says too-big like a phone", async () => {
    const key = newKey();
    const computer = await connectComputer(key);
    const pending = postScan({ key, code: "c" });
    const scan = await computer.nextJSON();
    expect(scan.id).toMatch(/^[0-9a-f-]{36}$/);
    computer.ack(scan);
    expect((await (await pending).json()).id).toBe(scan.id);
    const big = await postScan({ key, code: "x".repeat(65520) });
    expect(big.status).toBe(413);
    expect(await big.json()).toMatchObject({ reason: "too-big" });
  });

  it("stops waiting when the computer goes away", async () => {
    const key = newKey();
    const computer = await connectComputer(key);
    const pending = postScan({ key, code: "c" });
    await computer.nextJSON();
    computer.close();
    expect((await pending).status).toBe(504);
  });
});

describe("hibernation", () => {
  // What the runtime does after evicting an idle object: a new instance, built from nothing but the object's state,
  // gets the next message on a socket that stayed open. (Idle means no write is pending: the object flushes first.)
  async function evicted(key, run) {
    return runInDurableObject(await pairingOf(key), async (instance, state) => {
      instance.memory.flush();
      const fresh = new Pairing(state, env);
      await fresh.ready;
      await run(fresh, state);
      fresh.memory.flush();
    });
  }

  it("an evicted object still routes acks to the phone that scanned, and never sends a known id twice", async () => {
    const key = newKey();
    const computer = await connectComputer(key);
    const phone = await connectPhone(key);
    const bystander = await connectPhone(key);
    phone.scan("h-1", "4006381333931");
    const scan = await computer.nextJSON();
    await evicted(key, async (fresh, state) => {
      const [korvane] = state.getWebSockets("computer");
      await fresh.webSocketMessage(korvane, JSON.stringify({ type: "ack", id: "h-1", ok: true, action: "typed", error: "" }));
    });
    expect(scan.id).toBe("h-1");
    expect(await phone.nextJSON()).toEqual(ack("h-1"));
    await evicted(key, async (fresh, state) => {
      const sockets = state.getWebSockets("phone");
      for (const ws of sockets) await fresh.webSocketMessage(ws, JSON.stringify({ type: "scan", id: "h-1", code: "4006381333931" }));
      await fresh.webSocketMessage(sockets[0], JSON.stringify({ type: "scan", id: "h-2", code: "new" }));
    });
    expect(await computer.nextJSON()).toEqual({ type: "scan", id: "h-2", code: "new" });
    expect(await phone.nextJSON()).toEqual(ack("h-1"));
    expect(await bystander.nextJSON()).toEqual(ack("h-1"));
  });

  it("an object that dies once the computer has a scan never passes that id on again", async () => {
    const key = newKey();
    const computer = await connectComputer(key);
    const phone = await connectPhone(key);
    phone.scan("dies-1", "4006381333931");
    expect(await computer.nextJSON()).toMatchObject({ id: "dies-1" });
    await runInDurableObject(await pairingOf(key), async (_, state) => {
      // A crash or a deploy: the new instance has storage alone.
      const fresh = new Pairing(state, env);
      await fresh.ready;
      const [ws] = state.getWebSockets("phone");
      await fresh.webSocketMessage(ws, JSON.stringify({ type: "scan", id: "dies-1", code: "4006381333931" }));
      await fresh.webSocketMessage(ws, JSON.stringify({ type: "scan", id: "dies-2", code: "fence" }));
    });
    expect(await computer.nextJSON()).toEqual({ type: "scan", id: "dies-2", code: "fence" });
  });

  it("ids remembered by the relay before its table are moved into it and still answered", async () => {
    const key = newKey();
    const computer = await connectComputer(key);
    const phone = await connectPhone(key);
    await evicted(key, async (_, state) => {
      await state.storage.put("scan:before-upgrade", { at: Date.now(), conns: [], ack: ack("before-upgrade") });
      await state.storage.put("scan:waiting", { at: Date.now(), conns: [], ack: null });
    });
    await evicted(key, async (fresh, state) => {
      const [scanner] = state.getWebSockets("phone");
      for (const id of ["before-upgrade", "waiting", "fence"])
        await fresh.webSocketMessage(scanner, JSON.stringify({ type: "scan", id, code: "c" }));
      expect([...(await state.storage.list()).keys()]).toEqual([]);
    });
    expect(await phone.nextJSON()).toEqual(ack("before-upgrade"));
    expect(await computer.nextJSON()).toEqual({ type: "scan", id: "fence", code: "c" });
  });

  it("an evicted object knows its computer and tells the phones when it goes", async () => {
    const key = newKey();
    const computer = await connectComputer(key);
    const phone = await connectPhone(key);
    phone.scan("before", "c");
    await computer.nextJSON();
    await evicted(key, async (fresh, state) => {
      const [korvane] = state.getWebSockets("computer");
      const [scanner] = state.getWebSockets("phone");
      await fresh.webSocketMessage(scanner, JSON.stringify({ type: "scan", id: "after", code: "c" }));
      await fresh.webSocketClose(korvane, 1001, "going away", true);
    });
    expect(await computer.nextJSON()).toEqual({ type: "scan", id: "after", code: "c" });
    expect(await phone.nextJSON()).toEqual({ type: "status", computer: false });
  });
});

describe("forgetting", () => {
  // Makes the given records eleven minutes older.
  async function age(stub, ids) {
    await runInDurableObject(stub, (_, state) => {
      for (const id of ids) state.storage.sql.exec("UPDATE scans SET at = at - ? WHERE id = ?", 11 * 60 * 1000, id);
    });
  }

  // The ids remembered, every table and key the object keeps, and its alarm.
  const stored = (stub) =>
    runInDurableObject(stub, async (_, state) => {
      const sql = state.storage.sql;
      const tables = sql.exec("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE '\\_%' ESCAPE '\\'")
        .toArray().map((t) => t.name);
      return {
        ids: tables.includes("scans") ? sql.exec("SELECT id FROM scans ORDER BY id").toArray().map((r) => r.id) : [],
        tables,
        keys: [...(await state.storage.list()).keys()],
        alarm: await state.storage.getAlarm(),
      };
    });

  it("removes ids after ten minutes and leaves no storage behind once all are gone", async () => {
    const key = newKey();
    const computer = await connectComputer(key);
    const post = async (id) => {
      const answer = postScan({ key, code: "c", id });
      computer.ack(await computer.nextJSON());
      expect((await answer).status).toBe(200);
    };
    await post("f-1");
    const stub = await pairingOf(key);
    expect((await stored(stub)).alarm).toBeGreaterThan(Date.now() + 9 * 60 * 1000);
    await post("f-2");
    await age(stub, ["f-1"]);
    // The alarm runs early here; it forgets what is old and keeps the rest.
    expect(await runDurableObjectAlarm(stub)).toBe(true);
    expect((await stored(stub)).ids).toEqual(["f-2"]);
    // The forgotten id is no longer known: a scan with it reaches the computer again.
    await post("f-1");
    await age(stub, ["f-1", "f-2"]);
    expect(await runDurableObjectAlarm(stub)).toBe(true);
    expect(await stored(stub)).toEqual({ ids: [], tables: [], keys: [], alarm: null });
  });
});
