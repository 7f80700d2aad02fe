// CSV for spreadsheets (RFC 4180), shared by the scanner page and Korvane's control page. Plain rules, no browser.

// A cell that a spreadsheet would take for a formula (=, +, -, @, and tab or CR, which some read past) gets an
// apostrophe in front, as does one that already starts with an apostrophe: the text stays visible as it was, and
// taking one leading apostrophe off any cell gives it back exactly.
const FORMULA = /^[=+\-@\t\r']/;

export function csvCell(value) {
  let text = String(value ?? "");
  if (FORMULA.test(text)) text = "'" + text;
  return /[",\r\n]/.test(text) ? `"${text.replace(/"/g, '""')}"` : text;
}

// rows: arrays of cells, the first being the header. CRLF line ends; a byte order mark first, so that spreadsheets
// read the UTF-8 as UTF-8 rather than as the system's old code page.
export function csvText(rows) {
  return "\ufeff" + rows.map((row) => row.map(csvCell).join(",") + "\r\n").join("");
}

// A moment -> "YYYY-MM-DD HH:MM:SS" in this device's local time, which spreadsheets read as a date and time.
export function csvTime(ms) {
  const d = new Date(ms);
  if (Number.isNaN(d.getTime())) return "";
  const p = (n) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
}
