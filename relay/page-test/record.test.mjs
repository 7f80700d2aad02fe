// The record of every scan since Clear, which Export writes: appended chunk by chunk so a scan's cost stays the same
// however long the record is, every scan back after a reload and none twice, a phone from before it, Clear, and a
// storage that is full.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { restoreHistory, savedHistory, HISTORY_MAX, addScan } from "../public/tallyhop/scan/history.js";
import { newScan } from "../public/tallyhop/scan/outbox.js";
import { CHUNK, openRecord } from "../public/tallyhop/scan/record.js";

// A localStorage of `room` characters (names and texts), counting what each write costs.
function fakeStorage(room = Infinity) {
  const items = new Map();
  let used = 0;
  const size = (name) => (items.has(name) ? name.length + items.get(name).length : 0);
  const storage = {
    items,
    room,
    used: () => used,
    writes: [],   // [name, characters] of each write
    get: (name) => items.get(name) ?? null,
    set(name, text) {
      const after = used - size(name) + name.length + text.length;
      if (after > storage.room) return false;
      items.set(name, text);
      used = after;
      storage.writes.push([name, text.length]);
      return true;
    },
    remove(name) {
      used -= size(name);
      items.delete(name);
    },
  };
  return storage;
}

const scan = (i, extra) => Object.assign(newScan(`s${i}`, `40063813${String(i).padStart(5, "0")}`, 1000 + i),
  { gs1: null, to: "p1", pc: "DESKTOP-7K3J9QF" }, extra);
const typed = (s) => Object.assign(s, { done: true, sent: true, kind: "ok", text: "Typed" });

// The page's way with the history: newest first, HISTORY_MAX shown; every change synced, oldest first.
function page(storage, restored = []) {
  const scans = restored;
  const record = openRecord(storage, scans);
  const live = () => [...scans].reverse();
  return {
    scans,
    record,
    add(s) {
      addScan(scans, s);
      return record.sync(live());
    },
    sync: () => record.sync(live()),
    all: () => record.all([...scans]),
  };
}

describe("the record of every scan", () => {
  it("keeps 12,000 scans while the screen keeps 50; a scan writes one chunk, as much at 12,000 as at 100", () => {
    const storage = fakeStorage();
    const p = page(storage);
    const cost = [];
    for (let i = 0; i < 12000; i++) {
      const before = storage.writes.length;
      p.add(typed(scan(i)));
      cost.push(storage.writes.slice(before).reduce((n, [, c]) => n + c, 0));
    }
    assert.equal(p.scans.length, HISTORY_MAX);
    const all = p.all();
    assert.equal(all.length, 12000);
    assert.deepEqual([all[0].id, all.at(-1).id], ["s11999", "s0"]);
    assert.ok(all.every((s) => s.text === "Typed"));
    // What one scan writes at the end is what it wrote near the start: a chunk of at most CHUNK rows, twice.
    const most = (from) => Math.max(...cost.slice(from, from + CHUNK));
    assert.ok(most(11000) <= most(100) * 1.05, `${most(100)} characters at 100 scans, ${most(11000)} at 11,000`);
    assert.ok(storage.items.size <= 12000 / CHUNK + 2);
  });

  it("after a reload every scan is there once, and an outcome that comes after it still reaches its row", () => {
    const storage = fakeStorage();
    let p = page(storage);
    for (let i = 0; i < 230; i++) p.add(i < 228 ? typed(scan(i)) : scan(i));
    // The reload: the history as stored, and the record as stored.
    const { scans } = restoreHistory(JSON.parse(JSON.stringify(savedHistory(p.scans))), "p1");
    p = page(storage, scans);
    typed(p.scans[0]);
    p.sync();
    p.add(typed(scan(230)));
    const ids = p.all().map((s) => s.id);
    assert.equal(ids.length, 231);
    assert.equal(new Set(ids).size, 231);
    p = page(storage, []);
    assert.deepEqual(p.all().slice(0, 3).map((s) => `${s.id} ${s.text}`), ["s230 Typed", "s229 Typed", "s228 Outcome unknown: check DESKTOP-7K3J9QF"]);
  });

  it("a phone from before the record: its history starts it, oldest first", () => {
    const history = [typed(scan(2)), typed(scan(1)), scan(0, { done: true, kind: "bad", text: "Slow down" })];
    const p = page(fakeStorage(), history);
    assert.deepEqual(p.record.all([]).map((s) => `${s.id} ${s.kind} ${s.text}`),
      ["s2 ok Typed", "s1 ok Typed", "s0 bad Slow down"]);
  });

  it("rows that left the screen come in the order typed: a code read during a quantity went after it", () => {
    const p = page(fakeStorage());
    // Read while the quantity's first went out, released (and timed) when the quantity was over.
    const meanwhile = scan(9, { at: 5000 });
    p.add(typed(scan(1, { at: 1000 })));
    p.add(meanwhile);
    p.add(typed(scan(2, { at: 2000 })));
    p.add(typed(scan(3, { at: 3000 })));
    typed(meanwhile);
    p.sync();
    assert.deepEqual(p.record.all([]).map((s) => s.id), ["s9", "s3", "s2", "s1"]);
    // One that never heard back before the page closed says so.
    const q = page(fakeStorage());
    q.add(scan(4));
    assert.deepEqual(q.record.all([]).map((s) => `${s.kind} ${s.text}`), ["unknown Outcome unknown: check DESKTOP-7K3J9QF"]);
  });

  it("Clear starts it again with what is still on its way", () => {
    const storage = fakeStorage();
    const p = page(storage);
    for (let i = 0; i < 250; i++) p.add(typed(scan(i)));
    p.add(scan(250));
    assert.equal(p.record.clear([p.scans[0]]), true);
    assert.deepEqual(p.record.all([]).map((s) => s.id), ["s250"]);
    assert.deepEqual([...storage.items.keys()].sort(), ["korvane.record", "korvane.record.0"]);
  });

  it("a full storage says so, keeps what it had, and writes what it missed once there is room", () => {
    const storage = fakeStorage();
    const p = page(storage);
    for (let i = 0; i < 5; i++) p.add(typed(scan(i)));
    storage.room = storage.used();
    assert.equal(p.add(typed(scan(5))), false);
    assert.equal(openRecord(storage).all([]).length, 5);
    storage.room = Infinity;
    assert.equal(p.add(typed(scan(6))), true);
    assert.deepEqual(openRecord(storage).all([]).map((s) => s.id), ["s6", "s5", "s4", "s3", "s2", "s1", "s0"]);
  });

  it("what storage held that isn't a record is no record", () => {
    for (const meta of ["{", '{"chunks":-1}', '{"chunks":"2"}', "null"]) {
      const storage = fakeStorage();
      storage.items.set("korvane.record", meta);
      storage.items.set("korvane.record.0", JSON.stringify([["x", 1, "C", "", "ok", "Typed"]]));
      assert.deepEqual(openRecord(storage).all([]), [], meta);
    }
    const storage = fakeStorage();
    storage.items.set("korvane.record", '{"chunks":1}');
    storage.items.set("korvane.record.0", JSON.stringify([["x", 1, "C", "", "ok", "Typed"], ["y", "1"], null, 5]));
    assert.deepEqual(openRecord(storage).all([]).map((s) => s.id), ["x"]);
  });
});
