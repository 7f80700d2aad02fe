// Builds what the scanner page loads into public/tallyhop/scan/vendor/ (git-ignored):
//   - scan.js: the page's modules (scan/scan.js and what it imports) bundled into one. Imported one by one they came
//     as a waterfall of requests, six at a time over HTTP/1.1, which held back a first open by hundreds of
//     milliseconds before the camera could start. The modules stay as they are, for `node --test` and for reading.
//   - reader-worker.js: the reader's worker (scan/reader-worker.js) with ZXing-C++'s reader from zxing-wasm (the copy
//     that barcode-detector depends on) bundled in, and zxing_reader.wasm beside it, so the relay serves both itself
//     and the worker can begin after one request. The page calls the reader directly rather than through
//     barcode-detector's ponyfill: the ponyfill fixes ZXing's options to every retry (inverted images, up to 255
//     symbols), which costs several times more per camera frame than a live view needs.
//   - scan.css: the page's style sheet (scan/scan.css) with the shared theme (shared/theme.css) it imports in front,
//     as one file, so the theme costs no request of its own.
//   - xlsx.js: the spreadsheet writer (shared/xlsx.js, committed, made by scripts/build-xlsx.mjs), which the page
//     imports at its first Export to a spreadsheet, never as it opens; the service worker keeps it for offline use.
//   - version.js: the page's version, for its service worker (sw.js).
// And the help page's style sheet, help.css with the theme, into public/tallyhop/vendor/ (git-ignored too).
// What the Worker, the pages and the control page share lives in relay/shared/, outside public/: the pages get it
// only through these bundles, from their own origin.
// Files are written only when they change, so wrangler's watch on the page's folder settles.
//
//   node scripts/build-page.mjs      (run by `npm ci` in relay/ and before every `wrangler dev` and `wrangler deploy`)
import { createHash } from "node:crypto";
import fs from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";
import * as esbuild from "esbuild";

const relay = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const scan = path.join(relay, "public/tallyhop/scan");
const out = path.join(scan, "vendor");
const helpOut = path.join(relay, "public/tallyhop/vendor");
const require = createRequire(path.join(relay, "package.json"));
const detectorDir = path.dirname(require.resolve("barcode-detector/ponyfill"));
const fromDetector = createRequire(path.join(detectorDir, "x.js"));
const wasm = fromDetector.resolve("zxing-wasm/reader/zxing_reader.wasm");

function fail(message) {
  console.error(`build-page: ${message}`);
  process.exit(1);
}

// Writes `name` in `dir` unless it already holds exactly that; whole or not at all, since a relay running meanwhile
// serves the folder.
function put(name, content, dir = out) {
  const file = path.join(dir, name);
  const bytes = Buffer.from(content);
  if (fs.existsSync(file) && fs.readFileSync(file).equals(bytes)) return false;
  fs.mkdirSync(dir, { recursive: true });
  const part = `${file}.${process.pid}.part`;
  fs.writeFileSync(part, bytes);
  fs.renameSync(part, file);
  return true;
}

const built = {
  "zxing_reader.wasm": fs.readFileSync(wasm),
  "reader-worker.js": await buildWorker(await buildZXing()),
  "scan.js": await buildPage(),
  "scan.css": await buildStyle(path.join(scan, "scan.css")),
  "xlsx.js": fs.readFileSync(path.join(relay, "shared/xlsx.js")),
};
// The writer stays out of what every open loads.
if (built["scan.js"].includes("sharedStrings.xml")) fail("vendor/scan.js holds the spreadsheet writer; it loads at Export");
for (const [name, content] of Object.entries(built)) {
  if (put(name, content)) console.log(`build-page: vendor/${name} ${content.length} bytes`);
}
const helpStyle = await buildStyle(path.join(relay, "public/tallyhop/help.css"));
if (put("help.css", helpStyle, helpOut)) console.log(`build-page: tallyhop/vendor/help.css ${helpStyle.length} bytes`);
// Earlier builds made these; nothing loads them now.
for (const stale of ["zxing-reader.js"]) fs.rmSync(path.join(out, stale), { force: true });
stampVersion();

// ZXing's reader as one module, checked: it reaches no other origin, and its .wasm is the one it expects.
async function buildZXing() {
  // zxing-wasm's default fetches the .wasm from a third-party host. The page overrides that, and this makes the
  // default point at our own copy too, so no path of the code can reach another origin.
  const foreignDefault = /`https:\/\/[^`]*\/zxing-wasm@[^`]*\$\{(\w+)\}`/g;
  const ownWasm = {
    name: "own-wasm",
    setup(build) {
      build.onLoad({ filter: /zxing-wasm[\\/].*\.js$/ }, async (args) => {
        const source = await fs.promises.readFile(args.path, "utf8");
        return { contents: source.replace(foreignDefault, "new URL($1, import.meta.url).href"), loader: "js" };
      });
    },
  };
  const code = await bundle({
    stdin: {
      contents: `export { prepareZXingModule, readBarcodes, ZXING_WASM_SHA256 } from "zxing-wasm/reader";`,
      resolveDir: detectorDir,
      loader: "js",
    },
    plugins: [ownWasm],
  });
  checkNoAddress(code);
  const sha = createHash("sha256").update(fs.readFileSync(wasm)).digest("hex");
  // The JS glue and the .wasm must come from the same zxing-wasm release, or the reader fails on the phone.
  if (!code.includes(sha)) fail(`${wasm} (sha256 ${sha}) is not the .wasm that the bundled reader expects`);
  return code;
}

// The worker with that module in place of its import of "zxing-wasm/reader".
async function buildWorker(zxing) {
  const checked = {
    name: "checked-zxing",
    setup(build) {
      build.onResolve({ filter: /^zxing-wasm\/reader$/ }, () => ({ path: "zxing", namespace: "checked" }));
      build.onLoad({ filter: /.*/, namespace: "checked" }, () => ({ contents: zxing, loader: "js" }));
    },
  };
  const code = await bundle({ entryPoints: [path.join(scan, "reader-worker.js")], plugins: [checked] });
  checkNoAddress(code);
  return code;
}

// The page's modules as one; vendor/version.js stays a file of its own, which the service worker reads too.
async function buildPage() {
  const version = {
    name: "version-apart",
    setup(build) {
      build.onResolve({ filter: /vendor\/version\.js$/ }, () => ({ path: "./version.js", external: true }));
    },
  };
  // Nearly all of it runs as the page opens: Chromium then compiles it all while the file streams in, rather than
  // function by function on the page's thread as each is first called (a worker's script is not streamed).
  return bundle({ entryPoints: [path.join(scan, "scan.js")], plugins: [version],
    banner: { js: "//# allFunctionsCalledOnLoad" } });
}

// A style sheet with what it imports (the shared theme) in front, as one.
async function buildStyle(entry) {
  return bundle({ entryPoints: [entry], loader: { ".css": "css" } });
}

async function bundle(options) {
  const result = await esbuild.build({
    bundle: true,
    format: "esm",
    target: "es2020",
    minify: true,
    legalComments: "eof",
    write: false,
    logLevel: "warning",
    ...options,
  });
  return result.outputFiles[0].text;
}

// The page loads nothing from another origin: third-party code may hold no web address at all.
function checkNoAddress(code) {
  const address = code.match(/https?:\/\/[^\s"'`)]*/);
  if (address) fail(`the reader still holds ${address[0]}; zxing-wasm's default changed shape`);
}

// The files the installed app needs to open with no network, and a version that changes with any of them: the
// service worker (scan/sw.js) caches them under that version, and a new version takes effect on the next open.
// The page's own modules and style sheet are not among them: it loads their bundles.
function stampVersion() {
  const files = [
    ...fs.readdirSync(scan).filter((f) => /\.(png|svg|webmanifest)$/.test(f)),
    ...Object.keys(built).map((f) => `vendor/${f}`),
  ].sort();
  const hash = createHash("sha256");
  for (const f of ["index.html", ...files]) hash.update(f).update("\0").update(fs.readFileSync(path.join(scan, f)));
  const version = hash.digest("hex").slice(0, 16);
  // The page imports it too, to ask for what it loads later in this version (see sw.js).
  const cached = ["./", ...files, "vendor/version.js"];
  const text = `// Made by relay/scripts/build-page.mjs.\nglobalThis.korvanePage = ${JSON.stringify({ version, files: cached })};\n`;
  if (put("version.js", text)) console.log(`build-page: scanner page version ${version}`);
}
