// GS1 labels: element strings as real labels carry them, split into their parts, checked, and sent in the form the
// clerk chose; invalid ones are reported and sent as read.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { formatGS1, gs1Date, nativeGS1, outgoing, parseGS1 } from "../public/tallyhop/scan/gs1.js";
import { gs1Parts } from "../public/tallyhop/scan/view.js";

const GS = "\x1d";
const now = new Date(2026, 11, 17);
const fields = (text) => parseGS1(text, now).fields?.map((f) => [f.ai, f.value, f.date ?? f.number]);

describe("element strings split into their parts", () => {
  const valid = [
    { name: "a pharmacy pack (GS1 DataMatrix): GTIN, expiry, then lot and serial apart by their GS",
      text: `01040063813339311727033110LOT12${GS}21SN9`,
      parts: [["01", "04006381333931"], ["17", "270331", "2027-03-31"], ["10", "LOT12"], ["21", "SN9"]] },
    { name: "a GS after a fixed-length field is taken, not needed", text: `0104006381333931${GS}10ABC`,
      parts: [["01", "04006381333931"], ["10", "ABC"]] },
    { name: "a leading GS (how some readers send the first FNC1)", text: `${GS}0105901234123457`,
      parts: [["01", "05901234123457"]] },
    { name: "a pallet label: SSCC, contained GTIN and a count", text: `00106141412345678908020590123412345737120`,
      parts: [["00", "106141412345678908"], ["02", "05901234123457"], ["37", "120"]] },
    { name: "fresh food: weight with three decimals and best before with day 00 (end of month)",
      text: "010590123412345731030012501527120015270100",
      parts: [["01", "05901234123457"], ["3103", "001250", "1.250"], ["15", "271200", "2027-12"], ["15", "270100", "2027-01"]] },
    { name: "variable fields at their maximum length, GLN and a 4-digit AI",
      text: `10ABCDEFGHIJKLMNOPQRST${GS}4140614141000418800512345621${"x".repeat(20)}`,
      parts: [["10", "ABCDEFGHIJKLMNOPQRST"], ["414", "0614141000418"], ["8005", "123456"], ["21", "x".repeat(20)]] },
    { name: "a leap day", text: "17280229", parts: [["17", "280229", "2028-02-29"]] },
    { name: "every punctuation GS1 allows in a batch and a serial", text: `10A-1/B.2_c(3)%&'${GS}21*+,:;<=>?!"`,
      parts: [["10", "A-1/B.2_c(3)%&'"], ["21", `*+,:;<=>?!"`]] },
  ];
  for (const c of valid) {
    it(c.name, () => assert.deepEqual(fields(c.text), c.parts.map(([ai, v, x]) => [ai, v, x])));
  }

  it("the GS is what keeps a lot and a serial apart: without it the lot runs on to the end", () => {
    assert.deepEqual(fields(`10LOT12${GS}21SN9`), [["10", "LOT12", undefined], ["21", "SN9", undefined]]);
    assert.deepEqual(fields("10LOT1221SN9"), [["10", "LOT1221SN9", undefined]]);
  });
});

describe("invalid element strings are reported, never mended", () => {
  const invalid = [
    { name: "a GTIN with a wrong check digit", text: "0104006381333932", error: ["checkDigit", "01"] },
    { name: "an SSCC with a wrong check digit", text: "00106141412345678907", error: ["checkDigit", "00"] },
    { name: "a GLN with a wrong check digit", text: "4140614141000419", error: ["checkDigit", "414"] },
    { name: "month 13", text: "17271301", error: ["date", "17"] },
    { name: "30 February", text: "17270230", error: ["date", "17"] },
    { name: "29 February in a common year", text: "17270229", error: ["date", "17"] },
    { name: "an AI no table knows", text: "0104006381333931894", error: ["ai", "894"] },
    { name: "a GTIN cut short", text: "01040063813339", error: ["short", "01"] },
    { name: "a fixed-length field cut by a GS", text: `0104006381${GS}3339`, error: ["short", "01"] },
    { name: "an empty variable field", text: `10${GS}21SN9`, error: ["empty", "10"] },
    { name: "a batch past its 20 characters", text: `10${"A".repeat(21)}`, error: ["tooLong", "10"] },
    { name: "a space in a batch", text: "10LOT 12", error: ["chars", "10"] },
    { name: "a letter in a quantity", text: "3012A", error: ["chars", "30"] },
    { name: "non-ASCII in a serial", text: "21Größe", error: ["chars", "21"] },
    { name: "nothing at all", text: "", error: ["empty", undefined] },
    { name: "a GS alone", text: GS, error: ["empty", undefined] },
  ];
  for (const c of invalid) {
    it(c.name, () => {
      const p = parseGS1(c.text, now);
      assert.deepEqual([p.error, p.ai], c.error);
    });
  }
});

describe("dates", () => {
  const cases = [
    ["270331", 2026, "2027-03-31"],
    ["760101", 2026, "2076-01-01"],   // 50 years ahead: still this century
    ["770101", 2026, "1977-01-01"],   // 51 ahead: the last one
    ["980101", 2026, "1998-01-01"],
    ["010101", 2099, "2101-01-01"],   // far behind: the next one
    ["271200", 2026, "2027-12"],
    ["270000", 2026, null],
    ["271232", 2026, null],
  ];
  for (const [yymmdd, year, want] of cases) {
    it(`${yymmdd} seen in ${year} is ${want}`, () => assert.equal(gs1Date(yymmdd, new Date(year, 5, 1)), want));
  }
});

describe("what is sent", () => {
  const label = `01040063813339311727033110LOT12${GS}21SN9`;
  const cases = [
    { name: "brackets, the default", code: label, gs1: true, settings: undefined,
      sent: "(01)04006381333931(17)270331(10)LOT12(21)SN9" },
    { name: "a separator where FNC1 belongs, none after fixed-length fields or at the end", code: label, gs1: true,
      settings: { form: "sep", sep: "~" }, sent: "01040063813339311727033110LOT12~21SN9" },
    { name: "a separator after a fixed-length AI that still needs FNC1 (422)", code: `422276${GS}10AB`, gs1: true,
      settings: { form: "sep", sep: "|" }, sent: "422276|10AB" },
    { name: "a separator the page doesn't offer falls back to the bar", code: label, gs1: true,
      settings: { form: "sep", sep: "1" }, sent: "01040063813339311727033110LOT12|21SN9" },
    { name: "the GTIN only", code: label, gs1: true, settings: { form: "gtin" }, sent: "04006381333931" },
    { name: "the GTIN only, on a label without one: all of it in brackets", code: "00106141412345678908", gs1: true,
      settings: { form: "gtin" }, sent: "(00)106141412345678908" },
    { name: "an invalid GS1 string: as read, GS and all", code: `0104006381333932${GS}10X`, gs1: true,
      settings: { form: "gtin" }, sent: `0104006381333932${GS}10X` },
    { name: "a code that is not GS1, though it looks like it: as read", code: "0104006381333931", gs1: false,
      settings: { form: "sep" }, sent: "0104006381333931" },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const out = outgoing(c.code, c.gs1, c.settings, now);
      assert.equal(out.code, c.sent);
      assert.equal(out.gs1, c.gs1 ? c.code : null);
    });
  }

  it("brackets keep every part that the element string had", () => {
    const f = parseGS1(`${GS}00106141412345678908${GS}3712${GS}`, now).fields;
    assert.equal(formatGS1(f, "hri"), "(00)106141412345678908(37)12");
  });
});

describe("the browser's own detector", () => {
  const cases = [
    ["code_128", `0104006381333931${GS}10X`, true],
    ["data_matrix", `${GS}010400638133393110LOT${GS}21S`, true],
    ["qr_code", "0104006381333931", false],                              // no GS: could be any text
    ["ean_13", `0104006381333931${GS}10X`, false],
    ["data_matrix", `[)>\x1e06${GS}P12345${GS}\x1e\x04`, false],          // ISO 15434 carries GS too
    ["code_128", `0104006381333932${GS}10X`, false],                    // no valid element string
  ];
  for (const [format, text, want] of cases) {
    it(`${format} ${JSON.stringify(text)} -> ${want ? "GS1" : "as read"}`, () => assert.equal(nativeGS1(format, text), want));
  }
});

describe("the parts as the clerk reads them", () => {
  it("names each part and formats its value", () => {
    const shown = gs1Parts(`0104006381333931310300125010LOT12${GS}21SN9${GS}3712`, now);
    for (const part of ["GTIN 04006381333931", "Net weight 1.250 kg", "Batch/lot LOT12", "Serial SN9", "Quantity 12"]) {
      assert.ok(shown.includes(part), `${part} in ${shown}`);
    }
    assert.match(gs1Parts("17270331", now), /^Expiry .*2027/);
    assert.match(gs1Parts("15271200", now), /^Best before .*2027/);
    assert.equal(gs1Parts("9012", now), "AI 90 12");
  });

  it("says why a label is not valid, and that it went as read", () => {
    assert.equal(gs1Parts("0104006381333932", now), "Not a valid GS1 label (check digit of AI 01), sent as read");
    assert.equal(gs1Parts("", now), "");
  });
});
