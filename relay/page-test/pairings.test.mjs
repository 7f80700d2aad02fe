// Several computers on one phone: what a pairing link, a tap on a computer, a removal and an upgrade from the one
// pairing of earlier versions do to the list and to which computer scans go to.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import {
  PAIRINGS_MAX, addPairing, chosenPairing, linkNotice, loadPairings, markReplaced, mergeTwin, removePairing, selectPairing,
  twinOf,
} from "../public/tallyhop/scan/pairings.js";

const K = (c) => c.repeat(22);   // a well-formed key
const ids = () => {
  let n = 0;
  return () => `p${++n}`;
};
// The list as names, the chosen one starred: "Shelf* Till".
const show = (p) => p.list.map((x) => x.pc + (x.id === p.chosen ? "*" : "")).join(" ");

describe("pairing links and taps", () => {
  const shelf = { key: K("a"), pc: "Shelf" }, till = { key: K("b"), pc: "Till" }, office = { key: K("c"), pc: "Office" };
  const cases = [
    { name: "the first link pairs and is chosen", steps: [["add", shelf]], list: "Shelf*" },
    { name: "a second link adds a computer and chooses it", steps: [["add", shelf], ["add", till]], list: "Shelf Till*" },
    { name: "a known key is chosen, not added again, and takes the link's name",
      steps: [["add", shelf], ["add", till], ["add", { key: K("a"), pc: "Shelf 2" }]], list: "Shelf 2* Till" },
    { name: "a known key from a link without a name keeps its name",
      steps: [["add", shelf], ["add", till], ["add", { key: K("a"), pc: "" }]], list: "Shelf* Till" },
    { name: "a tap chooses", steps: [["add", shelf], ["add", till], ["select", "p1"]], list: "Shelf* Till" },
    { name: "a tap on an unknown id changes nothing", steps: [["add", shelf], ["select", "nope"]], list: "Shelf*" },
    { name: "removing the chosen one chooses the one after it",
      steps: [["add", shelf], ["add", till], ["add", office], ["select", "p2"], ["remove", "p2"]], list: "Shelf Office*" },
    { name: "removing the chosen last one chooses the one before it",
      steps: [["add", shelf], ["add", till], ["add", office], ["remove", "p3"]], list: "Shelf Till*" },
    { name: "removing another one keeps the choice", steps: [["add", shelf], ["add", till], ["remove", "p1"]],
      list: "Till*" },
    { name: "removing the only one leaves none chosen", steps: [["add", shelf], ["remove", "p1"]], list: "",
      chosen: null },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const newId = ids();
      let p = { list: [], chosen: null };
      for (const [op, arg] of c.steps) {
        if (op === "add") p = addPairing(p, arg, newId).pairings;
        else if (op === "select") p = selectPairing(p, arg);
        else p = removePairing(p, arg);
      }
      assert.equal(show(p), c.list);
      if ("chosen" in c) assert.equal(chosenPairing(p), c.chosen);
    });
  }

  it("a full list refuses a new computer and keeps every one it has; a known key is still chosen", () => {
    const newId = ids();
    let p = { list: [], chosen: null };
    for (let i = 0; i < PAIRINGS_MAX; i++) p = addPairing(p, { key: `key${String(i).padStart(19, "0")}`, pc: `PC ${i}` }, newId).pairings;
    const r = addPairing(p, { key: K("z"), pc: "One more" }, newId);
    assert.deepEqual([r.full, r.added, r.pairings], [true, false, p]);
    const known = addPairing(p, { key: p.list[3].key, pc: "PC 3" }, newId);
    assert.deepEqual([known.full, known.pairings.chosen], [false, p.list[3].id]);
  });

  it("the page says what a link did: added beside others, switched to one it had, or refused when full", () => {
    const newId = ids();
    const links = [shelf, till, shelf, shelf, { ...shelf, pc: "Shelf 2" }];
    let p = { list: [], chosen: null };
    const said = links.map((link) => {
      const r = addPairing(p, link, newId);
      const notice = linkNotice(r, p.chosen);
      p = r.pairings;
      return notice;
    });
    // A link for the computer chosen already needs no word, even one that renames it.
    assert.deepEqual(said, ["switched", "added", "switched", "", ""]);
    for (let i = 0; p.list.length < PAIRINGS_MAX; i++) p = addPairing(p, { key: `key${String(i).padStart(19, "0")}` }, newId).pairings;
    assert.equal(linkNotice(addPairing(p, office, newId), p.chosen), "full");
  });
});

describe("what storage held", () => {
  const a = { id: "p-a", key: K("a"), pc: "Shelf" }, b = { id: "p-b", key: K("b"), pc: "Till" };
  const cases = [
    { name: "nothing stored: not paired", saved: null, legacy: null, list: "" },
    // An upgrade: the one pairing of an earlier version becomes the list's first, chosen.
    { name: "only an earlier version's pairing: kept and chosen", saved: null, legacy: { key: K("c"), pc: "Back office" },
      list: "Back office*" },
    { name: "an earlier version's pairing without a name", saved: null, legacy: { key: K("c") }, list: "*" },
    { name: "an earlier version's broken pairing is dropped", saved: null, legacy: { key: "short", pc: "X" }, list: "" },
    { name: "the list with its choice, mirrored as the legacy pairing", saved: { list: [a, b], chosen: "p-b" },
      legacy: { key: K("b"), pc: "Till" }, list: "Shelf Till*" },
    // An earlier version opened in between (its copy still cached) and paired or chose a computer: that holds.
    { name: "an earlier version chose another known computer", saved: { list: [a, b], chosen: "p-b" },
      legacy: { key: K("a"), pc: "Shelf" }, list: "Shelf* Till" },
    { name: "an earlier version paired a new computer", saved: { list: [a], chosen: "p-a" },
      legacy: { key: K("c"), pc: "Office" }, list: "Shelf Office*" },
    { name: "a choice that names no pairing chooses the first", saved: { list: [a, b], chosen: "gone" }, legacy: null,
      list: "Shelf* Till" },
    { name: "malformed entries and repeated keys are dropped",
      saved: { list: [null, { id: "x", key: "short" }, { key: K("d") }, a, { ...a, id: "p-again" }, "text", b],
        chosen: "p-a" }, legacy: null, list: "Shelf* Till" },
    { name: "a stored list that is no list", saved: { list: "Shelf" }, legacy: null, list: "" },
  ];
  for (const c of cases) {
    it(c.name, () => assert.equal(show(loadPairings(c.saved, c.legacy, ids())), c.list));
  }

  it("a stored list longer than the bound keeps its first ones", () => {
    const list = Array.from({ length: PAIRINGS_MAX + 5 }, (_, i) => ({ id: `p${i}`, key: `key${String(i).padStart(19, "0")}`, pc: "" }));
    assert.equal(loadPairings({ list, chosen: "p0" }, null, ids()).list.length, PAIRINGS_MAX);
  });
});

describe("a new pairing code on a computer", () => {
  const desk = { key: K("a"), pc: "DESKTOP-7K3J9QF" }, desk2 = { key: K("n"), pc: "DESKTOP-7K3J9QF" };
  const till = { key: K("b"), pc: "Till" };
  const start = (...links) => {
    const newId = ids();
    let p = { list: [], chosen: null };
    for (const l of links) p = addPairing(p, l, newId).pairings;
    return { p, newId };
  };

  it("a link with the same name renews the pairing the relay said was replaced: same id, new key, one computer", () => {
    const { p, newId } = start(desk, till);
    const r = addPairing(markReplaced(p, "p1", true), desk2, newId);
    assert.deepEqual([r.renewed, r.added, linkNotice(r, p.chosen)], [true, false, "renewed"]);
    assert.deepEqual(r.pairings, { list: [{ id: "p1", key: K("n"), pc: "DESKTOP-7K3J9QF" }, { id: "p2", key: K("b"), pc: "Till" }],
      chosen: "p1" });
  });

  const added = [
    { name: "the same name, its key not said to be replaced", marks: [] },
    { name: "another name, a replaced key", marks: [["p2", true]] },
    { name: "the same name, its key in use again since", marks: [["p1", true], ["p1", false]] },
  ];
  for (const c of added) {
    it(`${c.name}: the link adds a computer`, () => {
      const { p, newId } = start(desk, till);
      const marked = c.marks.reduce((q, [id, v]) => markReplaced(q, id, v), p);
      const r = addPairing(marked, desk2, newId);
      assert.deepEqual([r.added, r.renewed, show(r.pairings)], [true, false, "DESKTOP-7K3J9QF Till DESKTOP-7K3J9QF*"]);
    });
  }

  it("what the relay said is kept with the pairing and read back; marking it again changes nothing", () => {
    const { p } = start(desk);
    const marked = markReplaced(p, "p1", true);
    assert.equal(markReplaced(marked, "p1", true), marked);
    assert.deepEqual(loadPairings(JSON.parse(JSON.stringify(marked)), null, ids()), marked);
    assert.deepEqual(loadPairings({ ...p, list: [{ ...p.list[0], replaced: "yes" }] }, null, ids()), p);
  });

  it("a twin found later (the phone heard nothing): the new pairing takes the old one's place, the old one goes", () => {
    const { p } = start(desk, till, desk2);
    const twin = twinOf(p, chosenPairing(p));
    assert.equal(twin.id, "p1");
    assert.equal(twinOf(p, p.list[1]), null, "no other of that name");
    assert.equal(twinOf(markReplaced(p, "p1", true), chosenPairing(p)), null, "one known replaced renews at once instead");
    assert.deepEqual(mergeTwin(p, twin, chosenPairing(p)), { list: [{ id: "p3", key: K("n"), pc: "DESKTOP-7K3J9QF" },
      { id: "p2", key: K("b"), pc: "Till" }], chosen: "p3" });
  });
});
