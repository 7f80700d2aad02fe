// GS1 labels: a GS1 code's element string split into its parts, and the form it is sent in. Plain rules, no browser.
//
// The reader marks a read as GS1 (ZXing's content type; its symbology identifier is "]C1" for GS1-128, "]d2" for GS1
// DataMatrix, "]Q3" for GS1 QR). Its text is the element string with each FNC1 after a variable-length field as GS
// (0x1D). Korvane drops control characters, so a GS would vanish on the way and the fields could no longer be told
// apart: the page sends the parts in a printable form instead.

export const GS = "\x1d";

// GS1's character set 82: what an alphanumeric field may hold. None of the separators offered below is in it.
const CSET82 = /^[!"%&'()*+,\-./0-9:;<=>?A-Z_a-z]+$/;
export const SEPARATORS = ["|", "~", "^", "#", "\\"];
export const FORMS = ["hri", "sep", "gtin"];

// Fields of the first two digits listed here have a length known in advance and never need FNC1 after them.
const PREDEFINED = new Set(["00", "01", "02", "03", "04", "11", "12", "13", "14", "15", "16", "17", "18", "19", "20",
  "23", "31", "32", "33", "34", "35", "36", "41"]);

// The application identifiers: [ai, length ("14" fixed, "..20" at most), "N" digits | "X" set 82, what it means].
// `check` fields end in a GS1 check digit, `date` ones are YYMMDD (DD 00: the month's last day), `decimals` ones
// carry the position of their decimal point in the AI's last digit.
const TABLE = [
  ["00", "18", "N", "sscc", { check: true }], ["01", "14", "N", "gtin", { check: true }],
  ["02", "14", "N", "contentGtin", { check: true }], ["10", "..20", "X", "batch"], ["11", "6", "N", "produced", { date: true }],
  ["12", "6", "N", "due", { date: true }], ["13", "6", "N", "packed", { date: true }],
  ["15", "6", "N", "bestBefore", { date: true }], ["16", "6", "N", "sellBy", { date: true }],
  ["17", "6", "N", "expiry", { date: true }], ["20", "2", "N", "variant"], ["21", "..20", "X", "serial"],
  ["22", "..20", "X", "other"], ["235", "..28", "X", "other"], ["240", "..30", "X", "additionalId"],
  ["241", "..30", "X", "customerPart"], ["242", "..6", "N", "other"], ["243", "..20", "X", "other"],
  ["250", "..30", "X", "other"], ["251", "..30", "X", "other"], ["253", "..30", "X", "other"],
  ["254", "..20", "X", "other"], ["255", "..25", "N", "other"], ["30", "..8", "N", "quantity"],
  ["37", "..8", "N", "quantity"], ["400", "..30", "X", "order"], ["401", "..30", "X", "other"],
  ["402", "17", "N", "other", { check: true }], ["403", "..30", "X", "other"],
  ...["410", "411", "412", "413", "414", "415", "416", "417"].map((ai) => [ai, "13", "N", "location", { check: true }]),
  ["420", "..20", "X", "other"], ["421", "..12", "X", "other"], ["422", "3", "N", "origin"], ["423", "..15", "N", "other"],
  ["424", "3", "N", "other"], ["425", "..15", "N", "other"], ["426", "3", "N", "other"], ["427", "..3", "X", "other"],
  ["7001", "13", "N", "other"], ["7002", "..30", "X", "other"], ["7003", "10", "N", "other"], ["7004", "..4", "N", "other"],
  ["7005", "..12", "X", "other"], ["7006", "6", "N", "other"], ["7007", "..12", "N", "other"], ["7008", "..3", "X", "other"],
  ["7009", "..10", "X", "other"], ["7010", "..2", "X", "other"], ["7020", "..20", "X", "other"],
  ["7021", "..20", "X", "other"], ["7022", "..20", "X", "other"], ["7023", "..30", "X", "other"],
  ["8001", "14", "N", "other"], ["8002", "..20", "X", "other"], ["8003", "..30", "X", "other"],
  ["8004", "..30", "X", "other"], ["8005", "6", "N", "other"], ["8006", "18", "N", "other"], ["8007", "..34", "X", "other"],
  ["8008", "..12", "N", "other"], ["8010", "..30", "X", "other"], ["8011", "..12", "N", "other"],
  ["8012", "..20", "X", "other"], ["8013", "..25", "X", "other"], ["8017", "18", "N", "other"],
  ["8018", "18", "N", "other"], ["8019", "..10", "N", "other"], ["8020", "..25", "X", "other"],
  ["8110", "..70", "X", "other"], ["8111", "4", "N", "other"], ["8112", "..70", "X", "other"],
  ["8200", "..70", "X", "other"], ["90", "..30", "X", "other"],
  ...["91", "92", "93", "94", "95", "96", "97", "98", "99"].map((ai) => [ai, "..90", "X", "other"]),
  // Measures: six digits, the AI's last digit saying how many of them are decimals.
  ...[["310", "netWeightKg"], ["311", "other"], ["312", "other"], ["313", "other"], ["314", "other"], ["315", "netVolumeL"],
    ["316", "other"], ["320", "netWeightLb"], ["330", "grossWeightKg"], ["340", "other"]].flatMap(([family, kind]) =>
    Array.from({ length: 6 }, (_, n) => [family + n, "6", "N", kind, { decimals: n }])),
];
const AIS = new Map(TABLE.map(([ai, len, chars, kind, more]) => [ai, {
  ai, kind, numeric: chars === "N", fixed: !len.startsWith(".."), max: Number(len.replace("..", "")), ...more }]));

// Splits an element string (fields, a GS after each variable-length one but the last; a GS first is allowed) into
// { fields: [{ ai, value, kind, date?, number? }] }, or { error, ai } when it is not a valid one: "ai" (unknown),
// "empty", "short" (a fixed-length field cut short), "tooLong", "chars", "checkDigit", "date". Nothing is guessed:
// an invalid string is reported, never mended.
export function parseGS1(text, now = new Date()) {
  if (typeof text !== "string") return { error: "empty" };
  let i = text.startsWith(GS) ? 1 : 0;
  if (i >= text.length) return { error: "empty" };
  const fields = [];
  while (i < text.length) {
    const def = [2, 3, 4].map((n) => AIS.get(text.slice(i, i + n))).find(Boolean);
    if (!def) return { error: "ai", ai: text.slice(i, i + 4) };
    i += def.ai.length;
    let end = text.indexOf(GS, i);
    if (end < 0) end = text.length;
    let value;
    if (def.fixed) {
      value = text.slice(i, i + def.max);
      if (value.length < def.max || value.includes(GS)) return { error: "short", ai: def.ai };
      i += def.max;
    } else {
      value = text.slice(i, end);
      if (!value) return { error: "empty", ai: def.ai };
      if (value.length > def.max) return { error: "tooLong", ai: def.ai };
      i = end;
    }
    if (text[i] === GS) i++;
    if (!(def.numeric ? /^[0-9]+$/ : CSET82).test(value)) return { error: "chars", ai: def.ai };
    if (def.check && !checkDigitOk(value)) return { error: "checkDigit", ai: def.ai };
    const field = { ai: def.ai, value, kind: def.kind };
    if (def.date) {
      field.date = gs1Date(value, now);
      if (!field.date) return { error: "date", ai: def.ai };
    }
    if (def.decimals !== undefined) field.number = decimal(value, def.decimals);
    fields.push(field);
  }
  return { fields };
}

// GS1's check digit (mod 10, weights 3 and 1 from the right) over every digit but the last.
export function checkDigitOk(digits) {
  let sum = 0;
  for (let k = digits.length - 2, w = 3; k >= 0; k--, w = 4 - w) sum += Number(digits[k]) * w;
  return (10 - (sum % 10)) % 10 === Number(digits.at(-1));
}

// YYMMDD -> "YYYY-MM-DD", or "YYYY-MM" for day 00, or null. The century is GS1's: the year lies within 49 years
// before and 50 after this one.
export function gs1Date(yymmdd, now = new Date()) {
  const yy = Number(yymmdd.slice(0, 2)), mm = Number(yymmdd.slice(2, 4)), dd = Number(yymmdd.slice(4, 6));
  const thisYear = now.getFullYear(), diff = yy - (thisYear % 100);
  const century = Math.floor(thisYear / 100) + (diff >= 51 ? -1 : diff <= -50 ? 1 : 0);
  const year = century * 100 + yy;
  if (mm < 1 || mm > 12) return null;
  const p = (n) => String(n).padStart(2, "0");
  if (dd === 0) return `${year}-${p(mm)}`;
  if (dd > new Date(Date.UTC(year, mm, 0)).getUTCDate()) return null;
  return `${year}-${p(mm)}-${p(dd)}`;
}

function decimal(digits, places) {
  const n = String(Number(digits.slice(0, digits.length - places) || "0"));
  return places ? `${n}.${digits.slice(digits.length - places)}` : n;
}

// A code as read -> { code: what to send, gs1: the element string, or null }. A GS1 code goes out in `form`: "hri"
// (each AI in brackets), "sep" (the element string with `sep` where FNC1 belongs) or "gtin" (just the GTIN, or "hri"
// when it has none). An invalid GS1 string is sent as read. Every other code is sent as it is.
export function outgoing(code, isGS1, { form = "hri", sep = "|" } = {}, now = new Date()) {
  if (!isGS1) return { code, gs1: null };
  const parsed = parseGS1(code, now);
  if (parsed.error) return { code, gs1: code };
  return { code: formatGS1(parsed.fields, form, sep), gs1: code };
}

export function formatGS1(fields, form, sep = "|") {
  const gtin = fields.find((f) => f.ai === "01");
  if (form === "gtin" && gtin) return gtin.value;
  if (form === "sep") {
    const separator = SEPARATORS.includes(sep) ? sep : SEPARATORS[0];
    return fields.map((f, k) =>
      f.ai + f.value + (k < fields.length - 1 && !PREDEFINED.has(f.ai.slice(0, 2)) ? separator : "")).join("");
  }
  return fields.map((f) => `(${f.ai})${f.value}`).join("");
}

// The browser's own detector says nothing of GS1: a Code 128, DataMatrix or QR code whose text holds a GS and is a
// valid element string is taken as one.
export const nativeGS1 = (format, text) =>
  ["code_128", "data_matrix", "qr_code"].includes(format) && text.includes(GS) && !parseGS1(text).error;
