// The scans as CSV: RFC 4180 quoting, and no code can become a spreadsheet formula, while every text stays
// recoverable from the file.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { csvCell, csvText, csvTime } from "../shared/csv.js";

// An RFC 4180 reader, as a spreadsheet or a script would read the file back.
function readCSV(text) {
  const rows = [];
  let row = [], cell = "", quoted = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quoted) {
      if (c === '"' && text[i + 1] === '"') cell += text[++i];
      else if (c === '"') quoted = false;
      else cell += c;
    } else if (c === '"' && cell === "") quoted = true;
    else if (c === ",") row.push(cell), (cell = "");
    else if (c === "\r" && text[i + 1] === "\n") row.push(cell), rows.push(row), (row = []), (cell = ""), i++;
    else cell += c;
  }
  assert.equal(row.length + cell.length, 0, "the file ends with CRLF");
  return rows;
}
const recover = (cell) => (cell.startsWith("'") ? cell.slice(1) : cell);

describe("CSV cells", () => {
  const cases = [
    { name: "an EAN-13", value: "4006381333931", cell: "4006381333931" },
    { name: "a comma", value: "A,B", cell: '"A,B"' },
    { name: "quotes", value: 'say "hi"', cell: '"say ""hi"""' },
    { name: "a line feed", value: "two\nlines", cell: '"two\nlines"' },
    { name: "a CR LF", value: "two\r\nlines", cell: '"two\r\nlines"' },
    { name: "non-ASCII, as it is", value: "Grüße ✓ 東京", cell: "Grüße ✓ 東京" },
    { name: "a formula", value: "=HYPERLINK(\"http://x\")", cell: '"\'=HYPERLINK(""http://x"")"' },
    { name: "a plus", value: "+41 79 000", cell: "'+41 79 000" },
    { name: "a minus", value: "-5", cell: "'-5" },
    { name: "an at", value: "@SUM(A1)", cell: "'@SUM(A1)" },
    { name: "a tab first", value: "\t=1", cell: "'\t=1" },
    { name: "a CR first", value: "\r=1", cell: "\"'\r=1\"" },
    { name: "an apostrophe first, so that taking one off is always right", value: "'=1", cell: "''=1" },
    { name: "a formula sign later on is harmless", value: "A=1+2", cell: "A=1+2" },
    { name: "nothing", value: "", cell: "" },
    { name: "null", value: null, cell: "" },
  ];
  for (const c of cases) it(c.name, () => assert.equal(csvCell(c.value), c.cell));
});

describe("CSV files", () => {
  it("has a byte order mark, CRLF line ends, and gives every text back", () => {
    const values = [["time", "computer", "code", "outcome"],
      ["2026-12-17 09:05:01", "=Shelf PC", "-12,5\"x\"\n2", "Not typed: \"xdotool\" failed"],
      ["2026-12-17 09:05:02", "Kasse 2 — Köln", "'quoted", "Typed"]];
    const text = csvText(values);
    assert.ok(text.startsWith("\ufefftime,computer,code,outcome\r\n"));
    const back = readCSV(text.slice(1)).map((row) => row.map(recover));
    assert.deepEqual(back, values);
    for (const row of readCSV(text.slice(1))) for (const cell of row) assert.doesNotMatch(cell, /^[=+\-@]/);
  });

  it("writes a time as the device's local date and time", () => {
    assert.equal(csvTime(new Date(2026, 0, 2, 3, 4, 5).getTime()), "2026-01-02 03:04:05");
    assert.equal(csvTime(Number.NaN), "");
  });
});
