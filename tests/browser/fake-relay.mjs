// A stand-in relay for what the real one can't be made to do on cue: it serves the scanner page from relay/public
// with the relay's own headers, and lets a test say what the phones hear (a paused computer, a replaced pairing, an
// undelivered scan) and see what they send. Fakes prove what the page sends and shows, not what gets typed.
import { execFile } from "node:child_process";
import http from "node:http";
import fs from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { promisify } from "node:util";
import { relayDir } from "./scanner-harness.mjs";

const publicDir = path.join(relayDir, "public");
const types = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css",
  ".svg": "image/svg+xml", ".png": "image/png", ".webp": "image/webp", ".wasm": "application/wasm", ".webmanifest": "application/manifest+json" };

// The headers that relay/public/_headers gives every page.
function pageHeaders() {
  const lines = fs.readFileSync(path.join(publicDir, "_headers"), "utf8").split("\n");
  return Object.fromEntries(lines.filter((l) => /^\s+[\w-]+:/.test(l)).map((l) => {
    const i = l.indexOf(":");
    return [l.slice(0, i).trim(), l.slice(i + 1).trim()];
  }));
}

let pageBuilt = null;

// -> { origin, phones: [{ key, scans, send(message) }], sent: every scan of every phone so far, status(message) to every
// phone, serve(path, edit), close() }.
// `answer(scan, phone)` may answer each scan; by default none is answered.
export async function startFakeRelay({ answer = () => {} } = {}) {
  // The page loads its modules' bundle: made from the modules as they are now, as the real relay does on start.
  pageBuilt ??= promisify(execFile)(process.execPath, [path.join(relayDir, "scripts/build-page.mjs")]);
  await pageBuilt;
  const { WebSocketServer } = createRequire(path.join(relayDir, "package.json"))("ws");
  const headers = pageHeaders();
  let status = { type: "status", computer: true };
  const statusOf = new Map();   // pairing key -> what its phones hear, when a test set it for that key alone
  const phones = [];
  const replaced = new Map();
  const sent = [];
  const server = http.createServer((req, res) => {
    const pathname = decodeURIComponent(new URL(req.url, "http://x").pathname);
    let file = path.join(publicDir, pathname);
    if (!file.startsWith(publicDir + path.sep)) return res.writeHead(404).end();
    if (file.endsWith("/")) file += "index.html";
    fs.readFile(file, (err, body) => {
      if (err) return res.writeHead(404).end();
      if (replaced.has(pathname)) body = replaced.get(pathname)(body.toString());
      res.writeHead(200, { ...headers, "Content-Type": types[path.extname(file)] ?? "application/octet-stream" });
      res.end(body);
    });
  });
  const wss = new WebSocketServer({ noServer: true, handleProtocols: (p) => (p.has("korvane.v1") ? "korvane.v1" : false) });
  server.on("upgrade", (req, socket, head) => {
    if (!req.url.startsWith("/tallyhop/api/phone")) return socket.destroy();
    wss.handleUpgrade(req, socket, head, (ws) => {
      // The pairing key it connected with, from its subprotocols.
      const key = (req.headers["sec-websocket-protocol"] ?? "").split(",").map((p) => p.trim())
        .find((p) => p.startsWith("key."))?.slice(4);
      const phone = { key, scans: [], send: (m) => ws.send(JSON.stringify(m)), close: () => ws.terminate() };
      phones.push(phone);
      ws.on("message", (data) => {
        const text = String(data);
        if (text === "ping") return ws.send("pong");
        const m = JSON.parse(text);
        phone.scans.push(m);
        sent.push(m);
        answer(m, phone);
      });
      ws.on("close", () => phones.splice(phones.indexOf(phone), 1));
      phone.send(statusOf.get(key) ?? status);
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    origin,
    phones,
    sent,
    // To every phone, or with `key` to that pairing's phones only (now and when they connect).
    status(m, key) {
      const s = { type: "status", ...m };
      if (key) statusOf.set(key, s);
      else status = s;
      for (const p of phones) if (!key || p.key === key) p.send(s);
    },
    // From now on the page's file at `pathname` is served as edit(its text) returns it: a new build of the page.
    serve(pathname, edit) {
      replaced.set(pathname, edit);
    },
    // Stops taking connections and drops every phone, as a phone without network sees it.
    async close() {
      for (const c of wss.clients) c.terminate();
      server.closeAllConnections();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}
