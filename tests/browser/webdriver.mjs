// Browsers other than chromium, each driven through its own automation protocol, with no driver or browser fetched:
// Debian's firefox-esr over WebDriver BiDi (its built-in remote agent: Debian has no geckodriver), and WebKitGTK's
// MiniBrowser over classic WebDriver (Debian's WebKitWebDriver, which speaks no BiDi) under Xvfb.
//
// Both give the same small surface: open(url, { preload }), run(fn, ...args), evaluate(source), close(). Arguments
// and results travel as JSON. `preload` is a function source with one JSON argument that runs in every document
// before the page's own scripts; an engine without preload scripts (`preloads: false`) leaves it to the caller.
import { spawn } from "node:child_process";
import fs from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { closedPort, eventually, startXvfb, stopGroup, tempDir, waitForOutput } from "../support/processes.mjs";
import { relayDir } from "../support/relays.mjs";

export const FIREFOX = "/usr/bin/firefox-esr";
export const WEBKIT_DRIVER = "/usr/bin/WebKitWebDriver";
// Debian ships MiniBrowser with the engine itself (libwebkit2gtk-4.1-0), outside PATH.
export const MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";

const COMMAND_LIMIT_MS = 60000;

// What `run` sends: the function applied to its JSON arguments, its result back as JSON, so both protocols carry
// plain strings only.
const applied = (fn) =>
  `async (json) => { const v = await (${fn})(...JSON.parse(json)); return JSON.stringify(v === undefined ? null : v); }`;

// ---- Firefox over WebDriver BiDi ----

// Never a request beyond this machine: every proxied connection goes to a closed loopback port (loopback itself is
// never proxied), and the services that would call out are off.
function firefoxPrefs(deadPort) {
  return {
    "network.proxy.type": 1,
    "network.proxy.http": "127.0.0.1",
    "network.proxy.http_port": deadPort,
    "network.proxy.ssl": "127.0.0.1",
    "network.proxy.ssl_port": deadPort,
    "network.proxy.share_proxy_settings": true,
    "app.update.disabledForTesting": true,
    "app.normandy.enabled": false,
    "messaging-system.rsexperimentloader.enabled": false,
    "datareporting.policy.dataSubmissionEnabled": false,
    "toolkit.telemetry.reportingpolicy.firstRun": false,
    "browser.shell.checkDefaultBrowser": false,
    "browser.startup.homepage_override.mstone": "ignore",
    "extensions.update.enabled": false,
    "browser.safebrowsing.update.enabled": false,
    "services.settings.server": "http://127.0.0.1:" + deadPort,
  };
}

// `colorScheme` ("light" or "dark") is what pages are told the user prefers.
export async function launchFirefox({ colorScheme = "light" } = {}) {
  if (!fs.existsSync(FIREFOX)) throw new Error(`${FIREFOX} is missing: run scripts/setup`);
  const profile = tempDir("korvane-firefox-");
  const prefs = { ...firefoxPrefs(await closedPort()),
    "layout.css.prefers-color-scheme.content-override": colorScheme === "dark" ? 0 : 1 };
  fs.writeFileSync(path.join(profile, "user.js"),
    Object.entries(prefs).map(([k, v]) => `user_pref(${JSON.stringify(k)}, ${JSON.stringify(v)});\n`).join(""));
  const child = spawn(FIREFOX, ["--headless", "--no-remote", "--profile", profile, "--remote-debugging-port", "0",
    "about:blank"], {
    stdio: ["ignore", "pipe", "pipe"],
    detached: true, // its content processes go with it
    env: { ...process.env, MOZ_CRASHREPORTER_DISABLE: "1", DISPLAY: undefined, WAYLAND_DISPLAY: undefined },
  });
  child.stdout.setEncoding("utf8");
  child.stderr.setEncoding("utf8");
  // Read to the end, or a full pipe would stall the browser; the start is kept for errors.
  let output = "";
  const keep = (d) => (output = (output + d).slice(0, 20000));
  child.stdout.on("data", keep);
  child.stderr.on("data", keep);
  const stop = async () => {
    const gone = new Promise((resolve) => (child.exitCode !== null ? resolve() : child.once("exit", resolve)));
    stopGroup(child);
    await gone;
    fs.rmSync(profile, { recursive: true, force: true });
  };
  try {
    const [, url] = await waitForOutput(child, /WebDriver BiDi listening on (ws:\/\/\S+)/, "firefox-esr");
    const bidi = await connectBiDi(`${url}/session`).catch((err) => {
      throw new Error(`firefox-esr's WebDriver BiDi: ${err.message}: ${output}`);
    });
    const { capabilities } = await bidi.send("session.new", { capabilities: {} });
    const { contexts } = await bidi.send("browsingContext.getTree", {});
    const context = contexts[0].context;
    let preloaded = null;
    return {
      name: "Firefox ESR",
      version: capabilities.browserVersion,
      preloads: true,
      async open(url, { preload, arg, viewport } = {}) {
        // One open's preload script is not the next one's.
        if (preloaded) await bidi.send("script.removePreloadScript", { script: preloaded });
        preloaded = null;
        if (preload) {
          ({ script: preloaded } = await bidi.send("script.addPreloadScript",
            { functionDeclaration: `() => (${preload})(${JSON.stringify(arg ?? null)})` }));
        }
        if (viewport) {
          await bidi.send("browsingContext.setViewport",
            { context, viewport: { width: viewport.width, height: viewport.height }, devicePixelRatio: viewport.scale ?? 1 });
        }
        await bidi.send("browsingContext.navigate", { context, url, wait: "interactive" });
      },
      async run(fn, ...args) {
        const r = await bidi.send("script.callFunction", {
          functionDeclaration: applied(fn),
          arguments: [{ type: "string", value: JSON.stringify(args) }],
          target: { context },
          awaitPromise: true,
          resultOwnership: "none",
        });
        if (r.type === "exception") throw new Error(`in the page: ${r.exceptionDetails.text}`);
        return JSON.parse(r.result.value);
      },
      async evaluate(source) {
        const r = await bidi.send("script.evaluate",
          { expression: source, target: { context }, awaitPromise: false, resultOwnership: "none" });
        if (r.type === "exception") throw new Error(`in the page: ${r.exceptionDetails.text}`);
      },
      async close() {
        await bidi.send("browser.close", {}).catch(() => {});
        bidi.close();
        await stop();
      },
    };
  } catch (err) {
    await stop();
    throw err;
  }
}

// A WebDriver BiDi connection: send(method, params) resolves to the command's result or rejects with its error.
async function connectBiDi(url) {
  const WebSocket = createRequire(path.join(relayDir, "package.json"))("ws");
  const ws = new WebSocket(url, { perMessageDeflate: false, maxPayload: 256 * 1024 * 1024 });
  await new Promise((resolve, reject) => {
    ws.once("open", resolve);
    ws.once("error", reject);
  });
  let next = 0;
  const waiting = new Map();
  ws.on("message", (data) => {
    const m = JSON.parse(String(data));
    const w = waiting.get(m.id);
    if (!w) return; // events: none subscribed
    waiting.delete(m.id);
    if (m.type === "error") w.reject(new Error(`${w.method}: ${m.error}: ${m.message}`));
    else w.resolve(m.result);
  });
  ws.on("close", () => {
    for (const w of waiting.values()) w.reject(new Error(`${w.method}: the browser closed the connection`));
    waiting.clear();
  });
  return {
    send(method, params) {
      const id = ++next;
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => {
          waiting.delete(id);
          reject(new Error(`${method}: no answer in ${COMMAND_LIMIT_MS} ms`));
        }, COMMAND_LIMIT_MS);
        waiting.set(id, {
          method,
          resolve: (v) => (clearTimeout(timer), resolve(v)),
          reject: (e) => (clearTimeout(timer), reject(e)),
        });
        ws.send(JSON.stringify({ id, method, params }));
      });
    },
    close: () => ws.terminate(),
  };
}

// ---- WebKitGTK's MiniBrowser over classic WebDriver ----

// `settings` are WebKitSettings that MiniBrowser takes on its command line (e.g. "enable-mock-capture-devices").
export async function launchWebKit({ settings = {} } = {}) {
  for (const f of [WEBKIT_DRIVER, MINIBROWSER]) if (!fs.existsSync(f)) throw new Error(`${f} is missing: run scripts/setup`);
  const { child: xvfb, display } = await startXvfb();
  const home = tempDir("korvane-webkit-");
  const port = await closedPort();
  const driver = spawn(WEBKIT_DRIVER, [`--port=${port}`], {
    stdio: ["ignore", "pipe", "pipe"],
    detached: true, // MiniBrowser and WebKit's own processes go with it
    // Its own home, so that the service worker and storage start empty and nothing is left behind.
    env: { ...process.env, DISPLAY: display, WAYLAND_DISPLAY: undefined, HOME: home, XDG_CONFIG_HOME: path.join(home, ".config"),
      XDG_DATA_HOME: path.join(home, ".local/share"), XDG_CACHE_HOME: path.join(home, ".cache") },
  });
  let output = "";
  const keep = (d) => (output = (output + d).slice(0, 20000));
  driver.stdout.setEncoding("utf8");
  driver.stderr.setEncoding("utf8");
  driver.stdout.on("data", keep);
  driver.stderr.on("data", keep);
  const stop = async () => {
    const gone = new Promise((resolve) => (driver.exitCode !== null ? resolve() : driver.once("exit", resolve)));
    stopGroup(driver);
    await gone;
    xvfb.kill("SIGKILL");
    fs.rmSync(home, { recursive: true, force: true });
  };
  const base = `http://127.0.0.1:${port}`;
  async function call(method, route, body) {
    const res = await fetch(base + route, {
      method,
      headers: { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(COMMAND_LIMIT_MS + 5000),
    });
    const { value } = await res.json();
    if (value?.error) throw new Error(`${method} ${route}: ${value.error}: ${value.message}`);
    return value;
  }
  try {
    await eventually(async () => {
      if (driver.exitCode !== null) throw new Error(`WebKitWebDriver exited: ${output}`);
      const ready = await call("GET", "/status");
      if (!ready?.ready) throw new Error("WebKitWebDriver is not ready");
    }, 20000);
    const args = Object.entries(settings).map(([k, v]) => `--${k}=${v}`);
    const { sessionId, capabilities } = await call("POST", "/session", {
      capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary: MINIBROWSER, args: ["--automation", ...args] } } },
    });
    const session = `/session/${sessionId}`;
    await call("POST", `${session}/timeouts`, { script: COMMAND_LIMIT_MS, pageLoad: COMMAND_LIMIT_MS });
    return {
      name: "WebKitGTK",
      version: capabilities.browserVersion,
      preloads: false,
      async open(url, { viewport } = {}) {
        // The window, not the viewport: MiniBrowser's toolbar takes its share of the height.
        if (viewport) await call("POST", `${session}/window/rect`, { width: viewport.width, height: viewport.height });
        await call("POST", `${session}/url`, { url });
      },
      async run(fn, ...args) {
        const r = await call("POST", `${session}/execute/async`, {
          script: `const done = arguments[arguments.length - 1];
            (${applied(fn)})(arguments[0]).then((ok) => done({ ok }), (e) => done({ error: String(e && e.stack || e) }));`,
          args: [JSON.stringify(args)],
        });
        if (r.error) throw new Error(`in the page: ${r.error}`);
        return JSON.parse(r.ok);
      },
      async evaluate(source) {
        await call("POST", `${session}/execute/sync`, { script: source, args: [] });
      },
      async close() {
        await call("DELETE", session).catch(() => {});
        await stop();
      },
    };
  } catch (err) {
    await stop();
    throw err;
  }
}
