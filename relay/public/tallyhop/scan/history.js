// The history of scans, newest first: how a scan enters it, what of a scan is stored, what is read back after a
// reload, what Clear keeps and what Export writes. Plain rules, no browser.
import { csvText, csvTime } from "../../../shared/csv.js";
import { stateOutcome } from "../../../shared/outcomes.js";
import * as outbox from "./outbox.js";
import { TEXT } from "./text.js";

export const HISTORY_MAX = 50;

// What of a scan is stored. `to` is the pairing's id, `pc` that computer's name when it was scanned; `n` of `of` a
// quantity's count; `waiting` that its computer has it and has not said what came of it.
const SAVED = ["id", "code", "at", "done", "sent", "kind", "text", "retry", "resent", "gs1", "to", "pc", "n", "of",
  "waiting"];

// Puts scan `s` into the history at `row` (0: on top); the oldest beyond HISTORY_MAX leave it.
export function addScan(scans, s, row = 0) {
  scans.splice(row, 0, s);
  scans.length = Math.min(scans.length, HISTORY_MAX);
}

export const savedHistory = (scans) => scans.map((s) => Object.fromEntries(SAVED.map((k) => [k, s[k]])));

// What storage held -> { scans, pending }: the history, and the scans that go out again, oldest first. `chosen` is
// the id of the pairing scans go to now. Anything malformed is dropped.
export function restoreHistory(saved, chosen) {
  const scans = [], pending = [];
  if (!Array.isArray(saved)) return { scans, pending };
  for (const s of saved.slice(0, HISTORY_MAX)) {
    if (!s || typeof s.id !== "string" || typeof s.code !== "string" || typeof s.at !== "number") continue;
    // Scans saved before there were several pairings were made with the one there was.
    const scan = Object.assign(outbox.newScan(s.id, s.code, s.at), { done: !!s.done, sent: !!s.sent, kind: s.kind,
      text: s.text, retry: !!s.retry, resent: !!s.resent, gs1: typeof s.gs1 === "string" ? s.gs1 : null,
      to: typeof s.to === "string" ? s.to : chosen, pc: typeof s.pc === "string" ? s.pc : "", n: s.n, of: s.of,
      waiting: !s.done && s.waiting === true });
    scans.push(scan);
    if (scan.done) continue;
    // A scan still waiting when the page was closed goes out again with its id (the relay never types an id twice),
    // or is asked about when too old for that. One for a computer no longer chosen is not sent to this one, nor
    // asked about: its connection is not open.
    if (scan.to === chosen) pending.unshift(scan);
    else Object.assign(scan, { retry: !scan.sent, done: true, waiting: false,
      ...stateOutcome(scan.sent ? "unknown" : "otherComputer", scan.pc || TEXT.someComputer) });
  }
  return { scans, pending };
}

// A pairing that replaced pairing `from` takes its rows: its failed scans can be sent again there.
export function moveRows(scans, from, to) {
  for (const s of scans) if (s.to === from) s.to = to;
}

// Clear takes what has an outcome; a scan still on its way stays until it has one.
export const cleared = (scans) => scans.filter((s) => !s.done);

// What a file holds of the history, oldest first. `pc`: the chosen computer's name, for scans stored before they
// kept their own; `outcome(s)`: the text the scan shows.
const fileRows = (scans, pc, outcome) =>
  [...scans].reverse().map((s) => ({ at: s.at, pc: s.pc || pc || "", code: s.code, outcome: outcome(s) }));

// The history as a CSV file -> { name, text, rows }; `now`: the day the file is named after.
export function historyFile(scans, pc, outcome, now) {
  const rows = fileRows(scans, pc, outcome).map((r) => [csvTime(r.at), r.pc, r.code, r.outcome]);
  return { name: TEXT.exportName(csvTime(now).slice(0, 10)), text: csvText([TEXT.csvHeader, ...rows]), rows: rows.length };
}

// The history as a spreadsheet -> a promise of { name, blob, rows }. `load()` imports shared/xlsx.js, which the page
// fetches only now: the writer is larger than the rest of the page, and most days nobody exports.
export async function historySheet(scans, pc, outcome, now, load) {
  const { scansXlsx } = await load();
  const rows = fileRows(scans, pc, outcome);
  return { name: TEXT.exportName(csvTime(now).slice(0, 10), "xlsx"), blob: await scansXlsx(TEXT.csvHeader, rows),
    rows: rows.length };
}
