// Real-looking codes, not only drawn ones: camera frames with blur, noise, glare, a tilted or curved label, a busy
// package and a code held close, made by zint and ffmpeg. Whatever ZXing itself reads from the whole frame, the page
// must read through its own camera path (which reads the part of the frame it shows), and never a wrong code.
import assert from "node:assert/strict";
import fs from "node:fs";
import { after, before, describe, it } from "node:test";
import { limit } from "./harness.mjs";
import { startFakeRelay } from "./fake-relay.mjs";
import { launchPhone, makeStill, pageReads, pairingLink, scenes, stillCodes, tempDir, zxingInNode } from "./scanner-harness.mjs";

const dir = tempDir("korvane-stills-");
let relay, phone, library;
before(async () => {
  [relay, phone, library] = await Promise.all([startFakeRelay(), launchPhone({}), zxingInNode()]);
});
after(async () => {
  await phone?.close();
  await relay?.close();
  fs.rmSync(dir, { recursive: true, force: true });
});

describe("the page reads what the library reads", () => {
  const cases = [
    ["wide, close", "ean13"], ["wide, close", "qr"], ["curved", "code128"], ["tilted", "code128"], ["glare", "ean13"],
    ["noise", "ean13"], ["low light", "ean13"], ["busy package", "ean13"], ["small, far", "qr"],
  ];
  for (const [sceneName, code] of cases) {
    it(`${sceneName}, ${code} at 1280×720`, limit, async () => {
      const scene = scenes.find((s) => s.name === sceneName);
      const still = (await makeStill(dir, code, scene))[1280];
      const want = stillCodes[code].text;
      assert.ok((await library(still)).includes(want), "ZXing reads this frame: the case is fair");
      const read = await pageReads(phone, pairingLink(relay.origin, "Read_Read_Read_Read_Re", "PC"), still, 1280);
      assert.deepEqual(read.faults, []);
      assert.ok(read.codes.includes(want), `the page read ${JSON.stringify(read.codes)} in 4 frames`);
      assert.deepEqual(read.codes.filter((c) => c !== want), []);
    });
  }
});
