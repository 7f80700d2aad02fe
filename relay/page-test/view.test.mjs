// How a code is laid out where the clerk reads it: which pieces of it a line may never split.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { codePieces } from "../public/tallyhop/scan/view.js";

// Pieces as text, whole ones in brackets: "[4006381333931]".
const show = (code) => codePieces(code).map((p) => (p.whole ? `[${p.text}]` : p.text)).join("");

describe("a code's pieces", () => {
  const cases = [
    { code: "4006381333931", shown: "[4006381333931]", why: "an EAN-13 is one piece" },
    { code: "04006381333931", shown: "[04006381333931]", why: "a GTIN-14 is one piece" },
    { code: "(01)04006381333931(17)270331(10)LOT12", shown: "[(01)][04006381333931][(17)][270331][(10)][LOT12]",
      why: "a GS1 label keeps each AI with its brackets, each value whole" },
    { code: "https://shop.test/p/0042", shown: "[https]://[shop].[test]/p/[0042]", why: "a link breaks at its punctuation" },
    { code: "003401234500000000180", shown: "003401234500000000180", why: "a run longer than 14 may break anywhere" },
    { code: "Grüße 東京", shown: "[Grüße] [東京]", why: "letters of any script count" },
    { code: "A-1", shown: "A-1", why: "single characters need no keeping together" },
  ];
  for (const c of cases) {
    it(c.why, () => {
      assert.equal(show(c.code), c.shown);
      assert.equal(codePieces(c.code).map((p) => p.text).join(""), c.code);
    });
  }
});
