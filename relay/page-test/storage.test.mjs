// What the page keeps in the phone's storage: under which names and in which shapes (earlier versions read them
// too), what it makes of what it finds there, and a phone that refuses storage.
import assert from "node:assert/strict";
import { afterEach, beforeEach, describe, it } from "node:test";
import { newScan } from "../public/tallyhop/scan/outbox.js";
import {
  STORE, load, loadHistory, loadSettings, loadStoredPairings, store, storeHistory, storePairings,
} from "../public/tallyhop/scan/storage.js";

const scan = (id, extra) => Object.assign(newScan(id, `code-${id}`, 1000), { gs1: null, to: "p-shelf", pc: "Shelf" }, extra);

describe("the phone's storage", () => {
  let saved;
  const fake = (throws = false) => {
    saved = new Map();
    globalThis.localStorage = {
      getItem: (k) => (throws ? assert.fail("no storage") : saved.get(k) ?? null),
      setItem: (k, v) => (throws ? (() => { throw new Error("QuotaExceededError"); })() : saved.set(k, String(v))),
    };
  };
  beforeEach(() => fake());
  afterEach(() => delete globalThis.localStorage);
  const K = (c) => c.repeat(22);

  it("pairings go under the names earlier versions read, the chosen one also alone", () => {
    const ids = ["p1", "p2"];
    const shelf = { id: "p1", key: K("a"), pc: "Shelf" }, till = { id: "p2", key: K("b"), pc: "Till" };
    storePairings({ list: [shelf, till], chosen: "p2" }, till);
    assert.deepEqual(Object.fromEntries(saved), {
      "korvane.pairings": JSON.stringify({ list: [shelf, till], chosen: "p2" }),
      "korvane.pairing": JSON.stringify({ key: K("b"), pc: "Till" }),
    });
    assert.deepEqual(loadStoredPairings(() => ids.shift()), { list: [shelf, till], chosen: "p2" });
    storePairings({ list: [], chosen: null }, null);
    assert.equal(saved.get("korvane.pairing"), "null");
  });

  it("the history goes under korvane.history and comes back with what waits to go out", () => {
    storeHistory([scan("b"), scan("a", { done: true, kind: "ok", text: "Typed" })]);
    assert.deepEqual(JSON.parse(saved.get(STORE.history)).map((s) => s.id), ["b", "a"]);
    const { scans, pending } = loadHistory("p-shelf");
    assert.deepEqual([scans.map((s) => `${s.id} ${s.kind}`), pending.map((s) => s.id)], [["b wait", "a ok"], ["b"]]);
  });

  const settings = [
    { name: "nothing stored: the defaults", stored: {},
      out: { sound: true, gs1: { form: "hri", sep: "|" }, repeatWindow: 0 } },
    { name: "as stored", stored: { sound: "false", gs1: '{"form":"sep","sep":"~","x":1}', repeatWindow: "30000" },
      out: { sound: false, gs1: { form: "sep", sep: "~" }, repeatWindow: 30000 } },
    { name: "what this version doesn't offer: the default",
      stored: { sound: '"no"', gs1: '{"form":"sep","sep":"x"}', repeatWindow: "12345" },
      out: { sound: true, gs1: { form: "hri", sep: "|" }, repeatWindow: 0 } },
    { name: "unreadable: the default", stored: { sound: "{", gs1: "{", repeatWindow: "{" },
      out: { sound: true, gs1: { form: "hri", sep: "|" }, repeatWindow: 0 } },
  ];
  for (const c of settings) {
    it(`settings, ${c.name}`, () => {
      for (const [k, v] of Object.entries(c.stored)) saved.set(STORE[k], v);
      assert.deepEqual(loadSettings(), c.out);
    });
  }

  it("a phone that refuses storage (private mode) still gives a page that works for the visit", () => {
    fake(true);
    store(STORE.sound, false);
    assert.equal(load(STORE.sound), null);
    assert.deepEqual(loadStoredPairings(() => "p1"), { list: [], chosen: null });
    assert.deepEqual(loadSettings().sound, true);
    delete globalThis.localStorage;
    assert.equal(load(STORE.sound), null, "no storage at all");
  });
});
