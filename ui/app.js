import { csvText, csvTime } from "/csv.js";
import { answered } from "/outcomes.js";

// Status text for each relay state. Korvane fills in the host of the relay that it was built for.
const STATUS = {
  connected: "Ready for scans",
  connecting: "Connecting to {{relayHost}}…",
  offline: "Offline",
};

// Result text of a successful test for each action.
const TESTED = {
  copied: "Copied. Paste it into the box to check.",
  "typed-copied": "It works, and the code is on the clipboard too. Your scans will arrive the same way.",
};

const NOT_RUNNING = [
  "Korvane isn't running",
  "Open it again from the Start menu, Applications or your app menu, then close this tab.",
];
const QUIT = ["Korvane has quit", "You can close this tab. Open the app again whenever you want to scan."];

// Own keys only, so a state word like "constructor" never finds an inherited member.
function lookup(table, key, fallback) {
  return typeof key === "string" && Object.hasOwn(table, key) ? table[key] : fallback;
}

const $ = (id) => document.getElementById(id);

// The token travels in the address once; keep it for this tab and take it out of the address bar and history.
const query = new URLSearchParams(location.search);
if (query.has("t")) {
  sessionStorage.setItem("token", query.get("t"));
  history.replaceState(null, "", "/");
}
const token = sessionStorage.getItem("token") || "";

let state = null;
let quit = false;
let lastQR = "";

// GET without a body, POST with one. Rejects with the server's text (or the status text) on a non-2xx answer.
async function api(path, body) {
  const init = { headers: { "X-Token": token, "Content-Type": "application/json" } };
  if (body !== undefined) {
    init.method = "POST";
    init.body = JSON.stringify(body);
  }
  const res = await fetch(path, init);
  if (!res.ok) {
    const text = (await res.text()).replace(/\n$/, "");
    throw new Error(text || res.statusText);
  }
  const type = res.headers.get("Content-Type") || "";
  return type.includes("json") ? res.json() : undefined;
}

function showOverlay([title, text]) {
  $("overlay-title").textContent = title;
  $("overlay-text").textContent = text;
  $("overlay").hidden = false;
}

async function poll() {
  if (quit || document.visibilityState !== "visible") return;
  let doc;
  try {
    doc = await api("/api/state");
    if (!doc || typeof doc !== "object") throw new Error("no state");
  } catch {
    // Quit or Uninstall may have ended Korvane while this poll was in flight: their overlay stays.
    if (quit) return;
    quit = true;
    showOverlay(NOT_RUNNING);
    return;
  }
  render(doc);
}

function element(tag, className, text) {
  const el = document.createElement(tag);
  if (className) el.className = className;
  el.textContent = text;
  return el;
}

const clock = new Intl.DateTimeFormat("en-US", { hour: "numeric", minute: "2-digit", second: "2-digit" });

function timeOfDay(at) {
  const moment = new Date(at);
  return Number.isNaN(moment.getTime()) ? "" : clock.format(moment);
}

function scanItem(scan) {
  const li = document.createElement("li");
  const time = element("time", "", timeOfDay(scan.at));
  time.dateTime = scan.at ?? "";
  // In the words the phone uses for the same outcome (outcomes.js, shared with the scanner page).
  const outcome = answered(scan);
  const result = element("span", "result", outcome.result);
  if (outcome.kind !== "ok") result.setAttribute("data-bad", "");
  li.append(time, element("span", "code", scan.code ?? ""), result);
  if (outcome.reason) li.append(element("span", "reason", outcome.reason));
  return li;
}

function render(doc) {
  if (!doc || typeof doc !== "object") return;
  state = doc;
  const app = doc.app ?? {};
  const relay = doc.relay ?? {};
  const settings = doc.settings ?? {};

  $("version").textContent = "Version " + app.version;
  $("pc-name").textContent = app.pc;
  $("help").href = app.help;

  // The QR SVG is made by Korvane itself; it is the only markup ever inserted, and only when it changed.
  const qr = doc.pair?.qr ?? "";
  if (qr !== lastQR) {
    lastQR = qr;
    $("qr").innerHTML = qr;
  }

  const status = $("status");
  status.setAttribute("data-state", relay.state);
  status.toggleAttribute("data-paused", settings.paused === true);
  let text;
  if (settings.paused === true) text = "Paused: scans are turned away";
  else if (relay.state === "offline" && relay.error) text = relay.error;
  else text = lookup(STATUS, relay.state, relay.state);
  $("status-text").textContent = text;

  for (const radio of document.querySelectorAll('input[name="mode"]')) radio.checked = radio.value === settings.mode;
  for (const radio of document.querySelectorAll('input[name="after"]')) radio.checked = radio.value === settings.after;
  $("after-set").disabled = settings.mode === "copy";
  $("paused").checked = settings.paused === true;
  $("start-at-login").checked = settings.startAtLogin === true;
  // The setting is shared by every copy using these settings; this one may be unable to act on it.
  $("start-at-login-note").hidden = app.loginItem !== false;

  const store = app.store === true;
  $("start-at-login-row").hidden = store;
  $("uninstall").hidden = store;
  $("store-startup").hidden = !store;

  const scans = Array.isArray(doc.scans) ? doc.scans : [];
  $("scans").replaceChildren(...scans.map(scanItem));
  $("no-scans").hidden = scans.length > 0;
  $("clear").hidden = scans.length === 0;
  $("export").hidden = scans.length === 0;
  $("export-xlsx").hidden = scans.length === 0;

  const notes = Array.isArray(doc.notes) ? doc.notes : [];
  $("notes").replaceChildren(...notes.map((note) => element("li", "", note)));
  $("notes-card").hidden = notes.length === 0;
}

// Every setting is one change event on the document; the answer is rendered, a failure waits for the next poll.
document.addEventListener("change", (event) => {
  const input = event.target;
  let body;
  if (input.type === "radio" && (input.name === "mode" || input.name === "after")) body = { [input.name]: input.value };
  else if (input.id === "paused") body = { paused: input.checked };
  else if (input.id === "start-at-login") body = { startAtLogin: input.checked };
  else return;
  api("/api/settings", body).then(render, () => {});
});

// Acts only on a second click within 4000 ms; the first click arms the button.
function twoClick(button, armedLabel, action) {
  const normalLabel = button.textContent;
  let timer = 0;
  const disarm = () => {
    clearTimeout(timer);
    button.removeAttribute("data-armed");
    button.textContent = normalLabel;
  };
  button.addEventListener("click", () => {
    if (!button.hasAttribute("data-armed")) {
      button.setAttribute("data-armed", "");
      button.textContent = armedLabel;
      timer = setTimeout(disarm, 4000);
      return;
    }
    disarm();
    action();
  });
}

twoClick($("new-pair"), "Click again to unpair phones", () => {
  api("/api/pair", {}).then(render, () => {});
});

twoClick($("uninstall"), "Click again to uninstall", async () => {
  quit = true;
  try {
    await api("/api/uninstall", {});
  } catch {
    // Korvane may end before it answers.
  }
  const darwin = state?.app?.os === "darwin";
  showOverlay([
    "Korvane has been removed",
    darwin
      ? "Its settings and login item are gone. Drag Korvane from Applications to the Trash to finish."
      : "Its settings, shortcut and login item are gone. You can close this tab.",
  ]);
});

// The recent scans, oldest first, made here from the state shown: Korvane keeps them in memory only.
const HEADER = ["time", "computer", "code", "outcome"];
function exportedScans() {
  const scans = Array.isArray(state?.scans) ? [...state.scans].reverse() : [];
  return scans.map((scan) => ({ at: Date.parse(scan.at), pc: state.app?.pc ?? "", code: scan.code ?? "",
    outcome: answered(scan).text }));
}

function save(file, type) {
  const link = element("a", "", "");
  link.href = URL.createObjectURL(file);
  link.download = `korvane-scans-${csvTime(Date.now()).slice(0, 10)}.${type}`;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 60000);
}

$("export").addEventListener("click", () => {
  const rows = exportedScans().map((s) => [csvTime(s.at), s.pc, s.code, s.outcome]);
  save(new Blob([csvText([HEADER, ...rows])], { type: "text/csv;charset=utf-8" }), "csv");
});

// Every code a text cell and every time a date, which a CSV opened in a spreadsheet loses; the writer (shared with
// the scanner page) is loaded when first wanted.
$("export-xlsx").addEventListener("click", async () => {
  const rows = exportedScans();
  const { scansXlsx } = await import("/xlsx.js");
  save(await scansXlsx(HEADER, rows), "xlsx");
});

$("clear").addEventListener("click", () => {
  api("/api/clear", {}).then(render, () => {});
});

$("startup-settings").addEventListener("click", () => {
  api("/api/startup-settings", {}).catch(() => {});
});

$("test").addEventListener("click", async () => {
  // The box takes the focus first, so the code that Korvane types lands in it.
  const box = $("test-box");
  box.value = "";
  box.focus();
  const result = $("test-result");
  result.textContent = "Typing a sample code…";
  try {
    const answer = await api("/api/test", {});
    result.textContent = answer.ok
      ? lookup(TESTED, answer.action, "It works. Your scans will arrive the same way.")
      : answer.error;
  } catch (err) {
    result.textContent = err.message;
  }
});

$("quit").addEventListener("click", async () => {
  quit = true;
  try {
    await api("/api/quit", {});
  } catch {
    // Korvane may end before it answers.
  }
  showOverlay(QUIT);
});

setInterval(poll, 1000);
document.addEventListener("visibilitychange", poll);
poll();
