// Makes relay/shared/xlsx.js, the .xlsx writer both pages load: shared/xlsx-source.js bundled with write-excel-file
// and fflate (relay's devDependencies), minified, their licences in front. The result is committed, so neither the
// scanner page's build nor Korvane's C++ build needs this library or Node; run this after changing xlsx-source.js
// or the library's version (a page test fails while the committed file differs from what this makes).
//
//   node scripts/build-xlsx.mjs
import fs from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import * as esbuild from "esbuild";

const relay = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
export const xlsxFile = path.join(relay, "shared/xlsx.js");
const require = createRequire(path.join(relay, "package.json"));
const libraryDir = path.dirname(require.resolve("write-excel-file/package.json"));
const fflateDir = path.dirname(require.resolve("fflate/package.json", { paths: [libraryDir] }));

// The pages allow no worker from a blob: URL, which fflate's asynchronous zip starts for a part over 160 kB (a few
// thousand scans): its synchronous zip makes the same archive on the page's own thread.
const syncZip = {
  name: "sync-zip",
  setup(build) {
    build.onResolve({ filter: /^fflate$/ }, (args) => (/zipToArrayBuffer\.js$/.test(args.importer)
      ? { path: "zip", namespace: "sync-zip" } : undefined));
    build.onLoad({ filter: /.*/, namespace: "sync-zip" }, () => ({
      resolveDir: libraryDir,
      loader: "js",
      contents: `import { zipSync } from "fflate";
        export function zip(files, done) {
          let archive;
          try { archive = zipSync(files); } catch (e) { done(e, null); return; }
          done(null, archive);
        }`,
    }));
  },
};

// The library looks shared strings up in a plain object, where a code such as "constructor" or "__proto__" finds
// what every object inherits and the cell gets garbage: a map without a prototype finds only the codes.
const ownStrings = {
  name: "own-strings",
  setup(build) {
    build.onLoad({ filter: /initializeSharedStrings\.js$/ }, async (args) => {
      const source = await fs.promises.readFile(args.path, "utf8");
      const plain = "var sharedStringIdByString = {};";
      if (!source.includes(plain)) throw new Error(`${args.path} changed shape: check its lookup of shared strings`);
      return { contents: source.replace(plain, "var sharedStringIdByString = Object.create(null);"), loader: "js" };
    });
  },
};

function licence(name, dir) {
  const { version } = JSON.parse(fs.readFileSync(path.join(dir, "package.json"), "utf8"));
  const text = fs.readFileSync(path.join(dir, "LICENSE"), "utf8").trim().replace(/\*\//g, "* /");
  return `/*! ${name} ${version}\n${text}\n*/`;
}

// -> the text of xlsx.js.
export async function buildXlsx() {
  const result = await esbuild.build({
    entryPoints: [path.join(relay, "shared/xlsx-source.js")],
    bundle: true,
    format: "esm",
    target: "es2020",
    minify: true,
    legalComments: "none",
    write: false,
    logLevel: "warning",
    plugins: [syncZip, ownStrings],
    banner: {
      js: [
        "// Made by relay/scripts/build-xlsx.mjs from relay/shared/xlsx-source.js with write-excel-file and fflate: do not edit.",
        licence("write-excel-file", libraryDir),
        licence("fflate", fflateDir),
      ].join("\n"),
    },
  });
  const code = result.outputFiles[0].text;
  if (/\bWorker\s*\(/.test(code)) throw new Error("xlsx.js would start a worker: fflate's asynchronous zip is still in");
  return code;
}

if (process.argv[1] && import.meta.url === pathToFileURL(path.resolve(process.argv[1])).href) {
  const code = await buildXlsx();
  if (fs.existsSync(xlsxFile) && fs.readFileSync(xlsxFile, "utf8") === code) {
    console.log("build-xlsx: shared/xlsx.js is up to date");
  } else {
    fs.writeFileSync(xlsxFile, code);
    console.log(`build-xlsx: shared/xlsx.js ${Buffer.byteLength(code)} bytes`);
  }
}
