// An .xlsx as openpyxl reads it (read_xlsx.py beside this): for the page tests and the browser tests alike.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const reader = path.join(path.dirname(fileURLToPath(import.meta.url)), "read_xlsx.py");

// `file`: a path, or a Blob -> { sheet, frozen, rows: [[{ t, fmt, v, u }]] }. Copied first: openpyxl opens only a
// name ending in .xlsx, and a browser's download has none.
export async function readXlsx(file) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "korvane-xlsx-"));
  try {
    const saved = path.join(dir, "scans.xlsx");
    fs.writeFileSync(saved, typeof file === "string" ? fs.readFileSync(file) : Buffer.from(await file.arrayBuffer()));
    return read(saved);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// Debian's python3 by its path: openpyxl is its package (scripts/setup), whatever python3 comes first on the PATH.
const read = (file) => JSON.parse(execFileSync("/usr/bin/python3", [reader, file], { encoding: "utf8", maxBuffer: 64 << 20 }));
