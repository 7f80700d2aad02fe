// Desktop sessions for typing tests and the typing benchmark: a headless sway, an Xvfb display, and a GTK 3 text
// window in either that reports everything typed into it.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { eventually, startXvfb as startXvfbServer } from "./harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));

// Sway refuses to run as root; as root it runs as the unprivileged "nobody", and root still reaches its socket.
const NOBODY = 65534;

function session(kind, vars, dir, child, dropped) {
  return {
    kind,
    vars,
    // The environment of a program in this session, without the other kind's display variable.
    env(more = {}) {
      const env = { ...process.env, ...vars, ...more };
      delete env[dropped];
      return env;
    },
    stop() {
      child.kill("SIGKILL");
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// A headless sway with no input devices: the first program that types brings the first keyboard.
export async function startSway() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "korvane-wayland-"));
  const config = path.join(dir, "sway.config");
  fs.writeFileSync(config, "output HEADLESS-1 resolution 1280x1024\nxwayland disable\ndefault_border none\n");
  const asRoot = process.getuid() === 0;
  if (asRoot) {
    fs.chownSync(dir, NOBODY, NOBODY);
    fs.chownSync(config, NOBODY, NOBODY);
  }
  const env = {
    PATH: "/usr/bin:/bin",
    HOME: dir,
    XDG_RUNTIME_DIR: dir,
    WLR_BACKENDS: "headless",
    WLR_RENDERER: "pixman",
    WLR_LIBINPUT_NO_DEVICES: "1",
  };
  const [cmd, args] = asRoot
    ? ["/usr/bin/setpriv", [`--reuid=${NOBODY}`, `--regid=${NOBODY}`, "--clear-groups", "/usr/bin/sway", "-c", config]]
    : ["/usr/bin/sway", ["-c", config]];
  const child = spawn(cmd, args, { env, stdio: ["ignore", "pipe", "pipe"] });
  let log = "";
  child.stdout.on("data", (d) => (log += d));
  child.stderr.on("data", (d) => (log += d));
  const socket = await eventually(() => {
    assert.equal(child.exitCode, null, `sway exited: ${log}`);
    const name = fs.readdirSync(dir).find((f) => /^wayland-\d+$/.test(f));
    assert.ok(name, "no Wayland socket yet");
    return name;
  }, 15000);
  return session("wayland", { WAYLAND_DISPLAY: socket, XDG_RUNTIME_DIR: dir }, dir, child, "DISPLAY");
}

// Xvfb on a display number it picks itself (-displayfd); no window manager runs.
export async function startXvfb() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "korvane-x11-"));
  const { child, display } = await startXvfbServer();
  return session("x11", { DISPLAY: display }, dir, child, "WAYLAND_DISPLAY");
}

// The GTK window of gtk_text_window.py in `s`; text() is everything typed into it so far. On X11 it is given the
// keyboard focus, as a window manager would. `busyMs` keeps its main loop busy that long after each key.
export async function startGtkWindow(s, { busyMs } = {}) {
  const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), "korvane-gtk-")), "text");
  const args = [path.join(here, "gtk_text_window.py"), file, ...(busyMs ? [String(busyMs)] : [])];
  const child = spawn("/usr/bin/python3", args, {
    env: s.env({ GDK_BACKEND: s.kind, NO_AT_BRIDGE: "1" }),
    stdio: ["ignore", "pipe", "pipe"],
  });
  let out = "";
  child.stdout.on("data", (d) => (out += d));
  child.stderr.on("data", (d) => (out += d));
  await eventually(() => assert.match(out, /mapped/, `the window isn't on the screen: ${out}`), 15000);
  if (s.kind === "x11") {
    const env = s.env();
    const id = execFileSync("/usr/bin/xdotool", ["search", "--name", "korvane-gtk-target"], { env, encoding: "utf8" });
    execFileSync("/usr/bin/xdotool", ["windowfocus", "--sync", id.trim().split("\n")[0]], { env });
  }
  return {
    text: () => fs.readFileSync(file, "utf8"),
    output: () => out,
    stop() {
      child.kill("SIGKILL");
      fs.rmSync(path.dirname(file), { recursive: true, force: true });
    },
  };
}
