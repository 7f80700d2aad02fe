// Desktop sessions for typing tests and the typing benchmark: a headless sway, a headless GNOME (mutter with the
// desktop portal on a private session bus), an Xvfb display, and a GTK 3 text window in any of them that reports
// everything typed into it.
import assert from "node:assert/strict";
import { execFile, execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { eventually, startXvfb as startXvfbServer, tempDir } from "../support/processes.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));

// What each after-key adds in a text field, and the action Korvane acknowledges for each mode.
export const AFTER = { enter: "\n", tab: "\t", none: "" };
export const ACTION = { type: "typed", "type-copy": "typed-copied", paste: "pasted", copy: "copied" };

// Whether python3 can open a GTK 3 window (the text window below needs it).
export function hasGtk() {
  try {
    execFileSync("/usr/bin/python3", ["-c", "import gi; gi.require_version('Gtk', '3.0'); from gi.repository import Gtk"], {
      stdio: "ignore",
    });
    return true;
  } catch {
    return false;
  }
}

// Sway refuses to run as root; as root it runs as the unprivileged "nobody", and root still reaches its socket.
const NOBODY = 65534;

function session(kind, vars, dir, child, dropped, more = {}) {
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
    ...more,
  };
}

// A headless sway with no input devices: the first program that types brings the first keyboard.
export async function startSway() {
  const dir = tempDir("korvane-wayland-");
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

export const GNOME_TOOLS = ["/usr/bin/mutter", "/usr/bin/dbus-daemon", "/usr/libexec/xdg-desktop-portal",
  "/usr/libexec/xdg-desktop-portal-gnome"];
export const KDE_TOOLS = ["/usr/bin/kwin_wayland", "/usr/bin/dbus-daemon", "/usr/libexec/xdg-desktop-portal",
  "/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde"];

// A headless desktop with the desktop portal: a private session bus, the compositor on it, and the bus's
// activation environment pointed at the compositor's display so the portal (started by the bus on first use, with
// the desktop's backend) shows its dialogs there. `compositor(spawn)` starts the compositor and returns its socket's
// name; `services` are what the bus may start besides the portal.
async function startPortalDesktop(desktop, services, compositor) {
  const dir = tempDir(`korvane-${desktop.toLowerCase()}-`);
  fs.chmodSync(dir, 0o700);
  const children = [];
  const logs = [];
  const spawnLogged = (cmd, args, env) => {
    const child = spawn(cmd, args, { env, stdio: ["pipe", "pipe", "pipe"] });
    const entry = { cmd, out: "" };
    logs.push(entry);
    child.stdout.on("data", (d) => (entry.out += d));
    child.stderr.on("data", (d) => (entry.out += d));
    children.push(child);
    return { child, entry };
  };
  const log = () => logs.map((l) => `${l.cmd}:\n${l.out}`).join("\n");
  const base = { PATH: "/usr/bin:/bin", HOME: dir, XDG_RUNTIME_DIR: dir, XDG_CURRENT_DESKTOP: desktop,
    XDG_SESSION_TYPE: "wayland" };
  // A bus that can start only the portal and what the test needs: the document portal, which the portal would also
  // start, mounts a file system in the session's folder that outlives the test.
  const serviceDir = path.join(dir, "services");
  fs.mkdirSync(serviceDir);
  for (const name of ["org.freedesktop.portal.Desktop", ...services])
    fs.copyFileSync(`/usr/share/dbus-1/services/${name}.service`, path.join(serviceDir, `${name}.service`));
  const address = `unix:path=${path.join(dir, "bus")}`;
  const config = path.join(dir, "bus.conf");
  fs.writeFileSync(config, `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>${address}</listen><servicedir>${serviceDir}</servicedir>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>`);
  const bus = spawnLogged("/usr/bin/dbus-daemon", [`--config-file=${config}`, "--nofork", "--print-address=1"], base);
  const all = { kill: () => children.reverse().forEach((c) => c.kill("SIGKILL")) };
  try {
    await eventually(() => assert.match(bus.entry.out, /unix:path=/, `no session bus: ${log()}`), 15000);
    const env = { ...base, DBUS_SESSION_BUS_ADDRESS: address };
    const socket = await compositor((cmd, args) => spawnLogged(cmd, args, env), dir, log);
    const vars = { WAYLAND_DISPLAY: socket, XDG_RUNTIME_DIR: dir, DBUS_SESSION_BUS_ADDRESS: address,
      XDG_CURRENT_DESKTOP: desktop };
    execFileSync("/usr/bin/dbus-update-activation-environment", Object.keys(vars).concat("XDG_SESSION_TYPE"),
      { env: { ...env, ...vars } });
    return { dir, env: { ...env, ...vars }, vars, all, log, spawnLogged };
  } catch (err) {
    all.kill();
    fs.rmSync(dir, { recursive: true, force: true });
    throw err;
  }
}

async function socketOf(child, dir, log, name = /^wayland-\d+$/) {
  return eventually(() => {
    assert.equal(child.exitCode, null, `the compositor exited: ${log()}`);
    const found = fs.readdirSync(dir).find((f) => name.test(f));
    assert.ok(found, "no Wayland socket yet");
    return found;
  }, 15000);
}

// A headless GNOME: mutter with one virtual monitor, GNOME's portal backend, and the accessibility bus so a test
// can answer the portal's dialogs. A keyboard (mutter_keyboard.py) is plugged in, as a user's would be.
export async function startMutter() {
  const d = await startPortalDesktop("GNOME", ["org.freedesktop.impl.portal.desktop.gnome", "org.a11y.Bus"],
    async (run, dir, log) => {
      const mutter = run("/usr/bin/mutter", ["--headless", "--wayland", "--no-x11", "--virtual-monitor", "1280x720"]);
      return socketOf(mutter.child, dir, log);
    });
  const keyboard = d.spawnLogged("/usr/bin/python3", [path.join(here, "mutter_keyboard.py")], d.env);
  await eventually(() => {
    assert.equal(keyboard.child.exitCode, null, `the keyboard helper exited: ${d.log()}`);
    assert.match(keyboard.entry.out, /ready/);
  }, 15000);
  return session("wayland", d.vars, d.dir, d.all, "DISPLAY", {
    log: d.log,
    // Answers the portal's dialog once it shows: "allow" or "refuse" (portal_dialog.py).
    answer(choice) {
      return new Promise((resolve, reject) =>
        execFile("/usr/bin/python3", [path.join(here, "portal_dialog.py"), choice], { env: d.env, timeout: 70000 },
          (err, stdout, stderr) => (err ? reject(new Error(`${err.message}: ${stderr}`)) : resolve(stdout))));
    },
  });
}

// A headless KDE Plasma: kwin with a virtual output and KDE's portal backend. kwin_wayland carries a file
// capability (cap_sys_resource); where the container's bounding set lacks it, exec is refused ("Operation not
// permitted"), and a copy without the capability runs the same compositor.
export async function startKwin() {
  const d = await startPortalDesktop("KDE", ["org.freedesktop.impl.portal.desktop.kde"], async (run, dir, log) => {
    const args = ["--virtual", "--no-lockscreen", "--socket", "wayland-kde", "--width", "1280", "--height", "720"];
    let kwin;
    try {
      kwin = run("/usr/bin/kwin_wayland", args);
    } catch (err) {
      if (err.code !== "EPERM") throw err;
      const copy = path.join(dir, "kwin_wayland");
      fs.copyFileSync("/usr/bin/kwin_wayland", copy);
      fs.chmodSync(copy, 0o755);
      kwin = run(copy, args);
    }
    return socketOf(kwin.child, dir, log, /^wayland-kde$/);
  });
  return session("wayland", d.vars, d.dir, d.all, "DISPLAY", { log: d.log });
}

// Xvfb on a display number it picks itself (-displayfd); no window manager runs.
export async function startXvfb() {
  const dir = tempDir("korvane-x11-");
  const { child, display } = await startXvfbServer();
  return session("x11", { DISPLAY: display }, dir, child, "WAYLAND_DISPLAY");
}

// The GTK window of gtk_text_window.py in `s`; text() is everything typed into it so far. On X11 it is given the
// keyboard focus, as a window manager would. `busyMs` keeps its main loop busy that long after each key.
export async function startGtkWindow(s, { busyMs } = {}) {
  const file = path.join(tempDir("korvane-gtk-"), "text");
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
    // A headless compositor has no keyboard until Korvane's first key, and the window takes the focus only then: on
    // a loaded machine the keys typed before it did are lost. So one code is typed to get the focus, and then one
    // that must arrive. `scan(code)` sends a code and answers Korvane's acknowledgement; Korvane types with Enter.
    async warmUp(scan) {
      await eventually(async () => assert.equal((await scan("warm-up")).ok, true), 15000);
      await eventually(() => assert.match(out, /focus-in/), 10000);
      assert.equal((await scan("ready")).ok, true);
      await eventually(() => assert.match(fs.readFileSync(file, "utf8"), /ready\n$/), 10000);
    },
    stop() {
      child.kill("SIGKILL");
      fs.rmSync(path.dirname(file), { recursive: true, force: true });
    },
  };
}
