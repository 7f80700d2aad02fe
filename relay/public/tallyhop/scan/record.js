// The record of every scan since the last Clear, which Export writes whole; the history on screen (history.js) is
// only its newest rows. Kept in the phone's storage in chunks of CHUNK rows, oldest first, so that a scan writes one
// chunk whatever the record's length: a new scan is appended to the last chunk, a scan's outcome rewrites the chunk
// that holds it. Plain rules; the storage is handed in: { get(name) -> text | null, set(name, text) -> whether it
// was stored, remove(name) }.
//
// Names: "korvane.record" holds { chunks } (how many), "korvane.record.<i>" chunk i: [[id, at, code, pc, kind, text]].
// A phone from before the record has only the history: its rows start the record (see open()).

import { stateOutcome } from "../../../shared/outcomes.js";
import { TEXT } from "./text.js";

export const CHUNK = 100;
const META = "korvane.record";
const chunkName = (i) => `${META}.${i}`;

// A scan as the record keeps it: what Export writes, and its id to find it again.
const rowOf = (s) => [s.id, s.at, s.code, s.pc ?? "", s.done ? s.kind : "wait", s.done ? (s.text ?? "") : ""];

const validRow = (r) => Array.isArray(r) && r.length === 6 && typeof r[0] === "string" && typeof r[1] === "number" &&
  typeof r[2] === "string" && typeof r[3] === "string" && typeof r[4] === "string" && typeof r[5] === "string";

function parse(text) {
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

// The record in `storage`. `history`: the scans restored from the history (newest first), which start the record of
// a phone that has none yet.
export function openRecord(storage, history = []) {
  let chunks = parse(storage.get(META))?.chunks;
  let tail = [];   // the last chunk's rows
  const where = new Map();   // id -> chunk index, for the rows written by this page
  const written = new Map();   // id -> the row as last written, for the scans this page still shows or sends
  const cache = new Map();   // chunk index -> its rows, while one write changes them
  let ok = true;

  const readChunk = (i) => {
    const rows = parse(storage.get(chunkName(i)));
    return Array.isArray(rows) ? rows.filter(validRow) : [];
  };
  const put = (name, value) => {
    const stored = storage.set(name, JSON.stringify(value));
    ok &&= stored;
    return stored;
  };

  if (!Number.isInteger(chunks) || chunks < 0) {
    chunks = 0;
    put(META, { chunks });
  } else if (chunks > 0) {
    tail = readChunk(chunks - 1);
    // The scans a reload shows again are among the newest rows: found there, they are updated, not added again.
    for (let i = Math.max(0, chunks - 3); i < chunks; i++) {
      for (const r of i === chunks - 1 ? tail : readChunk(i)) where.set(r[0], i);
    }
  }

  // Appends or rewrites the rows of `scans`; a chunk is written once however many of its rows changed.
  function write(scans) {
    const dirty = new Set();
    let grew = false;
    for (const s of scans) {
      const row = rowOf(s);
      const text = JSON.stringify(row);
      if (written.get(s.id) === text) continue;
      let i = where.get(s.id);
      if (i === undefined) {
        if (!chunks || tail.length >= CHUNK) {
          if (chunks) cache.set(chunks - 1, tail);
          chunks++;
          tail = [];
          grew = true;
        }
        i = chunks - 1;
        tail.push(row);
        where.set(s.id, i);
      } else {
        const rows = i === chunks - 1 ? tail : (cache.get(i) ?? readChunk(i));
        const at = rows.findIndex((r) => r[0] === s.id);
        // Gone from storage behind the page's back: not looked for again.
        if (at < 0) {
          written.set(s.id, text);
          continue;
        }
        rows[at] = row;
        if (i !== chunks - 1) cache.set(i, rows);
      }
      dirty.add(i);
      written.set(s.id, text);
    }
    ok = true;
    for (const i of dirty) {
      if (put(chunkName(i), i === chunks - 1 ? tail : cache.get(i))) continue;
      // Not stored: written again with the next change.
      for (const [id, c] of where) if (c === i) written.delete(id);
    }
    if (grew) put(META, { chunks });
    cache.clear();
    return ok;
  }

  // A phone from before the record: its history, oldest first, is where the record starts.
  if (!chunks && history.length) write([...history].reverse());

  return {
    // After the history changed: `live` are the scans the page still shows or sends. -> whether all was stored.
    sync(live) {
      const ok = write(live);
      // What the page no longer shows is not compared again.
      if (written.size > 4 * CHUNK) {
        const keep = new Set(live.map((s) => s.id));
        for (const id of written.keys()) if (!keep.has(id)) written.delete(id);
        for (const id of where.keys()) if (!keep.has(id)) where.delete(id);
      }
      return ok;
    },

    // Every scan of the record, newest first, as history.js writes them into a file: the scans in `live` as they are
    // now, the others as recorded. Recorded ones come in the order they were typed (a scan read during a quantity is
    // typed after it: its time is when its turn came), before any in `live`.
    all(live) {
      const liveIds = new Set(live.map((s) => s.id));
      const rows = [];
      for (let i = 0; i < chunks; i++) {
        for (const r of i === chunks - 1 ? tail : readChunk(i)) if (!liveIds.has(r[0])) rows.push(r);
      }
      rows.sort((a, b) => a[1] - b[1]);
      // One still waiting when the page was closed, and no longer in the history, is no longer asked about.
      const old = rows.map(([id, at, code, pc, kind, text]) => (kind === "wait"
        ? { id, at, code, pc, ...stateOutcome("unknown", pc || TEXT.someComputer), done: true }
        : { id, at, code, pc, kind, text, done: true }));
      return [...live, ...old.reverse()];
    },

    // Clear: the record starts again with `kept` (the scans still on their way).
    clear(kept) {
      for (let i = 0; i < chunks; i++) storage.remove(chunkName(i));
      chunks = 0;
      tail = [];
      where.clear();
      written.clear();
      put(META, { chunks });
      return write([...kept].reverse());
    },
  };
}
