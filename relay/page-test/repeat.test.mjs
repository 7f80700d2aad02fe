// The same code more than once: a quantity sent one scan after the other, stopped by the first failure, with its
// count; and the warning before a code scanned again within a short time.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { QUANTITY_MAX, batchNext, batchOutcome, batchText, newBatch, quantity, repeatOf, stopBatch } from "../public/tallyhop/scan/repeat.js";
import { newScan } from "../public/tallyhop/scan/outbox.js";

// Plays a batch of `total` the way the page drives it: while the next scan is due it is made, and each answer in
// `answers` ([kind, text, action]) settles the oldest scan still waiting; "stop" is the clerk's Stop; { late }
// answers scan `late` again. Returns how many scans were made and the batch's count.
function play(total, answers) {
  const b = newBatch("b", "4006381333931", total);
  let answered = 0;
  for (const a of answers) {
    if (a === "stop") stopBatch(b, "Stopped");
    else if (a.late) batchOutcome(b, a.late, ...a.answer);
    else batchOutcome(b, ++answered, ...a);
    if (batchNext(b)) b.outcomes.push("wait");
  }
  return { made: b.outcomes.length, text: Object.values(batchText(b)) };
}
const typed = ["ok", "Typed", "typed"];

describe("a quantity", () => {
  const cases = [
    { name: "each scan waits for the one before it", total: 12, answers: [], made: 1, text: ["wait", "0 of 12 typed…"] },
    { name: "counts up as each is taken", total: 12, answers: [typed, typed, typed], made: 4,
      text: ["wait", "3 of 12 typed…"] },
    { name: "all taken", total: 3, answers: [typed, typed, typed], made: 3, text: ["ok", "3 of 3 typed"] },
    { name: "the computer's way of delivering is the count's word", total: 2,
      answers: [["ok", "Pasted", "pasted"], ["ok", "Pasted", "pasted"]], made: 2, text: ["ok", "2 of 2 pasted"] },
    { name: "a failure stops the rest and says how many went", total: 12,
      answers: [typed, typed, typed, ["bad", "Slow down"]], made: 4,
      text: ["bad", "3 of 12 typed · 4th: Slow down · 8 not sent"] },
    { name: "a failure of the last one leaves nothing unsent", total: 2, answers: [typed, ["bad", "Not typed"]],
      made: 2, text: ["bad", "1 of 2 typed · 2nd: Not typed"] },
    // No answer is not a failure of that scan (it may have been typed), but nothing after it went.
    { name: "no answer stops the rest", total: 5, answers: [typed, ["unknown", "No answer from Till"]], made: 2,
      text: ["bad", "1 of 5 typed · 2nd: No answer from Till · 3 not sent"] },
    { name: "no answer for the last one is no failure", total: 2, answers: [typed, ["unknown", "No answer from Till"]],
      made: 2, text: ["unknown", "1 of 2 typed · 2nd: No answer from Till"] },
    { name: "a late answer still counts; what was not sent stays unsent", total: 5,
      answers: [typed, ["unknown", "No answer from Till"], { late: 2, answer: typed }], made: 2,
      text: ["bad", "2 of 5 typed · 2nd: No answer from Till · 3 not sent"] },
    { name: "the clerk's Stop lets the scan under way finish and sends no more", total: 12,
      answers: [typed, "stop", typed], made: 2, text: ["bad", "2 of 12 typed · Stopped · 10 not sent"] },
  ];
  for (const c of cases) {
    it(c.name, () => assert.deepEqual(play(c.total, c.answers), { made: c.made, text: c.text }));
  }

  it("ordinals read as English", () => {
    const b = newBatch("b", "C", 99);
    const nth = (n) => {
      b.stop = { n, text: "x" };
      b.outcomes = Array(n).fill("ok");
      b.outcomes[n - 1] = "bad";
      return batchText(b).text.split(" · ")[1];
    };
    assert.deepEqual([1, 2, 3, 4, 11, 12, 13, 21, 22, 23, 99].map(nth),
      ["1st: x", "2nd: x", "3rd: x", "4th: x", "11th: x", "12th: x", "13th: x", "21st: x", "22nd: x", "23rd: x", "99th: x"]);
  });

  it("the quantity field's value becomes a whole number from 1 to the bound", () => {
    const cases = [["12", 12], ["1", 1], ["0", 1], ["-3", 1], ["", 1], ["abc", 1], ["2.7", 2], ["1e9", QUANTITY_MAX],
      [String(QUANTITY_MAX), QUANTITY_MAX], ["Infinity", 1]];
    assert.deepEqual(cases.map(([v]) => [v, quantity(v)]), cases);
  });
});

describe("the warning before a repeat", () => {
  const at = (code, to, t, kind = "ok") => Object.assign(newScan(`${code}@${t}`, code, t), { to, kind });
  // Newest first, as the history keeps them.
  const scans = [at("A", "shelf", 9000), at("B", "shelf", 8000, "bad"), at("A", "till", 5000), at("C", "shelf", 1000, "wait")];
  const cases = [
    { name: "off: never asks", code: "A", to: "shelf", now: 10000, window: 0, repeat: null },
    { name: "the same code to the same computer within the window", code: "A", to: "shelf", now: 10000,
      window: 10000, repeat: "A@9000" },
    { name: "past the window", code: "A", to: "shelf", now: 19000, window: 10000, repeat: null },
    { name: "sent to another computer: no repeat here", code: "A", to: "till", now: 14000, window: 10000,
      repeat: "A@5000" },
    { name: "another computer only", code: "A", to: "office", now: 10000, window: 10000, repeat: null },
    { name: "a scan that failed was not typed: sending it is no repeat", code: "B", to: "shelf", now: 9000,
      window: 10000, repeat: null },
    { name: "one still waiting for its answer counts", code: "C", to: "shelf", now: 9000, window: 10000,
      repeat: "C@1000" },
    { name: "another code", code: "D", to: "shelf", now: 9000, window: 10000, repeat: null },
  ];
  for (const c of cases) {
    it(c.name, () => assert.equal(repeatOf(scans, c.code, c.to, c.now, c.window)?.id ?? null, c.repeat));
  }
});
