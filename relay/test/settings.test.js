// The Worker's variables as the pairing reads them: a deployment's value, or the default where it gave none that
// makes sense (a limit of 0 or a word would stop every scan).
import { describe, expect, it } from "vitest";
import { defaults, pairingSettings } from "../src/settings.js";

describe("the pairing's settings", () => {
  const cases = [
    { name: "a number", value: "5", expected: 5 },
    { name: "a fraction", value: "0.5", expected: 0.5 },
    { name: "missing", value: undefined, expected: defaults.scanBurst },
    { name: "zero", value: "0", expected: defaults.scanBurst },
    { name: "negative", value: "-3", expected: defaults.scanBurst },
    { name: "not a number", value: "many", expected: defaults.scanBurst },
    { name: "empty", value: "", expected: defaults.scanBurst },
  ];
  for (const c of cases)
    it(`takes ${c.name} as ${c.expected}`, () => {
      expect(pairingSettings({ SCAN_BURST: c.value }).scanBurst).toBe(c.expected);
    });

  it("reads each variable into its own setting", () => {
    const env = {
      SCAN_RATE_PER_SECOND: "1", SCAN_BURST: "2", ACK_WAIT_MS: "3", PASS_AGAIN_MS: "4", SCANS_REMEMBERED: "5",
      COMPUTER_SILENT_MS: "6", PHONE_SILENT_MS: "7", READ_BOUND_MS: "8", LOG_WAKES: "1",
    };
    expect(pairingSettings(env)).toEqual({
      scanRatePerSecond: 1, scanBurst: 2, ackWaitMs: 3, passAgainMs: 4, scansRemembered: 5,
      computerSilentMs: 6, phoneSilentMs: 7, readBoundMs: 8, logWakes: true,
    });
  });
});
