// What a pairing remembers in its SQLite storage: each scan id it passed on, with its ack once known, so that a
// retried id never reaches the computer twice; the ids it refused for good (too late, or closed by a question); and
// when its key was replaced.
//
// One row per id, read one at a time by id: a wake-up reads nothing, and what a message needs is there without
// waiting, so messages are handled whole and in order. A pairing that never had a scan keeps no storage: the tables
// are made on the first write, and everything goes once nothing is left to remember.
import { limits } from "./protocol.js";

const legacyPrefix = "scan:";
const flushDelayMs = 200;

const schema = `
  CREATE TABLE IF NOT EXISTS scans (
    id TEXT PRIMARY KEY,
    at INTEGER NOT NULL,   -- when it was first passed on
    code TEXT,             -- the code, when short enough to keep
    mark TEXT,             -- else its length and hash
    run TEXT,              -- the run name of the computer it was passed to, if it named one
    conns TEXT NOT NULL,   -- JSON: the phone connections waiting for its ack
    ack TEXT,              -- JSON: the ack, once known
    read INTEGER,          -- the earliest the phone can have read it, on the relay's clock, when the phone said
    state TEXT             -- see states
  );
  CREATE INDEX IF NOT EXISTS scans_by_age ON scans (at);
  CREATE TABLE IF NOT EXISTS facts (name TEXT PRIMARY KEY, value INTEGER NOT NULL);`;

// What became of an id short of its ack (state NULL: passed on, nothing asked).
export const states = {
  // A phone asked about it, passed on with no ack: never passed on again; its run is asked, or will be.
  asked: "asked",
  // Read too long ago when it came: never passed on.
  tooLate: "too-late",
  // Asked about before it ever came, or Korvane never took it: never passed on.
  closed: "closed",
  // Passed on to a Korvane that is gone or cannot say: final.
  unknown: "unknown",
};

// Columns added since the table was first made, for tables of an older relay.
const added = [["read", "INTEGER"], ["state", "TEXT"]];

export class Memory {
  constructor(storage) {
    this.storage = storage;
    this.sql = storage.sql;
    this.tables = false;
    // id → ack (JSON) not yet written; see noteAck().
    this.unwritten = new Map();
    this.flushTimer = null;
    // When the key was replaced, as last read or written; undefined until read after a wake-up.
    this.replaced = undefined;
  }

  // Called once as the object starts. Records of the relay before the table (one storage key per id) are moved into
  // it once, so an upgrade forgets no id.
  async load() {
    const [table] = this.sql.exec("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'scans'").toArray();
    this.tables = table !== undefined;
    if (this.tables) {
      // The table's own text names its columns: one row read, however many columns there are.
      for (const [name, type] of added)
        if (!new RegExp(`\\b${name}\\s+${type}\\b`).test(table.sql))
          this.sql.exec(`ALTER TABLE scans ADD COLUMN ${name} ${type}`);
      return;
    }
    const legacy = await this.storage.list({ prefix: legacyPrefix });
    if (legacy.size === 0) return;
    this.createTables();
    for (const [key, r] of legacy)
      if (r && typeof r.at === "number")
        this.sql.exec("INSERT OR REPLACE INTO scans (id, at, conns, ack) VALUES (?, ?, ?, ?)", key.slice(legacyPrefix.length),
          r.at, JSON.stringify(Array.isArray(r.conns) ? r.conns : []), r.ack ? JSON.stringify(r.ack) : null);
    const keys = [...legacy.keys()];
    // The storage API takes at most 128 keys per call.
    for (let i = 0; i < keys.length; i += 128) await this.storage.delete(keys.slice(i, i + 128));
  }

  createTables() {
    if (this.tables) return;
    this.sql.exec(schema);
    this.tables = true;
  }

  // The remembered record of an id, or null. One past the ten minutes counts as forgotten, also before the alarm
  // has removed it.
  record(id) {
    if (!this.tables) return null;
    const [row] = this.sql.exec("SELECT * FROM scans WHERE id = ? AND at >= ?", id, Date.now() - limits.rememberMs)
      .toArray();
    if (row && this.unwritten.has(id)) row.ack = this.unwritten.get(id);
    return row ?? null;
  }

  // How many ids are remembered. Rows go in in time order and leave oldest first, so the span of their row numbers
  // counts them with two look-ups instead of a read of every row (a hole left by an expired id sent again only makes
  // the count a little high).
  count() {
    if (!this.tables) return 0;
    return this.sql.exec(
      "SELECT max(rowid) - (SELECT rowid FROM scans WHERE at >= ? ORDER BY at LIMIT 1) + 1 AS n FROM scans",
      Date.now() - limits.rememberMs).one().n ?? 0;
  }

  // Remembers that `id` was passed on now, with `kept` (codeMark's form of its code), the run it went to (or null),
  // the phone connection waiting for its ack (or null) and when it was read (or null). Acks not yet written go in
  // the same commit.
  add(id, kept, run, conn, read = null) {
    this.createTables();
    this.flush();
    this.sql.exec(
      `INSERT OR REPLACE INTO scans (id, at, code, mark, run, conns, ack, read, state)
         VALUES (?, ?, ?, ?, ?, ?, NULL, ?, NULL)`,
      id, Date.now(), kept.code, kept.mark, run, JSON.stringify(conn ? [conn] : []), read);
  }

  // Remembers an id that was not passed on and never will be, in `state` (too-late or closed), with the phone
  // connection to tell (or null).
  refuse(id, state, kept, conn) {
    this.createTables();
    this.flush();
    this.sql.exec(
      `INSERT OR REPLACE INTO scans (id, at, code, mark, run, conns, ack, read, state)
         VALUES (?, ?, ?, ?, NULL, ?, NULL, NULL, ?)`,
      id, Date.now(), kept?.code ?? null, kept?.mark ?? null, JSON.stringify(conn ? [conn] : []), state);
  }

  setState(record, state) {
    this.sql.exec("UPDATE scans SET state = ? WHERE id = ?", state, record.id);
    record.state = state;
  }

  // Adds a phone connection waiting for a known id's ack: one entry per phone place, so a phone that reconnects over
  // and over does not grow the record.
  addWaiting(record, conn) {
    const conns = JSON.parse(record.conns);
    if (conns.includes(conn)) return;
    conns.push(conn);
    record.conns = JSON.stringify(conns.slice(-limits.phonesPerKey));
    this.sql.exec("UPDATE scans SET conns = ? WHERE id = ?", record.conns, record.id);
  }

  // The phone connections waiting for a record's ack.
  waiting(record) {
    return JSON.parse(record.conns);
  }

  // Notes an id's ack (JSON). It is written with the next scan's record or within 200 ms, so a stream of scans costs
  // one commit each, not two: every write holds back what the object sends next until it is durable. Losing an ack
  // to a crash in that moment types nothing twice: the id's record is durable, so a retry is not passed on as new
  // (only again to the same run, which answers from its memory).
  noteAck(id, text) {
    this.unwritten.set(id, text);
    this.flushTimer ??= setTimeout(() => this.flush(), flushDelayMs);
  }

  flush() {
    clearTimeout(this.flushTimer);
    this.flushTimer = null;
    for (const [id, text] of this.unwritten) this.sql.exec("UPDATE scans SET ack = ?, conns = '[]' WHERE id = ?", text, id);
    this.unwritten.clear();
  }

  // Scans that reached a computer's connection before it named its run (they can cross on the wire) went to that
  // run too: those passed on since `since` and named no run are given `run`.
  claim(run, since) {
    if (!this.tables) return;
    this.sql.exec("UPDATE scans SET run = ? WHERE run IS NULL AND at >= ?", run, since);
  }

  // The scans passed to `run` since `since` and read since `readSince` (when the phone said), with no ack, nothing
  // asked and their code kept, oldest first: [{ id, code }].
  unacked(run, since, readSince) {
    if (!this.tables) return [];
    this.flush();
    return this.sql.exec(
      `SELECT id, code FROM scans WHERE at >= ? AND run = ? AND ack IS NULL AND state IS NULL AND code IS NOT NULL
         AND (read IS NULL OR read >= ?) ORDER BY at, rowid`,
      since, run, readSince).toArray();
  }

  // The records passed on with no ack and no outcome (asked about or not) whose Korvane is not `run`: another run,
  // or one that named none. Whole records, oldest first.
  passedNotTo(run) {
    if (!this.tables) return [];
    this.flush();
    return this.sql.exec(
      `SELECT * FROM scans WHERE at >= ? AND ack IS NULL AND (state IS NULL OR state = ?) AND (run IS NULL OR run != ?)
         ORDER BY at, rowid`,
      Date.now() - limits.rememberMs, states.asked, run).toArray();
  }

  // The records asked about, passed to `run`, with no ack yet. Whole records, oldest first.
  askedOf(run) {
    if (!this.tables) return [];
    this.flush();
    return this.sql.exec(
      "SELECT * FROM scans WHERE at >= ? AND ack IS NULL AND state = ? AND run = ? ORDER BY at, rowid",
      Date.now() - limits.rememberMs, states.asked, run).toArray();
  }

  // When the oldest remembered id was passed on, or null.
  oldest() {
    return this.tables ? this.sql.exec("SELECT min(at) AS at FROM scans").one().at : null;
  }

  // When the computer said it made a new pairing code in place of this key, or null; remembered 30 days.
  replacedAt() {
    if (this.replaced === undefined) {
      const [row] = this.tables ? this.sql.exec("SELECT value FROM facts WHERE name = 'replaced'").toArray() : [];
      this.replaced = row?.value ?? null;
    }
    return this.replaced !== null && Date.now() - this.replaced < limits.replacedMs ? this.replaced : null;
  }

  markReplaced() {
    this.createTables();
    this.replaced = Date.now();
    this.sql.exec("INSERT OR REPLACE INTO facts (name, value) VALUES ('replaced', ?)", this.replaced);
  }

  clearReplaced() {
    this.sql.exec("DELETE FROM facts WHERE name = 'replaced'");
    this.replaced = null;
  }

  // Forgets ids past the ten minutes and a replacement past its 30 days; with nothing left to remember, the pairing
  // keeps no storage at all.
  async tidy() {
    if (!this.tables) return;
    this.sql.exec("DELETE FROM scans WHERE at < ?", Date.now() - limits.rememberMs);
    if (this.replaced !== null && this.replacedAt() === null) this.clearReplaced();
    if (this.replacedAt() === null && this.sql.exec("SELECT id FROM scans LIMIT 1").toArray().length === 0) {
      await this.storage.deleteAll();
      this.tables = false;
    }
  }
}
