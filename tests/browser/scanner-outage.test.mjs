// The phone's scanner page through outages, against the Worker relay on workerd and the real korvane in dry run: the
// phone's network cut the moment a scan goes out or its answer comes back, a frame held up past the bound, and the
// relay killed the moment a scan goes out. Whatever happened, every row ends saying truly whether its code was typed,
// and nothing is typed twice or later than the bound after it was read.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { eventually, startKorvane } from "./harness.mjs";
import { startPhoneNetwork } from "./phone-network.mjs";
import { history, launchPhone, pairingLink, startWorkerRelay, typeCode, typedCodes } from "./scanner-harness.mjs";

const PC = "Till 3";
const TYPED = "Typed";
const NOT_TYPED = ["Not sent", "Not sent: too late to type"];

let phone;
before(async () => {
  phone = await launchPhone({});
});
after(async () => {
  await phone?.close();
});

// A relay and korvane on it, behind a network of its own so that a test can keep korvane away a while; `typedAt`
// says when korvane typed each code, from its output as it comes. Stopped by the returned function.
async function startComputer(vars = {}, { selfHosted = false } = {}) {
  const relay = { now: await startWorkerRelay({ vars, selfHosted }) };
  const pcNet = await startPhoneNetwork(relay.now.origin);
  const korvane = await startKorvane(pcNet.origin);
  // When korvane typed each code, and when it lost or failed to reach the relay.
  const typedAt = [], failedAt = [];
  let seen = "";
  korvane.child.stderr.on("data", (d) => {
    seen += d;
    for (const code of typedCodes(seen).slice(typedAt.length)) typedAt.push({ code, t: Date.now() });
    const failures = (seen.match(/relay: (?!connected)/g) ?? []).length;
    while (failedAt.length < failures) failedAt.push(Date.now());
  });
  const stop = async () => {
    korvane.stop();
    await pcNet.close();
    await relay.now.stop();
  };
  return { relay, korvane, pcNet, typedAt, failedAt, stop };
}

// The phone's network in front of `computer`'s relay, for one test; `typedAt` holds what korvane typed from now on.
async function setup(t, computer) {
  const net = await startPhoneNetwork(computer.relay.now.origin);
  t.after(() => net.close());
  const from = computer.typedAt.length;
  return { ...computer, net, typedAt: { get list() { return computer.typedAt.slice(from); } } };
}

async function openPage(t, net, korvane, timing) {
  const tab = await phone.open(pairingLink(net.origin, korvane.config().key, PC), { timing });
  t.after(async () => {
    await tab.context.close();
    assert.deepEqual(tab.faults, []);
  });
  await eventually(async () => assert.equal(await tab.page.textContent("#status-text"), "Connected"), 30000);
  return tab.page;
}

const scanFrame = (net, code) => net.frames.find((f) => f.dir === "up" && f.m?.type === "scan" && f.m.code === code);

async function row(page, code, limitMs = 30000) {
  return eventually(async () => {
    const s = (await history(page)).find((x) => x.code === code);
    assert.ok(s && s.kind !== "wait", JSON.stringify(s));
    return s;
  }, limitMs);
}

// Every row says what korvane did: typed once, within `bound` of being read, or not typed at all; none is left
// without an answer.
async function checkRows(page, net, typedAt, bound) {
  const rows = await history(page);
  const typed = typedAt.list.map((x) => x.code);
  assert.deepEqual(typed, [...new Set(typed)], "a code was typed twice");
  for (const s of rows) {
    assert.notEqual(s.kind, "wait", JSON.stringify(s));
    assert.doesNotMatch(s.outcome, /No answer/);
    if (typed.includes(s.code)) assert.equal(s.outcome, TYPED, JSON.stringify(s));
    else assert.ok(NOT_TYPED.includes(s.outcome), JSON.stringify(s));
  }
  // Passed on within the bound, korvane types at once; a second more is its own queue and this test's reading of it.
  for (const { code, t } of typedAt.list) {
    const read = scanFrame(net, code).m.read;
    assert.ok(t - read <= bound + 1000, `${code} typed ${t - read} ms after it was read`);
  }
}

// The story of one scan for the report: read, sent, answered, typed.
function timeline(t, net, typedAt, codes, marks) {
  const start = Math.min(...codes.map((c) => scanFrame(net, c)?.m.read ?? Infinity));
  const lines = [...marks];
  for (const code of codes) {
    const f = scanFrame(net, code);
    if (!f) continue;
    lines.push([f.m.read, `${code} read`]);
    for (const x of net.frames) {
      const ids = x.m?.type === "ask" ? x.m.scans.map((s) => s.id) : [x.m?.id];
      if (!ids.includes(f.m.id)) continue;
      const what = x.m.type === "answer" ? `answer ${x.m.state}` : x.m.type === "undelivered" ? `undelivered ${x.m.reason}`
        : x.m.type === "ack" ? `ack ${x.m.action || x.m.error}` : x.m.type;
      lines.push([x.t, `${code} ${x.dir === "up" ? "phone →" : "→ phone"} ${what} (connection ${x.conn})`]);
    }
    for (const y of typedAt.list) if (y.code === code) lines.push([y.t, `${code} typed by korvane`]);
  }
  for (const [at, what] of lines.sort((a, b) => a[0] - b[0])) t.diagnostic(`+${at - start} ms ${what}`);
}

// Short enough to keep the tests quick: the page's bound and the relay's alike.
const BOUND = 1500;
const shortTiming = { maxAge: BOUND, ackWait: 2500, pongWait: 500, backoffMin: 100, backoffMax: 300, tick: 100 };

describe("outages", () => {
  // The first two share a relay (workerd alone: it starts in a second or two) whose bound is as short as the page's.
  let short;
  before(async () => {
    short = await startComputer({ READ_BOUND_MS: String(BOUND) }, { selfHosted: true });
  });
  after(() => short?.stop());

  it("the phone's network cut the moment an answer comes back, then the moment a scan goes out", { timeout: 120000 },
    async (t) => {
      const { korvane, net, typedAt } = await setup(t, short);
      const page = await openPage(t, net, korvane, shortTiming);
      const marks = [];
      const outage = async (code, when) => {
        let cutAt = 0;
        net.on((f) => {
          if (!cutAt && when(f, code)) {
            net.cut();
            cutAt = Date.now();
            marks.push([cutAt, `network cut (${code})`]);
          }
        });
        await typeCode(page, code);
        await eventually(() => assert.ok(cutAt, net.frames.map((f) => `${f.dir} ${f.conn} ${f.text}`).join("\n")), 20000);
        // Longer than the page's answer wait, after which it used to give up on the scan.
        await eventually(() => assert.ok(Date.now() > cutAt + shortTiming.ackWait), 10000);
        await eventually(async () => assert.equal(await page.getAttribute("#status", "data-state"), "down"), 10000);
        net.restore();
        marks.push([Date.now(), `network restored (${code})`]);
        return row(page, code);
      };
      // Korvane typed it; the acknowledgement was lost in the cut.
      const answered = await outage("CUT-ACK", (f, code) => f.dir === "down" && f.m?.type === "ack" &&
        f.m.id === scanFrame(net, code)?.m.id);
      assert.equal(answered.outcome, TYPED);
      // The scan never got through before the cut, and its frame, held meanwhile, arrives late.
      const held = await outage("CUT-SCAN", (f, code) => f.dir === "up" && f.m?.type === "scan" && f.m.code === code);
      assert.ok(NOT_TYPED.includes(held.outcome), JSON.stringify(held));
      await typeCode(page, "AFTER-CUT");
      assert.equal((await row(page, "AFTER-CUT")).outcome, TYPED);
      await checkRows(page, net, typedAt, BOUND);
      assert.deepEqual(typedAt.list.map((x) => x.code), ["CUT-ACK", "AFTER-CUT"]);
      timeline(t, net, typedAt, ["CUT-ACK", "CUT-SCAN"], marks);
    });

  it("a frame held up past the bound is answered too late and never reaches korvane", { timeout: 60000 },
    async (t) => {
      const { korvane, net, typedAt } = await setup(t, short);
      const page = await openPage(t, net, korvane, shortTiming);
      net.hold((f) => f.m?.type === "scan" && f.m.code === "LATE");
      // The frame goes on when the page, past its answer wait, asks about it on the same connection: the relay has
      // it before the question.
      net.on((f) => {
        if (f.dir === "up" && f.m?.type === "ask" && f.m.scans.some((s) => s.id === scanFrame(net, "LATE")?.m.id)) {
          net.release();
        }
      });
      await typeCode(page, "LATE");
      const s = await row(page, "LATE");
      assert.equal(s.outcome, "Not sent: too late to type");
      const id = scanFrame(net, "LATE").m.id;
      assert.ok(net.frames.some((f) => f.dir === "down" && f.m?.id === id &&
        (f.m.reason === "too-late" || f.m.state === "too-late")));
      assert.equal(await page.locator("#history li", { hasText: "LATE" }).locator(".again").isVisible(), true);
      await typeCode(page, "ON-TIME");
      assert.equal((await row(page, "ON-TIME")).outcome, TYPED);
      await checkRows(page, net, typedAt, BOUND);
      assert.deepEqual(typedAt.list.map((x) => x.code), ["ON-TIME"]);
      assert.doesNotMatch(korvane.output(), /LATE"/);
    });

  it("the relay killed the moment a scan goes out; the computer's wait counts from the phone's return",
    { timeout: 120000 }, async (t) => {
      // Workerd alone, which starts again in a second or two. The page waits GRACE for a computer that was there;
      // korvane comes back on its real back-off, after the phone.
      const GRACE = 3500;
      const own = await startComputer({}, { selfHosted: true });
      t.after(() => own.stop());
      const { relay, korvane, net, pcNet, typedAt, failedAt } = await setup(t, own);
      const page = await openPage(t, net, korvane, { grace: GRACE, backoffMin: 100, backoffMax: 300, tick: 100,
        pongWait: 1000 });
      const marks = [];
      let restarted = null, killedOn = 0;
      net.on((f) => {
        if (restarted || f.dir !== "up" || f.m?.type !== "scan" || f.m.code !== "KILL-1") return;
        // After the frame went on its way.
        queueMicrotask(() => {
          killedOn = f.conn;
          marks.push([Date.now(), "relay killed"]);
          // The outage lasts longer than the restart: neither the phone nor korvane gets through until the test
          // lets them, so that it outlasts the page's wait and the phone is back before korvane.
          net.refuse();
          pcNet.refuse();
          restarted = relay.now.restart().then((r) => {
            relay.now = r;
            marks.push([Date.now(), "relay serving again"]);
          });
        });
      });
      net.on((f) => {
        if (killedOn && f.conn > killedOn && f.dir === "down" && f.m?.type === "status" && pcNet.refusing()) {
          marks.push([f.t, `phone back: ${f.text}`]);
          pcNet.refuse(false);
        }
      });
      pcNet.on((f) => f.dir === "up" && f.m?.type === "hello" && marks.push([f.t, "korvane back"]));
      const failures = failedAt.length;
      await typeCode(page, "KILL-1");
      await eventually(() => assert.ok(restarted), 20000);
      // Read while the phone reconnects.
      await eventually(async () => assert.equal(await page.getAttribute("#status", "data-state"), "down"), 10000);
      await typeCode(page, "KILL-2");
      await restarted;
      // The phone gets through 1.5 s before korvane's next attempt (its waits double from 1 s after the drop),
      // once korvane has been away longer than the page's wait: the page's wait then runs out before korvane is back
      // unless it counts from the phone's return.
      let openAt = 0;
      await eventually(() => {
        const fails = failedAt.slice(failures);
        assert.ok(fails.length >= 3);
        const next = fails.at(-1) + 1000 * 2 ** (fails.length - 1);
        assert.ok(next - 1500 > Date.now() + 100);
        openAt = next - 1500;
      }, 60000);
      await eventually(() => assert.ok(Date.now() >= openAt), 20000);
      marks.push([Date.now(), "the phone's network lets it through"]);
      net.refuse(false);
      const [first, second] = [await row(page, "KILL-1", 60000), await row(page, "KILL-2", 60000)];
      // Korvane came back later than the phone; what was read meanwhile waited for it.
      assert.equal(second.outcome, TYPED, JSON.stringify(second));
      assert.ok([TYPED, ...NOT_TYPED].includes(first.outcome), JSON.stringify(first));
      await checkRows(page, net, typedAt, 15000);
      timeline(t, net, typedAt, ["KILL-1", "KILL-2"], marks);
    });
});
