// The whole way on an X11 desktop: a fake camera shows two codes to the scanner page, the page sends them through the
// Worker relay, the real korvane types them with xdotool into a Tk window that has the focus under Xvfb, and the
// page shows "Typed" for each. Only what the window received counts as typed.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import { after, before, test } from "node:test";
import { eventually, startKorvane, startXvfb } from "./harness.mjs";
import { history, launchPhone, makeVideos, pairingLink, startWorkerRelay, tempDir } from "./scanner-harness.mjs";

const tools = ["/usr/bin/Xvfb", "/usr/bin/xdotool", "/usr/bin/xclip"];
const missing = tools.filter((t) => !fs.existsSync(t));
let tk = !missing.length;
try {
  execFileSync("/usr/bin/python3", ["-c", "import tkinter"], { stdio: "ignore" });
} catch {
  tk = false;
}
const skip = missing.length || !tk ? "needs Xvfb, xdotool, xclip and python3-tk (scripts/setup)" : false;

// One entry with the focus; every line that ends with Enter is printed.
const targetWindow = `
import tkinter as tk
root = tk.Tk()
root.title("korvane-target")
root.geometry("700x80+0+0")
entry = tk.Entry(root, width=60)
entry.pack()
def submit(_):
    print(entry.get(), flush=True)
    entry.delete(0, "end")
entry.bind("<Return>", submit)
entry.focus_set()
root.after(200, lambda: print("READY", flush=True))
root.mainloop()
`;

let xvfb, display, relay, korvane, target, phone;
const lines = [];
const fixtures = tempDir("korvane-scanner-desktop-");
let clips;

function x(args) {
  return execFileSync("/usr/bin/xdotool", args, { env: { ...process.env, DISPLAY: display }, encoding: "utf8", timeout: 10000 });
}

before(async () => {
  if (skip) return;
  [{ child: xvfb, display }, relay, clips] = await Promise.all([startXvfb(), startWorkerRelay(), makeVideos(fixtures, ["two"])]);
  korvane = await startKorvane(relay.origin, { DISPLAY: display, KORVANE_DRY_RUN: undefined, WAYLAND_DISPLAY: undefined });
  await korvane.api("/api/settings", { mode: "type", after: "enter" });

  target = spawn("/usr/bin/python3", ["-c", targetWindow], { env: { ...process.env, DISPLAY: display }, stdio: ["ignore", "pipe", "pipe"] });
  target.stdout.setEncoding("utf8");
  let buffered = "";
  target.stdout.on("data", (d) => {
    buffered += d;
    const parts = buffered.split("\n");
    buffered = parts.pop();
    lines.push(...parts);
  });
  await eventually(() => assert.ok(lines.includes("READY")), 15000);
  // No window manager runs: the window gets the X server's focus as it would from a click.
  const id = x(["search", "--sync", "--onlyvisible", "--name", "korvane-target"]).trim().split("\n").pop();
  x(["windowfocus", "--sync", id]);
});

after(async () => {
  await phone?.close();
  target?.kill("SIGKILL");
  korvane?.stop();
  await relay?.stop();
  xvfb?.kill("SIGKILL");
  fs.rmSync(fixtures, { recursive: true, force: true });
});

test("fake camera → page → relay → korvane → the focused window, each code typed once", { timeout: 90000, skip }, async () => {
  phone = await launchPhone({ video: clips.two });
  const { page } = await phone.open(pairingLink(relay.origin, korvane.config().key, "Desk"));
  const expected = ["4006381333931", "KORVANE-128/ok"];
  await eventually(async () => {
    const h = await history(page);
    assert.deepEqual(h.map((s) => `${s.code} ${s.outcome}`).reverse(), expected.map((c) => `${c} Typed`));
  }, 30000);
  await eventually(() => assert.deepEqual(lines.filter((l) => l !== "READY"), expected), 10000);
});
