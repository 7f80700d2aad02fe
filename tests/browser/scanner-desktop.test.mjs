// The whole way on an X11 desktop: a fake camera shows two codes to the scanner page (a headless chromium, the
// phone), the page sends them through the Worker relay, the real korvane types them (through XTEST) into a text field
// of a headed chromium window that has the focus under Xvfb, and the page shows "Typed" for each. Only what the field
// received counts as typed; xdotool here only finds and focuses that window.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import { after, before, test } from "node:test";
import { eventually, startKorvane, startXvfb } from "./harness.mjs";
import {
  drawCode,
  events,
  history,
  launchPhone,
  makeVideos,
  pairingLink,
  playFromStart,
  startWorkerRelay,
  steppedCamera,
  stillCodes,
  switchableCamera,
  tempDir,
} from "./scanner-harness.mjs";

const tools = ["/usr/bin/Xvfb", "/usr/bin/xdotool", "/usr/bin/xclip"];
const missing = tools.filter((t) => !fs.existsSync(t));
const skip = missing.length ? `needs ${missing.join(", ")}: install xvfb, xdotool and xclip (scripts/setup)` : false;

let xvfb, display, relay, korvane, desk, field, phone;
const fixtures = tempDir("korvane-scanner-desktop-");
const camera = switchableCamera(fixtures);
let clips;

function x(args) {
  return execFileSync("/usr/bin/xdotool", args, { env: { ...process.env, DISPLAY: display }, encoding: "utf8", timeout: 10000 });
}

before(async () => {
  if (skip) return;
  [{ child: xvfb, display }, relay, clips] = await Promise.all([startXvfb(), startWorkerRelay(), makeVideos(fixtures, ["two", "empty"])]);
  korvane = await startKorvane(relay.origin, { DISPLAY: display, KORVANE_DRY_RUN: undefined, WAYLAND_DISPLAY: undefined });
  await korvane.api("/api/settings", { mode: "type", after: "enter" });

  // The window that should receive the codes: a text field that keeps each line ended by Enter.
  desk = await launchPhone({ headless: false, env: { ...process.env, DISPLAY: display },
    args: ["--window-position=0,0", "--window-size=800,600"] });
  ({ page: field } = await desk.open());
  await field.setContent(`<!doctype html><title>korvane-target</title><input id="field" autocomplete="off">`);
  await field.evaluate(() => {
    window.lines = [];
    const input = document.getElementById("field");
    input.addEventListener("keydown", (e) => {
      if (e.key !== "Enter") return;
      window.lines.push(input.value);
      input.value = "";
    });
  });
  await field.click("#field");
  // No window manager runs: the window gets the X server's focus as it would from a click.
  const id = await eventually(() => {
    const out = x(["search", "--onlyvisible", "--name", "korvane-target"]).trim();
    assert.ok(out, "no visible window yet");
    return out.split("\n").pop();
  }, 15000);
  x(["windowfocus", "--sync", id]);
});

after(async () => {
  await phone?.close();
  await desk?.close();
  korvane?.stop();
  await relay?.stop();
  xvfb?.kill("SIGKILL");
  fs.rmSync(fixtures, { recursive: true, force: true });
});

test("fake camera → page → relay → korvane → the focused window, each code typed once", { timeout: 90000, skip }, async () => {
  camera.show(clips.empty);
  phone = await launchPhone({ video: camera.file });
  const { page } = await phone.open(pairingLink(relay.origin, korvane.config().key, "Desk"));
  await playFromStart(page, camera, clips.two);
  const expected = ["4006381333931", "KORVANE-128/ok"];
  await eventually(async () => {
    const h = await history(page);
    assert.deepEqual(h.map((s) => `${s.code} ${s.outcome}`).reverse(), expected.map((c) => `${c} Typed`),
      JSON.stringify({ scans: await events(page, "scan"), frames: (await events(page, "frame")).map((f) => [Math.round(f.end), f.frame, f.codes.join()]) }));
  }, 30000);
  await eventually(async () => assert.deepEqual(await field.evaluate(() => window.lines), expected), 10000);
});

test("a GS1 DataMatrix arrives in the window in brackets, its fields apart, and the page says Typed", { timeout: 90000, skip },
  async (t) => {
    const label = await drawCode(fixtures, "gs1", stillCodes.gs1.zint);
    const labelPhone = await launchPhone({});
    t.after(() => labelPhone.close());
    const { page } = await labelPhone.open(pairingLink(relay.origin, korvane.config().key, "Desk"),
      { setup: (context) => steppedCamera(context, [label]) });
    const before = (await field.evaluate(() => window.lines)).length;
    const expected = "(01)04006381333931(17)270331(10)LOT12(21)SN9";
    await eventually(async () => assert.deepEqual((await history(page)).map((s) => `${s.code} ${s.outcome}`), [`${expected} Typed`]),
      30000);
    await eventually(async () => assert.deepEqual((await field.evaluate(() => window.lines)).slice(before), [expected]), 10000);
  });
