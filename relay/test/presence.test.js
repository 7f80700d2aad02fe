// Presence: a computer or phone that has sent nothing, not even "ping", for longer than its silence is gone.
// Sockets are made to look long silent by moving their opening 100 s back in time (past the 70 s and 80 s), so no
// test here waits for a silence; test/short/presence.test.js waits for one.
import { runInDurableObject } from "cloudflare:test";
import { describe, expect, it } from "vitest";
import { connectComputer, connectPhone, newKey, pairingOf, postScan } from "./helpers.js";

// Moves the opening of every socket with `tag` 100 s back: as good as silent since.
async function backdate(key, tag) {
  await runInDurableObject(await pairingOf(key), (_, state) => {
    for (const ws of state.getWebSockets(tag)) {
      const att = ws.deserializeAttachment();
      ws.serializeAttachment({ ...att, since: att.since - 100000 });
    }
  });
}

describe("a computer that stops pinging", () => {
  it("counts while it pings; once silent it is told to the phones once, and scans say offline", async () => {
    const key = newKey();
    const computer = await connectComputer(key);
    const phone = await connectPhone(key);
    await backdate(key, "computer");
    // Its ping, answered by the runtime without the object, is what keeps it.
    await computer.pingPong();
    phone.scan("alive", "c");
    expect(await computer.nextJSON()).toMatchObject({ id: "alive" });
    // Asleep: its socket stays open, but no ping comes.
    await runInDurableObject(await pairingOf(key), async (instance) => {
      // Any silence at all is too long for this one look, also one shorter than the clock's tick.
      const silence = instance.settings.computerSilentMs;
      instance.settings.computerSilentMs = -1;
      await instance.alarm();
      instance.settings.computerSilentMs = silence;
    });
    expect(await phone.nextJSON()).toEqual({ type: "status", computer: false });
    expect(await computer.next()).toBeNull();
    expect(computer.closed.code).toBe(4008);
    phone.scan("after", "c");
    // Had the socket's close been told again, it would come before this.
    expect(await phone.nextJSON()).toEqual({ type: "undelivered", id: "after", reason: "offline" });
    // A computer that comes back is told to the phones as ever.
    await connectComputer(key);
    expect(await phone.nextJSON()).toEqual({ type: "status", computer: true });
  });

  it("is found out by the next scan, also with no phone to keep watch", async () => {
    const key = newKey();
    const computer = await connectComputer(key);
    await backdate(key, "computer");
    const res = await postScan({ key, code: "c" });
    expect(res.status).toBe(404);
    expect(await res.json()).toMatchObject({ reason: "offline" });
    expect(await computer.next()).toBeNull();
    expect(computer.closed.code).toBe(4008);
    const later = await connectComputer(key);
    const phone = await connectPhone(key);
    await backdate(key, "computer");
    phone.scan("s", "c");
    expect(await phone.nextJSON()).toEqual({ type: "status", computer: false });
    expect(await phone.nextJSON()).toEqual({ type: "undelivered", id: "s", reason: "offline" });
    expect(await later.next()).toBeNull();
    expect(later.closed.code).toBe(4008);
  });
});

describe("phones that stop pinging", () => {
  it("give up their places to new phones; twenty that ping keep theirs", async () => {
    const key = newKey();
    const live = [];
    for (let i = 0; i < 5; i++) live.push(await connectPhone(key));
    const ghosts = [];
    for (let i = 0; i < 15; i++) ghosts.push(await connectPhone(key));
    await backdate(key, "phone");
    await Promise.all(live.map((phone) => phone.pingPong()));
    const newcomer = await connectPhone(key);
    expect(newcomer.status).toEqual({ type: "status", computer: false });
    for (const ghost of ghosts) {
      expect(await ghost.next()).toBeNull();
      expect(ghost.closed).toEqual({ code: 4008, reason: "No ping from this phone for too long" });
    }
    live.push(newcomer);
    for (let i = 0; i < 14; i++) live.push(await connectPhone(key));
    await backdate(key, "phone");
    await Promise.all(live.map((phone) => phone.pingPong()));
    expect((await connectPhone(key)).closed?.code).toBe(4029);
    for (const phone of live) expect(phone.closed).toBeNull();
  });
});
