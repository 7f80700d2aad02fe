// The relay on workerd alone (scripts/relay --self-hosted), started from a copy of the checkout as an operator would
// start it: the real korvane paired through it, a scan both ways, the pages as wrangler dev serves them, 413, the
// health route, the per-address limits behind a proxy, a restart that keeps what the relay remembers, and an output
// without a key or a code.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import WebSocket from "ws";
import { connectPhone, repo, startKorvane, startWorkerRelay, until } from "./local.mjs";

const build = path.resolve(process.env.KORVANE_BUILD || path.join(repo, "build/release"));
const limit = { timeout: 180000 };
const openingsPerMinute = 5;

// The checkout's files as git sees them (committed or not, never ignored ones), with the relay's npm packages linked
// in: what an operator has after a clone and scripts/setup, without this checkout's built or stored files.
function copyCheckout() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "korvane-selfhost-checkout-"));
  const files = execFileSync("git", ["ls-files", "-z", "--cached", "--others", "--exclude-standard"], { cwd: repo, encoding: "utf8" })
    .split("\0").filter(Boolean);
  for (const file of files) {
    const from = path.join(repo, file);
    if (!fs.existsSync(from) || fs.lstatSync(from).isDirectory()) continue;
    fs.mkdirSync(path.dirname(path.join(root, file)), { recursive: true });
    fs.copyFileSync(from, path.join(root, file));
    fs.chmodSync(path.join(root, file), fs.statSync(from).mode);
  }
  fs.symlinkSync(path.join(repo, "relay/node_modules"), path.join(root, "relay/node_modules"));
  // A small limit on openings, so the test reaches it; in wrangler.jsonc, which the self-hosted relay is made from.
  const config = path.join(root, "relay/wrangler.jsonc");
  const text = fs.readFileSync(config, "utf8");
  const limited = text.replace(/("SOCKET_OPENINGS",[^}]*"limit": )\d+/, `$1${openingsPerMinute}`);
  assert.notEqual(limited, text, "wrangler.jsonc's SOCKET_OPENINGS limit");
  fs.writeFileSync(config, limited);
  return root;
}

// A loopback port below the ephemeral range, so nothing else is given it while the relay restarts.
async function restartablePort() {
  const low = Number(fs.readFileSync("/proc/sys/net/ipv4/ip_local_port_range", "utf8").trim().split(/\s+/)[0]);
  for (;;) {
    const port = 10000 + Math.floor(Math.random() * (low - 10000));
    const free = await new Promise((resolve) => {
      const server = net.createServer();
      server.once("error", () => resolve(false));
      server.listen(port, "127.0.0.1", () => server.close(() => resolve(true)));
    });
    if (free) return port;
  }
}

const newKey = () => crypto.randomBytes(24).toString("base64url");

// A phone's WebSocket opening with these headers: 101 or the refusal's status.
function opening(origin, headers) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`${origin.replace(/^http/, "ws")}/tallyhop/api/phone`, ["korvane.v1", `key.${newKey()}`], { headers });
    ws.once("open", () => {
      ws.close();
      resolve(101);
    });
    ws.once("unexpected-response", (_, res) => {
      res.resume();
      resolve(res.statusCode);
    });
    ws.once("error", reject);
  });
}

async function post(origin, body, init = {}) {
  const res = await fetch(`${origin}/tallyhop/api/scan`, { method: "POST", body, ...init });
  return { status: res.status, body: await res.text() };
}

describe("the relay self-hosted on workerd alone", limit, () => {
  let root;
  let state;
  let port;
  let relay;
  let korvane;
  const outputs = [];
  const codes = [];
  const keys = [];
  const start = async () => {
    relay = await startWorkerRelay({ selfHosted: true, root, state, port, args: ["--proxy-header", "X-Real-IP"] });
    outputs.push(relay.output);
  };
  const restart = async () => {
    relay.stop();
    await start();
  };

  before(async () => {
    root = copyCheckout();
    state = fs.mkdtempSync(path.join(os.tmpdir(), "korvane-selfhost-state-"));
    port = await restartablePort();
    await start();
    korvane = await startKorvane(build, relay.origin);
    keys.push(korvane.key);
  });

  after(() => {
    korvane?.stop();
    relay?.stop();
    for (const dir of [root, state]) if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  it("prints its origin and its storage, and answers the health route", async () => {
    assert.match(relay.output(), new RegExp(`Ready on http://127\\.0\\.0\\.1:${port}\\b`));
    assert.match(relay.output(), new RegExp(`storage in ${state}\\n`));
    const res = await fetch(`${relay.origin}/tallyhop/api/health`);
    assert.equal(res.status, 200);
    assert.equal(res.headers.get("content-type"), "application/json");
    const body = await res.json();
    assert.deepEqual(Object.keys(body).sort(), ["ok", "version"]);
    assert.equal(body.ok, true);
    assert.match(body.version, /^[0-9a-f]{16}$/);
  });

  it("types a phone's scan and a POST once each through the real korvane, and acknowledges both", limit, async () => {
    const phone = await connectPhone(relay.origin, korvane.key);
    await until(() => phone.messages.some((m) => m.type === "status" && m.computer), 20000);
    phone.scan("self-1", "4006381333931");
    codes.push("4006381333931");
    await until(() => phone.acks.has("self-1"), 20000);
    assert.deepEqual(phone.acks.get("self-1"), [{ type: "ack", id: "self-1", ok: true, action: "typed", error: "" }]);
    phone.close();
    const res = await post(relay.origin, JSON.stringify({ key: korvane.key, code: "9780201379624", id: "self-2" }));
    codes.push("9780201379624");
    assert.equal(res.status, 200, res.body);
    assert.equal(JSON.parse(res.body).action, "typed");
    await until(() => (korvane.output().match(/DRY RUN typed/g) ?? []).length === 2, 20000);
  });

  it("refuses an oversized POST with 413, with or without a length", async () => {
    const big = JSON.stringify({ key: korvane.key, code: "7".repeat(100 * 1024), id: "big" });
    for (const init of [{}, { duplex: "half", body: new Blob([big]).stream() }]) {
      const res = await post(relay.origin, big, init);
      assert.equal(res.status, 413);
      assert.deepEqual(JSON.parse(res.body), { ok: false, error: "The request body is too large" });
    }
  });

  it("limits openings per address from the proxy's header, and ignores a client's CF-Connecting-IP", async () => {
    const limited = "203.0.113.7";
    for (let i = 0; i < openingsPerMinute; i++) assert.equal(await opening(relay.origin, { "X-Real-IP": limited }), 101);
    assert.equal(await opening(relay.origin, { "X-Real-IP": limited }), 429);
    // A client naming the limited address itself changes nothing, either way.
    assert.equal(await opening(relay.origin, { "X-Real-IP": "203.0.113.8", "CF-Connecting-IP": "203.0.113.99" }), 101);
    for (let i = 0; i < openingsPerMinute + 1; i++)
      assert.equal(await opening(relay.origin, { "CF-Connecting-IP": "203.0.113.50" }), 101);
    // Another address is counted apart; an IPv6 one by its /64.
    assert.equal(await opening(relay.origin, { "X-Real-IP": "2001:db8:1:2::1" }), 101);
  });

  it("keeps the remembered ids and the replaced mark across restarts", limit, async () => {
    // No computer: an id the relay forgot would be answered "offline", so an ack can only come from its storage.
    const first = korvane;
    first.stop();
    await restart();
    const phone = await connectPhone(relay.origin, first.key);
    phone.scan("self-1", "4006381333931");
    await until(() => phone.acks.has("self-1"), 20000);
    assert.deepEqual(phone.acks.get("self-1"), [{ type: "ack", id: "self-1", ok: true, action: "typed", error: "" }]);
    const res = await post(relay.origin, JSON.stringify({ key: first.key, code: "9780201379624", id: "self-2" }));
    assert.equal(res.status, 200, res.body);
    assert.equal(JSON.parse(res.body).action, "typed");
    phone.close();

    // A new pairing code marks the old key replaced; a phone with that key hears so after a restart too.
    korvane = await startKorvane(build, relay.origin);
    const old = korvane.key;
    await korvane.control("POST", "/api/pair");
    await until(() => korvane.currentKey() !== old);
    const stale = await connectPhone(relay.origin, old);
    await until(() => stale.messages.some((m) => m.type === "status" && m.replaced), 20000);
    stale.close();
    await restart();
    const later = await connectPhone(relay.origin, old);
    await until(() => later.messages.some((m) => m.type === "status"), 20000);
    assert.deepEqual(later.messages.find((m) => m.type === "status"), { type: "status", computer: false, replaced: true });
    later.scan("after-restart", "5901234123457");
    codes.push("5901234123457");
    assert.deepEqual(await later.next("undelivered"), { type: "undelivered", id: "after-restart", reason: "replaced" });
    later.close();
    keys.push(first.key, old, korvane.currentKey());
  });

  it("writes no pairing key and no code in its output", () => {
    const all = outputs.map((o) => o()).join("\n");
    assert.ok(all.length > 0);
    for (const secret of [...keys, ...codes]) assert.ok(!all.includes(secret), `output holds ${secret.slice(0, 4)}…`);
    // What it writes besides its start lines is JSON, a line each.
    for (const line of all.split("\n").filter((l) => l && !/^(relay: |Ready on )/.test(l))) assert.doesNotThrow(() => JSON.parse(line), line);
  });
});

// Every page of public/ and the paths around them, asked of wrangler dev and of the self-hosted relay alike.
describe("the pages and refusals, self-hosted as under wrangler dev", limit, () => {
  let dev;
  let self;

  before(async () => {
    [dev, self] = await Promise.all([startWorkerRelay(), startWorkerRelay({ selfHosted: true })]);
  });

  after(() => {
    dev?.stop();
    self?.stop();
  });

  const publicDir = path.join(repo, "relay/public");
  const walk = (dir) => fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? walk(path.join(dir, e.name)) : [path.join(dir, e.name)]);

  // What must match: the status, the body and every header but the date, the framing and the ETag's value (a hash
  // of another kind under wrangler dev; its form and its 304 must match). fetch() asks for gzip, as browsers do.
  async function ask(origin, route, init) {
    const res = await fetch(origin + route, { redirect: "manual", ...init });
    const body = Buffer.from(await res.arrayBuffer());
    const headers = {};
    // (wrangler dev also says gzip of an empty body.)
    const framing = ["date", "content-length", "transfer-encoding", "connection", "keep-alive", ...(body.length ? [] : ["content-encoding"])];
    for (const [name, value] of res.headers)
      if (!framing.includes(name))
        headers[name] = name === "etag" ? value.replace(/^"[0-9a-f]{32}"$/, '"hash"') : value;
    return { status: res.status, headers, body: crypto.createHash("sha256").update(body).digest("hex"), etag: res.headers.get("etag") };
  }

  it("serves every asset with the same status, type and headers", async () => {
    const files = walk(publicDir).map((f) => "/" + path.relative(publicDir, f).split(path.sep).join("/"));
    assert.ok(files.includes("/tallyhop/scan/vendor/zxing_reader.wasm"));
    const routes = [...files, "/", "/?from=here", "/tallyhop", "/tallyhop?x=1", "/tallyhop/scan", "/tallyhop/scan/index",
      "/tallyhop/scan/vendor", "/tallyhop/scan/vendor/", "/tallyhop/nope", "/nope.html", "/tallyhop/%73can/scan.js",
      "/tallyhop/api/nope", "/tallyhop/api/health"];
    for (const route of routes) {
      const [a, b] = await Promise.all([ask(dev.origin, route), ask(self.origin, route)]);
      assert.deepEqual({ status: b.status, headers: b.headers, body: b.body }, { status: a.status, headers: a.headers, body: a.body }, route);
      if (a.etag) {
        const [a304, b304] = await Promise.all([ask(dev.origin, route, { headers: { "If-None-Match": a.etag } }),
          ask(self.origin, route, { headers: { "If-None-Match": b.etag } })]);
        assert.deepEqual(b304, { ...a304, etag: b.etag }, `${route} revalidated`);
        assert.equal(b304.status, 304);
      }
    }
    for (const init of [{ method: "HEAD" }, { method: "POST", body: "x" }, { headers: { Authorization: "Bearer x" } }]) {
      const [a, b] = await Promise.all([ask(dev.origin, "/tallyhop/help.css", init), ask(self.origin, "/tallyhop/help.css", init)]);
      assert.deepEqual({ ...b, etag: null }, { ...a, etag: null }, init.method ?? "Authorization");
    }
  });

  it("refuses an oversized POST the same way", async () => {
    const big = JSON.stringify({ key: newKey(), code: "7".repeat(100 * 1024) });
    for (const chunked of [false, true]) {
      const init = () => (chunked ? { duplex: "half", body: new Blob([big]).stream() } : {});
      const [a, b] = await Promise.all([post(dev.origin, big, init()), post(self.origin, big, init())]);
      assert.equal(a.status, 413);
      assert.deepEqual(b, a);
    }
  });
});
