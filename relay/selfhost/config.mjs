// Makes workerd's configuration for the relay from wrangler.jsonc and public/: the Worker bundled as wrangler bundles
// it, its variables, its Durable Object classes (SQLite ones with enableSql) stored on local disk, its rate limits,
// and a front (front.js) in the same isolate, serving public/ as Cloudflare's static assets do. Files are copied into
// `out`, so a page rebuilt while the relay runs changes nothing until the next start, as a deployment changes nothing
// until the next.
import { execSync } from "node:child_process";
import { createHash } from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import * as esbuild from "esbuild";

const here = path.dirname(fileURLToPath(import.meta.url));
const limiterModule = "korvane-selfhost:ratelimit";

// wrangler.jsonc as JSON: comments and trailing commas dropped outside strings.
export function readJsonc(text) {
  let out = "";
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === '"') {
      let j = i + 1;
      while (j < text.length && text[j] !== '"') j += text[j] === "\\" ? 2 : 1;
      out += text.slice(i, j + 1);
      i = j;
    } else if (c === "/" && text[i + 1] === "/") {
      while (i < text.length && text[i] !== "\n") i++;
      out += "\n";
    } else if (c === "/" && text[i + 1] === "*") {
      i = text.indexOf("*/", i + 2) + 1;
      if (i === 0) throw new Error("wrangler.jsonc: unterminated comment");
    } else out += c;
  }
  return JSON.parse(out.replace(/,(\s*[}\]])/g, "$1"));
}

// Cloudflare's content types for what public/ holds; text types carry their charset as there. A file of another
// kind stops the start rather than go out with a type Cloudflare wouldn't give it.
const types = {
  html: "text/html", css: "text/css", js: "text/javascript", mjs: "text/javascript", txt: "text/plain",
  json: "application/json", map: "application/json", wasm: "application/wasm", webmanifest: "application/manifest+json",
  svg: "image/svg+xml", png: "image/png", jpg: "image/jpeg", jpeg: "image/jpeg", gif: "image/gif", webp: "image/webp",
  ico: "image/vnd.microsoft.icon", avif: "image/avif", woff2: "font/woff2", woff: "font/woff", xml: "text/xml",
  pdf: "application/pdf", mp4: "video/mp4", webm: "video/webm",
};
function contentType(file) {
  const type = types[path.extname(file).slice(1).toLowerCase()];
  if (!type) throw new Error(`no content type known for ${file}; add its extension to selfhost/config.mjs`);
  return type.startsWith("text/") ? `${type}; charset=utf-8` : type;
}

// public/_redirects: "from to [status]" a line.
export function parseRedirects(text) {
  const rules = [];
  for (const line of text.split("\n")) {
    const t = line.trim();
    if (!t || t.startsWith("#")) continue;
    const [from, to, status = "302"] = t.split(/\s+/);
    if (!to) throw new Error(`_redirects: no destination in "${t}"`);
    rules.push({ from, to, status: Number(status) });
  }
  return rules;
}

// public/_headers: a path line, then its headers indented ("Name: value", or "! Name" to remove one).
export function parseHeaders(text) {
  const rules = [];
  for (const line of text.split("\n")) {
    if (!line.trim() || line.trim().startsWith("#")) continue;
    if (!/^\s/.test(line)) {
      rules.push({ from: line.trim(), set: [], unset: [] });
      continue;
    }
    const rule = rules.at(-1);
    if (!rule) throw new Error(`_headers: a header before any path: "${line.trim()}"`);
    const t = line.trim();
    if (t.startsWith("!")) rule.unset.push(t.slice(1).trim());
    else {
      const at = t.indexOf(":");
      if (at < 1) throw new Error(`_headers: not a header: "${t}"`);
      rule.set.push([t.slice(0, at).trim(), t.slice(at + 1).trim()]);
    }
  }
  return rules;
}

function walk(dir, base = dir) {
  const files = [];
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) files.push(...walk(full, base));
    else if (entry.isFile()) files.push(path.relative(base, full).split(path.sep).join("/"));
  }
  return files.sort();
}

function pageVersion(text) {
  const m = /"version":"([0-9a-f]+)"/.exec(text);
  return m ? m[1] : "unknown";
}

// A Cap'n Proto text literal.
function str(text) {
  if (!/^[\x20-\x7e\n\t]*$/.test(text)) throw new Error(`not plain ASCII: ${text.slice(0, 40)}`);
  return JSON.stringify(text);
}

export async function buildConfig({ relay, out, state, vars = {}, proxyHeader = null, tls = null }) {
  const wrangler = readJsonc(fs.readFileSync(path.join(relay, "wrangler.jsonc"), "utf8"));
  if (wrangler.build?.command) execSync(wrangler.build.command, { cwd: relay, stdio: ["ignore", "ignore", "inherit"] });

  // The Worker, bundled from its entry and everything it imports (the shared page code too), as wrangler does.
  await esbuild.build({
    entryPoints: [path.join(relay, wrangler.main)], bundle: true, format: "esm", platform: "neutral",
    conditions: ["workerd", "worker", "browser"], external: ["cloudflare:*", "node:*"], outfile: path.join(out, "relay.js"),
    logLevel: "error",
  });

  // The static pages, each file a data module of the front.
  const publicDir = path.join(relay, wrangler.assets.directory);
  const special = new Set(["_headers", "_redirects", ".assetsignore"]);
  const files = walk(publicDir).filter((f) => !special.has(f) && !f.split("/").some((p) => p.startsWith(".")));
  fs.mkdirSync(path.join(out, "files"));
  const entries = [];
  const imports = [];
  files.forEach((file, i) => {
    const bytes = fs.readFileSync(path.join(publicDir, file));
    fs.writeFileSync(path.join(out, "files", String(i)), bytes);
    const etag = createHash("sha256").update(bytes).digest("hex").slice(0, 32);
    imports.push(`import f${i} from "./files/${i}";`);
    entries.push(`  [${JSON.stringify("/" + file)}, { body: f${i}, type: ${JSON.stringify(contentType(file))}, etag: "${etag}" }],`);
  });
  const optional = (name) => (fs.existsSync(path.join(publicDir, name)) ? fs.readFileSync(path.join(publicDir, name), "utf8") : "");
  const site = [
    "// Made by selfhost/config.mjs from public/.",
    ...imports,
    "export const site = {",
    "  files: new Map([",
    ...entries,
    "  ]),",
    `  redirects: ${JSON.stringify(parseRedirects(optional("_redirects")))},`,
    `  headers: ${JSON.stringify(parseHeaders(optional("_headers")))},`,
    "};",
    `export const settings = ${JSON.stringify({ proxyHeader, version: pageVersion(optional("tallyhop/scan/vendor/version.js")) })};`,
    "",
  ].join("\n");
  fs.writeFileSync(path.join(out, "site.js"), site);
  for (const name of ["front.js", "assets.js", "log.js", "ratelimit.js"]) fs.copyFileSync(path.join(here, name), path.join(out, name));


  // The Worker's bindings as wrangler.jsonc declares them.
  const bindings = [];
  for (const [name, value] of Object.entries({ ...wrangler.vars, ...vars }))
    bindings.push(`(name = ${str(name)}, text = ${str(String(value))})`);
  bindings.push(`(name = ${str(wrangler.assets.binding)}, service = (name = "relay", entrypoint = "Assets"))`);
  const sqlite = new Set((wrangler.migrations ?? []).flatMap((m) => m.new_sqlite_classes ?? []));
  const classes = new Set();
  for (const b of wrangler.durable_objects?.bindings ?? []) {
    if (b.script_name) throw new Error(`${b.name}: objects of another Worker aren't served here`);
    bindings.push(`(name = ${str(b.name)}, durableObjectNamespace = (className = ${str(b.class_name)}))`);
    classes.add(b.class_name);
  }
  for (const r of wrangler.ratelimits ?? [])
    bindings.push(`(name = ${str(r.name)}, wrapped = (moduleName = "${limiterModule}", innerBindings = [` +
      `(name = "limit", json = "${Number(r.simple.limit)}"), (name = "period", json = "${Number(r.simple.period)}")]))`);
  // The key names the class's storage folder: it must never change, or a restart finds nothing of what was stored.
  const namespaces = [...classes].map((c) =>
    `(className = ${str(c)}, uniqueKey = ${str(`${wrangler.name}.${c}`)}, enableSql = ${sqlite.has(c)})`);

  const compat = `compatibilityDate = ${str(wrangler.compatibility_date)}, compatibilityFlags = [${
    (wrangler.compatibility_flags ?? []).map(str).join(", ")}]`;
  const http = ["forwardedProtoHeader = \"X-Forwarded-Proto\""].filter(() => proxyHeader);
  const socket = tls
    ? `https = (options = (${http.join(", ")}), tlsOptions = (keypair = (privateKey = ${str(tls.key)}, certificateChain = ${str(tls.cert)})))`
    : `http = (${http.join(", ")})`;
  const config = `# Made by relay/selfhost/config.mjs from wrangler.jsonc at every start; changes here are lost.
using Workerd = import "/workerd/workerd.capnp";

const config :Workerd.Config = (
  services = [
    (name = "relay", worker = .relay),
    (name = "storage", disk = (path = ${str(path.resolve(state))}, writable = true)),
    # Nothing the relay runs reaches out.
    (name = "nowhere", network = (allow = [])),
  ],
  sockets = [(name = "http", service = "relay", ${socket})],
  logging = (structuredLogging = true),
  extensions = [(modules = [(name = "${limiterModule}", internal = true, esModule = embed "ratelimit.js")])],
);

const relay :Workerd.Worker = (
  modules = [
    # The first module is the main one: front.js wraps the Worker's relay.js.
    (name = "front.js", esModule = embed "front.js"),
    (name = "relay.js", esModule = embed "relay.js"),
    (name = "assets.js", esModule = embed "assets.js"),
    (name = "log.js", esModule = embed "log.js"),
    (name = "site.js", esModule = embed "site.js"),
${files.map((_, i) => `    (name = "files/${i}", data = embed "files/${i}"),`).join("\n")}
  ],
  ${compat},
  bindings = [
    ${bindings.join(",\n    ")},
  ],
  durableObjectNamespaces = [
    ${namespaces.join(",\n    ")},
  ],
  durableObjectStorage = (localDisk = "storage"),
  globalOutbound = "nowhere",
);
`;
  const file = path.join(out, "relay.capnp");
  fs.writeFileSync(file, config, { mode: 0o600 });
  return { file };
}
