// What a deployment (and the benchmark, and the tests) tunes through the Worker's variables, read in this one place.
// A value that is missing, or not a positive number, takes its default.

export const defaults = {
  // A person scanning never comes near this; a runaway loop meets it within seconds.
  scanRatePerSecond: 20,
  scanBurst: 100,
  // How long POST /tallyhop/api/scan waits for the computer's acknowledgement.
  ackWaitMs: 10000,
  // A retry with no ack yet is passed on again only this long after the scan first went out: the page gives up on a
  // scan it could not send within 15 s of reading it, and nothing should be typed after the clerk has moved on.
  passAgainMs: 15000,
  // The same 15 s counted from when the phone read the code, for a scan that says when (on the relay's clock, through
  // the offset measured on its connection): past it a scan is never passed on, so nothing is typed after the clerk
  // has moved on, even when its frame was held up in the network.
  readBoundMs: 15000,
  // Ids remembered at once per pairing. At the rate limit a runaway client would reach it within minutes; people
  // scanning with twenty phones into one computer stay far below it. Past it new scans are answered "busy".
  scansRemembered: 3000,
  // Korvane pings every 30 s: a computer silent for two of those and a little more is gone (asleep, or cut off
  // without a close), whatever its socket says.
  computerSilentMs: 70000,
  // The page pings every 25 s while it is shown: one silent for three of those no longer holds one of the 20 places.
  phoneSilentMs: 80000,
};

function setting(value, fallback) {
  const n = Number(value);
  return Number.isFinite(n) && n > 0 ? n : fallback;
}

// The Worker's variables → the pairing object's settings. The object and its units read them from this one object.
export function pairingSettings(env) {
  return {
    scanRatePerSecond: setting(env.SCAN_RATE_PER_SECOND, defaults.scanRatePerSecond),
    scanBurst: setting(env.SCAN_BURST, defaults.scanBurst),
    ackWaitMs: setting(env.ACK_WAIT_MS, defaults.ackWaitMs),
    passAgainMs: setting(env.PASS_AGAIN_MS, defaults.passAgainMs),
    readBoundMs: setting(env.READ_BOUND_MS, defaults.readBoundMs),
    scansRemembered: setting(env.SCANS_REMEMBERED, defaults.scansRemembered),
    computerSilentMs: setting(env.COMPUTER_SILENT_MS, defaults.computerSilentMs),
    phoneSilentMs: setting(env.PHONE_SILENT_MS, defaults.phoneSilentMs),
    // For measuring that idle pairings stay asleep (the benchmark counts the lines it logs); off in normal running.
    logWakes: env.LOG_WAKES === "1",
  };
}
