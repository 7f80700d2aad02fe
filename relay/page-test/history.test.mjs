// The history of scans: what of a scan is stored, what a reload makes of it (and what it sends again), what Clear
// keeps and what Export writes.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { HISTORY_MAX, addScan, cleared, historyFile, restoreHistory, savedHistory } from "../public/tallyhop/scan/history.js";
import { newScan } from "../public/tallyhop/scan/outbox.js";

const scan = (id, extra) => Object.assign(newScan(id, `code-${id}`, 1000), { gs1: null, to: "p-shelf", pc: "Shelf" }, extra);
const summary = ({ scans, pending }) => ({
  scans: scans.map((s) => `${s.id} ${s.kind}${s.text ? ` "${s.text}"` : ""}${s.retry ? " retry" : ""}`),
  pending: pending.map((s) => s.id),
});

describe("the history after a reload", () => {
  it("what is stored of a scan, field by field: its way out (socket, quantity, queue) is not", () => {
    const s = scan("a", { done: true, sent: true, kind: "ok", text: "Typed", gs1: "0104012345678901", n: 2, of: 3,
      onSocket: true, sentAt: 5, queued: false, batch: "b1" });
    assert.deepEqual(savedHistory([s]), [{ id: "a", code: "code-a", at: 1000, done: true, sent: true, kind: "ok",
      text: "Typed", retry: false, resent: false, gs1: "0104012345678901", to: "p-shelf", pc: "Shelf", n: 2, of: 3,
      waiting: false }]);
  });

  it("comes back as it was stored", () => {
    const scans = [scan("b", { done: true, kind: "bad", text: "Slow down", retry: true, resent: true }),
      scan("a", { done: true, sent: true, kind: "ok", text: "Typed", gs1: "0104012345678901", n: 1, of: 2 })];
    const back = restoreHistory(JSON.parse(JSON.stringify(savedHistory(scans))), "p-shelf");
    assert.deepEqual(savedHistory(back.scans), savedHistory(scans));
    assert.deepEqual(back.pending, []);
  });

  const cases = [
    { name: "scans still waiting for the chosen computer go out again, oldest first, with their ids",
      saved: [scan("c"), scan("b", { sent: true }), scan("a", { done: true, kind: "ok", text: "Typed" })],
      out: { scans: ["c wait", "b wait", 'a ok "Typed"'], pending: ["b", "c"] } },
    { name: "one waiting for another computer is not sent to this one: never sent, it may be sent again",
      saved: [scan("a", { to: "p-till", pc: "Till" })],
      out: { scans: ['a bad "Not sent: another computer chosen" retry'], pending: [] } },
    { name: "one the other computer had is unanswered by it",
      saved: [scan("a", { to: "p-till", pc: "Till", sent: true })],
      out: { scans: ['a unknown "Outcome unknown: check Till"'], pending: [] } },
    { name: "scans stored before several computers were made with the one chosen",
      saved: [{ id: "a", code: "C", at: 5, kind: "wait" }], out: { scans: ["a wait"], pending: ["a"] } },
    { name: "malformed entries are dropped",
      saved: [null, "text", { id: 1, code: "C", at: 5 }, { id: "x", at: 5 }, { id: "y", code: "C", at: "5" },
        scan("a", { done: true, kind: "ok", text: "Typed" })],
      out: { scans: ['a ok "Typed"'], pending: [] } },
    { name: "no list at all", saved: { 0: scan("a") }, out: { scans: [], pending: [] } },
  ];
  for (const c of cases) {
    it(c.name, () => assert.deepEqual(summary(restoreHistory(c.saved, "p-shelf")), c.out));
  }

  it(`keeps the newest ${HISTORY_MAX}, stored or added`, () => {
    const saved = Array.from({ length: HISTORY_MAX + 3 }, (_, i) => scan(`s${i}`, { done: true, kind: "ok" }));
    const { scans } = restoreHistory(saved, "p-shelf");
    assert.deepEqual([scans.length, scans[0].id, scans.at(-1).id], [HISTORY_MAX, "s0", `s${HISTORY_MAX - 1}`]);
    addScan(scans, scan("new"));
    addScan(scans, scan("under"), 1);
    assert.deepEqual([scans.length, scans[0].id, scans[1].id, scans.at(-1).id], [HISTORY_MAX, "new", "under",
      `s${HISTORY_MAX - 3}`]);
  });
});

describe("clear and export", () => {
  it("Clear keeps what is still on its way", () => {
    const scans = [scan("c"), scan("b", { done: true, kind: "bad" }), scan("a", { done: true, kind: "ok" })];
    assert.deepEqual(cleared(scans).map((s) => s.id), ["c"]);
  });

  it("Export writes the history oldest first, each scan with its computer, named after the day", () => {
    const at = (h, m) => new Date(2026, 11, 18, h, m, 7).getTime();
    const scans = [
      scan("b", { code: "=1+1", at: at(9, 6), pc: "Till", done: true, kind: "ok", text: "Typed" }),
      // Stored before scans kept their computer: the chosen one's name.
      scan("a", { code: "4006381333931", at: at(9, 5), pc: "", done: true, kind: "bad", text: "Slow down" }),
    ];
    const file = historyFile(scans, "Shelf", (s) => s.text, at(23, 59));
    assert.deepEqual([file.name, file.rows], ["korvane-scans-2026-12-18.csv", 2]);
    assert.equal(file.text, "\ufefftime,computer,code,outcome\r\n2026-12-18 09:05:07,Shelf,4006381333931,Slow down\r\n" +
      "2026-12-18 09:06:07,Till,'=1+1,Typed\r\n");
  });
});
