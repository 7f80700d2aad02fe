// The scans as a spreadsheet (.xlsx), shared by the scanner page and Korvane's control page. A CSV opened in a
// spreadsheet loses what a clerk needs (an EAN becomes 4.0E+12, a UPC its leading zero); here every code is a text
// cell and every time a date. write-excel-file writes the file; this says what goes in it.
//
// Not loaded as it is: relay/scripts/build-xlsx.mjs bundles it with the library into xlsx.js beside it, the one
// file both pages load (the phone at its first Export), so neither page nor Korvane's build needs Node.
import writeXlsxFile from "write-excel-file/universal";

// What one cell holds at most; a longer code goes on in the cells after the row's last column, in order.
export const CELL_MAX = 32767;

// Characters an XML file can't hold, or that the library would drop: C0 controls but tab and line feed, carriage
// return (an XML reader turns it into a line feed), C1 controls but U+0085, non-characters, U+FFFD and unpaired
// surrogates. Each is written as _xHHHH_, the escape spreadsheets decode, per UTF-16 unit. An "_" that with what
// follows would read as such an escape is escaped itself (_x005F_), so a code holding "_x0041_" stays that text.
const UNSAFE = new RegExp([
  "_(?=x[0-9A-Fa-f]{4}_)",
  "[\\0-\\x08\\x0B-\\x1F\\x7F-\\x84\\x86-\\x9F\\uFDD0-\\uFDEF\\uFFFD-\\uFFFF]",
  "[\\uD83F\\uD87F\\uD8BF\\uD8FF\\uD93F\\uD97F\\uD9BF\\uD9FF\\uDA3F\\uDA7F\\uDABF\\uDAFF\\uDB3F\\uDB7F\\uDBBF\\uDBFF][\\uDFFE\\uDFFF]",
  "[\\uD800-\\uDBFF](?![\\uDC00-\\uDFFF])",
  "(?<![\\uD800-\\uDBFF])[\\uDC00-\\uDFFF]",
].join("|"), "g");
const unit = (c) => `_x${c.charCodeAt(0).toString(16).toUpperCase().padStart(4, "0")}_`;

export const cellText = (text) => text.replace(UNSAFE, (m) => (m.length === 2 ? unit(m[0]) + unit(m[1]) : unit(m)));

// A text in pieces of at most CELL_MAX characters; a surrogate pair is never parted.
export function pieces(text) {
  const out = [];
  let at = 0;
  while (at < text.length) {
    let end = Math.min(at + CELL_MAX, text.length);
    const last = text.charCodeAt(end - 1);
    if (end < text.length && last >= 0xd800 && last <= 0xdbff) end--;
    out.push(text.slice(at, end));
    at = end;
  }
  return out.length ? out : [""];
}

// A moment as the date and time this device's clock shows, to the second (as the CSV writes it): the library counts
// a Date's UTC fields, and a spreadsheet has no time zones.
function wallClock(ms) {
  const d = new Date(ms);
  if (Number.isNaN(d.getTime())) return null;
  return new Date(Date.UTC(d.getFullYear(), d.getMonth(), d.getDate(), d.getHours(), d.getMinutes(), d.getSeconds()));
}

const TIME_FORMAT = "yyyy-mm-dd hh:mm:ss";
const text = (value, extra = {}) => ({ type: String, value: cellText(String(value ?? "")), ...extra });

// header: the four columns' titles (time, computer, code, outcome); scans: [{ at (ms), pc, code, outcome }], in the
// order of the file -> a promise of the file as a Blob.
export function scansXlsx(header, scans) {
  const [time, computer, code, outcome] = header;
  const more = `${code}, continued`;
  const rows = scans.map((s) => {
    const [first, ...rest] = pieces(String(s.code ?? ""));
    const at = wallClock(s.at);
    return [at ? { type: Date, value: at, format: TIME_FORMAT } : null, text(s.pc), text(first, { format: "@" }),
      text(s.outcome), ...rest.map((p) => text(p, { format: "@" }))];
  });
  const widest = rows.reduce((most, r) => Math.max(most, r.length), 4);
  const titles = [time, computer, code, outcome, ...Array(widest - 4).fill(more)];
  const data = [titles.map((t) => text(t, { fontWeight: "bold" })), ...rows];
  const columns = [{ width: 20 }, { width: 20 }, { width: 24 }, { width: 40 }, ...Array(widest - 4).fill({ width: 24 })];
  return writeXlsxFile(data, { columns, stickyRowsCount: 1, sheet: "Scans" }).toBlob();
}
