// Builds the scanner page's barcode reader into public/tallyhop/scan/vendor/ (git-ignored), and stamps the page's
// version there (vendor/version.js, for its service worker): ZXing-C++'s reader from
// zxing-wasm (the copy that barcode-detector depends on) bundled as one module, and its .wasm beside it, so the relay
// serves both itself. The page calls the reader directly rather than through barcode-detector's ponyfill: the ponyfill
// fixes ZXing's options to every retry (inverted images, up to 255 symbols), which costs several times more per
// camera frame than a live view needs.
//
//   node scripts/build-page.mjs      (run by `npm ci` in relay/; quick when nothing changed)
import { createHash } from "node:crypto";
import fs from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";
import * as esbuild from "esbuild";

const relay = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const out = path.join(relay, "public/tallyhop/scan/vendor");
const require = createRequire(path.join(relay, "package.json"));
const detectorDir = path.dirname(require.resolve("barcode-detector/ponyfill"));
const fromDetector = createRequire(path.join(detectorDir, "x.js"));
const wasm = fromDetector.resolve("zxing-wasm/reader/zxing_reader.wasm");
const bundle = path.join(out, "zxing-reader.js");
const wasmOut = path.join(out, path.basename(wasm));

function fail(message) {
  console.error(`build-page: ${message}`);
  process.exit(1);
}

const newer = (a, b) => fs.existsSync(b) && fs.statSync(b).mtimeMs >= fs.statSync(a).mtimeMs;
if (!(newer(wasm, wasmOut) && newer(wasm, bundle) && newer(fileURLToPath(import.meta.url), bundle))) await buildReader();
stampVersion();

// The files the installed app needs to open with no network, and a version that changes with any of them: the
// service worker (scan/sw.js) caches them under that version, and a new version takes effect on the next open.
function stampVersion() {
  const scan = path.dirname(out);
  const files = [...fs.readdirSync(scan), ...fs.readdirSync(out).map((f) => `vendor/${f}`)]
    .filter((f) => /\.(js|css|png|svg|webmanifest|wasm)$/.test(f) && f !== "sw.js" && f !== "vendor/version.js")
    .sort();
  const hash = createHash("sha256");
  for (const f of ["index.html", ...files]) hash.update(f).update("\0").update(fs.readFileSync(path.join(scan, f)));
  const version = hash.digest("hex").slice(0, 16);
  // The page imports it too, to ask for what it loads later in this version (see sw.js).
  const cached = ["./", ...files, "vendor/version.js"];
  const text = `// Made by relay/scripts/build-page.mjs.\nglobalThis.korvanePage = ${JSON.stringify({ version, files: cached })};\n`;
  const file = path.join(out, "version.js");
  if (fs.existsSync(file) && fs.readFileSync(file, "utf8") === text) return;
  fs.writeFileSync(file, text);
  console.log(`build-page: scanner page version ${version}`);
}

async function buildReader() {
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

  const result = await esbuild.build({
    stdin: {
      contents: `export { prepareZXingModule, readBarcodes, ZXING_WASM_SHA256 } from "zxing-wasm/reader";`,
      resolveDir: detectorDir,
      loader: "js",
    },
    bundle: true,
    format: "esm",
    target: "es2020",
    minify: true,
    legalComments: "eof",
    write: false,
    logLevel: "warning",
    plugins: [ownWasm],
  });
  const code = result.outputFiles[0].text;

  // The page loads nothing from another origin: the bundle may hold no web address at all.
  const address = code.match(/https?:\/\/[^\s"'`)]*/);
  if (address) fail(`the bundle still holds ${address[0]}; zxing-wasm's default changed shape`);
  const wasmBytes = fs.readFileSync(wasm);
  const sha = createHash("sha256").update(wasmBytes).digest("hex");
  // The JS glue and the .wasm must come from the same zxing-wasm release, or the reader fails on the phone.
  if (!code.includes(sha)) fail(`${wasm} (sha256 ${sha}) is not the .wasm that the bundled reader expects`);

  fs.mkdirSync(out, { recursive: true });
  fs.writeFileSync(bundle, code);
  fs.writeFileSync(wasmOut, wasmBytes);
  console.log(`build-page: ${path.relative(relay, bundle)} ${code.length} bytes, ${path.basename(wasm)} ${wasmBytes.length} bytes`);
}
