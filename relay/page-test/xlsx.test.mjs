// The phone's .xlsx export, read back by an independent reader (openpyxl, from Debian): every code exactly as scanned
// and as text, whatever it holds, however long; every time a date and time; and the committed writer (shared/xlsx.js)
// is the one its script makes.
import assert from "node:assert/strict";
import fs from "node:fs";
import { describe, it } from "node:test";
import { csvTime } from "../shared/csv.js";
import { CELL_MAX } from "../shared/xlsx.js";
import { buildXlsx, xlsxFile } from "../scripts/build-xlsx.mjs";
import { historySheet } from "../public/tallyhop/scan/history.js";
import { newScan } from "../public/tallyhop/scan/outbox.js";
import { openRecord } from "../public/tallyhop/scan/record.js";
import { readXlsx } from "./read-xlsx.mjs";

const load = () => import("../shared/xlsx.js");

// Every character of the Basic Multilingual Plane but the surrogates, in order: 63,488, so two cells' worth.
const everyChar = Array.from({ length: 0x10000 }, (_, c) => (c >= 0xd800 && c <= 0xdfff ? "" : String.fromCharCode(c)))
  .join("");

// [what, code, escaped]: escaped codes hold characters an XML file can't carry, written as _xHHHH_; openpyxl gives
// those back as written, and its unescape() (what spreadsheets do) gives the code.
const CODES = [
  ["EAN-13", "4006381333931", false],
  ["EAN-8", "96385074", false],
  ["UPC-A with its leading zero", "012345678905", false],
  ["ITF-14 with leading zeros", "00012345678905", false],
  ["more digits than a number keeps", "12345678901234567890", false],
  ["what a spreadsheet takes for a number, date, truth or formula", "1E5|0001.50|2026-12-18|TRUE|=SUM(A1)|+1|@x", false],
  ["spaces, tab and line feed", "  A  B\tC\nD  ", false],
  ["words and emoji", "Ünïcødé 条码 🙂", false],
  ["names every object has", "constructor", false],
  ["and its prototype", "__proto__", false],
  ["an escape's look-alike, kept as text", "_x0041_", false],
  ["GS1 with group separators", "0104012345678901\x1d10LOT12\x1d21SN9", true],
  ["C0 controls, carriage return, DEL and C1 controls", "\0\x01\x08\x0b\x0c\r\x0e\x1f\x7f\x80\x84\x86\x9f!", true],
  ["non-characters and the replacement character", "\ufdd0\ufffd\ufffe\uffff\ud83f\udffe", true],
  ["an unpaired surrogate", "a\ud800b\udc00c", true],
];

const scanOf = (i, code, extra = {}) => Object.assign(newScan(`s${i}`, code, Date.UTC(2026, 11, 18, 7, 30, i, 750)),
  { done: true, sent: true, kind: "ok", text: "Typed", pc: "DESKTOP-7K3J9QF" }, extra);

// The phone's way: the scans go into the record, and Export writes the record whole.
async function exported(scans) {
  const items = new Map();
  const storage = { get: (n) => items.get(n) ?? null, set: (n, t) => (items.set(n, t), true), remove: (n) => items.delete(n) };
  openRecord(storage).sync(scans);
  const file = await historySheet(openRecord(storage).all([]), "Shelf PC", (s) => s.text, Date.UTC(2026, 11, 18, 12),
    load);
  return { file, read: await readXlsx(file.blob) };
}

describe("the phone's .xlsx export, read back by openpyxl", () => {
  it("every code exactly as scanned and as a text cell, the other columns as shown, the header frozen", async () => {
    const scans = CODES.map(([, code], i) => scanOf(i, code));
    scans.push(scanOf(CODES.length, "4006381333931", { kind: "bad", text: "Not typed: Paused on the computer", pc: "" }));
    const { file, read } = await exported(scans);
    assert.equal(file.name, "korvane-scans-2026-12-18.xlsx");
    assert.equal(file.rows, scans.length);
    assert.deepEqual(read.rows[0].map((c) => c.v), ["time", "computer", "code", "outcome"]);
    assert.equal(read.frozen, "A2");
    for (const [i, [what, code, escaped]] of CODES.entries()) {
      const cell = read.rows[i + 1][2];
      assert.equal(cell.t, "s", what);
      assert.equal(escaped ? cell.u : cell.v, code, what);
      assert.equal(cell.fmt, "@", `${what}: a text column, also for what the clerk types in later`);
    }
    const refused = read.rows.at(-1);
    assert.deepEqual(refused.slice(1).map((c) => [c.t, c.v]), [["s", "Shelf PC"], ["s", "4006381333931"],
      ["s", "Not typed: Paused on the computer"]], "a scan stored without its computer is the chosen one's");
  });

  it("a code longer than a cell holds goes on in the cells after the row, whole, in order, a pair never parted",
    async () => {
      const digits = "0123456789".repeat(7000);
      const pair = "x".repeat(CELL_MAX - 1) + "🙂" + "y";
      const { read } = await exported([scanOf(1, digits), scanOf(2, "SHORT-1"), scanOf(3, everyChar), scanOf(4, pair)]);
      assert.deepEqual(read.rows[0].map((c) => c.v), ["time", "computer", "code", "outcome", "code, continued",
        "code, continued"]);
      const pieces = (row) => [row[2], ...row.slice(4)].filter((c) => c.v !== null);
      const [long, short, every, split] = read.rows.slice(1).map(pieces);
      assert.deepEqual(long.map((c) => c.v.length), [CELL_MAX, CELL_MAX, 70000 - 2 * CELL_MAX]);
      assert.equal(long.map((c) => c.v).join(""), digits);
      assert.ok(long.every((c) => c.t === "s" && c.fmt === "@"));
      assert.deepEqual(short.map((c) => c.v), ["SHORT-1"]);
      assert.equal(read.rows[2][3].v, "Typed", "the outcome stays in its column");
      assert.equal(every.length, 2);
      assert.equal(every.map((c) => c.u).join(""), everyChar);
      assert.deepEqual(split.map((c) => c.v), ["x".repeat(CELL_MAX - 1), "🙂y"]);
    });

  it("times are dates with a date and time format, in the phone's own time to the second, as the CSV writes them",
    async () => {
      const zone = process.env.TZ;
      process.env.TZ = "America/New_York";
      try {
        // Oldest first, as the file is: a leap day, the hour clocks go forward, a second's last millisecond.
        const ats = [Date.UTC(2024, 1, 29, 23, 59, 59), Date.UTC(2026, 2, 8, 7, 0, 0), Date.UTC(2026, 11, 18, 7, 30, 5, 999)];
        const { read } = await exported(ats.map((at, i) => Object.assign(scanOf(i, `C${i}`), { at })));
        for (const [i, at] of ats.entries()) {
          const cell = read.rows[i + 1][0];
          assert.equal(cell.t, "d");
          assert.equal(cell.fmt, "yyyy-mm-dd hh:mm:ss");
          assert.equal(cell.v, csvTime(at));
        }
        assert.deepEqual(read.rows.slice(1).map((r) => r[0].v), ["2024-02-29 18:59:59", "2026-03-08 03:00:00",
          "2026-12-18 02:30:05"]);
      } finally {
        if (zone === undefined) delete process.env.TZ;
        else process.env.TZ = zone;
      }
    });
});

describe("the committed writer", () => {
  it("is what scripts/build-xlsx.mjs makes from xlsx-source.js and the locked library", async () => {
    assert.ok(fs.readFileSync(xlsxFile, "utf8") === await buildXlsx(),
      "shared/xlsx.js is out of date: run `node scripts/build-xlsx.mjs` in relay/ and commit it");
  });
});
