// The relay on workerd alone (scripts/relay --self-hosted), started from a copy of the checkout as an operator would
// start it: the real korvane paired through it, a scan both ways, the pages as wrangler dev serves them, 413, the
// health route, the per-address limits behind a proxy, a restart that keeps what the relay remembers, and an output
// without a key or a code; then the nginx configuration of docs/self-hosting.md in front of it.
import assert from "node:assert/strict";
import { execFileSync, spawn, spawnSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import https from "node:https";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import WebSocket from "ws";
import { restartablePort } from "../../tests/support/processes.mjs";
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
    relay = await relay.restart();
    outputs.push(relay.output);
  };

  before(async () => {
    root = copyCheckout();
    state = fs.mkdtempSync(path.join(os.tmpdir(), "korvane-selfhost-state-"));
    port = await restartablePort();
    await start();
    korvane = await startKorvane(build, relay.origin);
    keys.push(korvane.key);
  });

  after(async () => {
    korvane?.stop();
    await relay?.stop();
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
    // Acks are written with the next scan's record (or within 200 ms): one more scan makes the two above durable.
    const more = await post(relay.origin, JSON.stringify({ key: first.key, code: "4012345678901", id: "self-3" }));
    codes.push("4012345678901");
    assert.equal(more.status, 200, more.body);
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

  after(async () => {
    await Promise.all([dev?.stop(), self?.stop()]);
  });

  const publicDir = path.join(repo, "relay/public");
  const walk = (dir) => fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? walk(path.join(dir, e.name)) : [path.join(dir, e.name)]);

  // What must match: the status, the body and every header but the date, the framing and the ETag's value (a hash
  // of another kind under wrangler dev; its form and its 304 must match). fetch() asks for gzip, as browsers do.
  async function ask(origin, route, init) {
    const res = await fetch(origin + route, { redirect: "manual", signal: AbortSignal.timeout(30000), ...init }).catch((err) => {
      throw new Error(`${origin}${route}: ${err.message}`);
    });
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

// docs/self-hosting.md's nginx configuration in front of the self-hosted relay, run as the user running the test on
// high loopback ports, and its systemd unit checked.
describe("the documented proxy and service", limit, () => {
  const docs = fs.readFileSync(path.join(repo, "docs/self-hosting.md"), "utf8");
  const block = (lang) => {
    const m = docs.match(new RegExp("```" + lang + "\\n([\\s\\S]*?)```"));
    assert.ok(m, `docs/self-hosting.md has a ${lang} block`);
    return m[1];
  };
  let relay;
  let nginx;
  let dir;
  let tlsPort;
  let ca;

  const freePort = () => new Promise((resolve) => {
    const server = net.createServer().listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });

  before(async () => {
    relay = await startWorkerRelay({ selfHosted: true, args: ["--proxy-header", "X-Real-IP"] });
    dir = fs.mkdtempSync(path.join(os.tmpdir(), "korvane-nginx-"));
    execFileSync("openssl", ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
      "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
      "-keyout", path.join(dir, "key.pem"), "-out", path.join(dir, "cert.pem")], { stdio: "ignore" });
    ca = fs.readFileSync(path.join(dir, "cert.pem"));
    tlsPort = await freePort();
    const plainPort = await freePort();
    const relayPort = new URL(relay.origin).port;
    const site = block("nginx")
      .replace("listen 443 ssl http2;", `listen 127.0.0.1:${tlsPort} ssl http2;`)
      .replace("listen 80;", `listen 127.0.0.1:${plainPort};`)
      .replaceAll("127.0.0.1:8787", `127.0.0.1:${relayPort}`)
      .replaceAll("/etc/korvane-relay/tls/", `${dir}/`);
    assert.ok(site.includes(String(tlsPort)) && site.includes(`${dir}/key.pem`) && site.includes(relayPort));
    fs.writeFileSync(path.join(dir, "site.conf"), site);
    // What Debian's /etc/nginx/nginx.conf gives a site, in folders of the test's own.
    const temp = ["client_body", "proxy", "fastcgi", "uwsgi", "scgi"].map((t) => `${t}_temp_path ${dir}/${t};`).join(" ");
    fs.writeFileSync(path.join(dir, "nginx.conf"), `daemon off; master_process off; pid ${dir}/nginx.pid; error_log stderr warn;
${process.getuid() === 0 ? "user root;" : ""}
events { worker_connections 256; }
http { access_log off; ${temp} include ${dir}/site.conf; }
`);
    nginx = spawn("nginx", ["-p", dir, "-c", path.join(dir, "nginx.conf"), "-e", "stderr"], { stdio: ["ignore", "ignore", "pipe"] });
    let errors = "";
    nginx.stderr.on("data", (d) => (errors += d));
    await until(() => errors.includes("emerg") || fs.existsSync(path.join(dir, "nginx.pid")), 20000);
    assert.ok(!errors.includes("emerg"), errors);
  });

  after(async () => {
    nginx?.kill("SIGKILL");
    await relay?.stop();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  const wss = (route, protocols, headers) => new WebSocket(`wss://localhost:${tlsPort}${route}`, protocols, { ca, headers });
  const opened = (ws) => new Promise((resolve, reject) => {
    ws.once("open", resolve);
    ws.once("error", reject);
  });

  function request(route, { method = "GET", body } = {}) {
    return new Promise((resolve, reject) => {
      const req = https.request({ host: "127.0.0.1", servername: "localhost", port: tlsPort, path: route, method, ca }, (res) => {
        let text = "";
        res.setEncoding("utf8");
        res.on("data", (d) => (text += d));
        res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: text }));
      });
      req.on("error", reject);
      req.end(body);
    });
  }

  it("passes a phone's scan and the computer's ack through TLS and WebSocket upgrades", async () => {
    const key = newKey();
    const computer = wss("/tallyhop/api/ws", [], { Authorization: `Bearer ${key}` });
    computer.on("message", (data) => {
      const m = JSON.parse(data.toString());
      if (m.type === "scan") computer.send(JSON.stringify({ type: "ack", id: m.id, ok: true, action: "typed", error: "" }));
    });
    await opened(computer);
    const phone = wss("/tallyhop/api/phone", ["korvane.v1", `key.${key}`]);
    const messages = [];
    phone.on("message", (data) => messages.push(JSON.parse(data.toString())));
    await opened(phone);
    await until(() => messages.some((m) => m.type === "status" && m.computer));
    phone.send(JSON.stringify({ type: "scan", id: "via-nginx", code: "4006381333931" }));
    await until(() => messages.some((m) => m.type === "ack"));
    assert.deepEqual(messages.find((m) => m.type === "ack"), { type: "ack", id: "via-nginx", ok: true, action: "typed", error: "" });
    const res = await request("/tallyhop/api/scan", { method: "POST", body: JSON.stringify({ key, code: "123", id: "post-via-nginx" }) });
    assert.equal(res.status, 200, res.body);
    phone.close();
    computer.close();
  });

  it("serves the health route and the pages, and refuses an oversized POST with 413", async () => {
    const health = await request("/tallyhop/api/health");
    assert.equal(health.status, 200);
    assert.equal(JSON.parse(health.body).ok, true);
    const page = await request("/tallyhop/scan/vendor/zxing_reader.wasm");
    assert.equal(page.headers["content-type"], "application/wasm");
    assert.equal(page.headers["x-content-type-options"], "nosniff");
    const big = await request("/tallyhop/api/scan", { method: "POST", body: JSON.stringify({ key: newKey(), code: "7".repeat(100 * 1024) }) });
    // nginx refuses it at the relay's own limit, so the relay never answers a body still arriving (a 502 here).
    assert.equal(big.status, 413);
    const fits = await request("/tallyhop/api/scan", { method: "POST", body: JSON.stringify({ key: newKey(), code: "7".repeat(60 * 1024) }) });
    assert.equal(fits.status, 404, "a body under the limit reaches the relay, which has no computer for the key");
  });

  it("has the systemd unit of packaging/ word for word, and systemd-analyze finds nothing wrong with it", () => {
    const unit = fs.readFileSync(path.join(repo, "packaging/korvane-relay.service"), "utf8");
    assert.equal(block("ini"), unit);
    const units = fs.mkdtempSync(path.join(os.tmpdir(), "korvane-unit-"));
    try {
      const file = path.join(units, "korvane-relay.service");
      fs.writeFileSync(file, unit.replaceAll("/opt/korvane", repo));
      const result = spawnSync("systemd-analyze", ["verify", file], { encoding: "utf8" });
      assert.equal(result.status, 0, result.stderr);
      assert.equal(result.stderr.trim(), "", "no warning");
    } finally {
      fs.rmSync(units, { recursive: true, force: true });
    }
  });
});

// The self-hosted relay's refusal counts: a line a minute at most, whatever a client sends, and nothing of a request.
describe("the log of refusals", () => {
  it("writes each minute's counts once, when a later minute begins", async () => {
    const { countRefusal, flushRefusals } = await import("../selfhost/log.js");
    const lines = [];
    const log = console.log;
    console.log = (line) => lines.push(JSON.parse(line));
    try {
      const t0 = Date.parse("2026-01-01T10:00:00Z");
      flushRefusals(t0);
      for (let i = 0; i < 5000; i++) countRefusal(i % 2 ? "429 phone" : "401 ws", t0 + i);
      countRefusal("413 scan", t0 + 50000);
      flushRefusals(t0 + 59000);
      assert.equal(lines.length, 0);
      flushRefusals(t0 + 60000);
      flushRefusals(t0 + 61000);
      flushRefusals(t0 + 200000);
      assert.equal(lines.length, 1);
      assert.equal(lines[0].event, "refusals");
      assert.equal(lines[0].minute, "2026-01-01T10:00:00.000Z");
      assert.deepEqual(lines[0].counts, { "401 ws": 2500, "429 phone": 2500, "413 scan": 1 });
    } finally {
      console.log = log;
    }
  });
});
