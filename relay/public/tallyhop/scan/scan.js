// The phone's scanner page, its entry: keeps the pairing, reads codes with the camera (or the text box), sends each
// scan over "/tallyhop/api/phone" and shows what became of it. The rules live in plain modules (hold, outbox,
// status); this module holds the state, wires them to the browser and starts everything.
import { createCamera } from "./camera.js";
import { createConnection } from "./connection.js";
import { csvText, csvTime } from "./csv.js";
import { feedback, unlockAudio } from "./feedback.js";
import { FORMS, outgoing, SEPARATORS } from "./gs1.js";
import { createHold } from "./hold.js";
import { scanMessage } from "./messages.js";
import * as outbox from "./outbox.js";
import { pairingInCode, parsePairingLink, validKey } from "./pairing-key.js";
import { makeReader } from "./reader.js";
import { holding } from "./status.js";
import { TEXT } from "./text.js";
import { computerName, outcomeOf, render as renderView } from "./view.js";
import "./vendor/version.js";

// Durations in milliseconds. A test may shorten them by defining `korvaneTiming` before the page runs.
const timing = {
  holdGone: 1500,     // a code out of the read frames this long (and several of them) is gone; seen again, it is new
  grace: 10000,       // after the computer was last seen, new scans wait this long for it to come back
  maxAge: 15000,      // a scan never sent within this long is given up: nothing is typed long after it was read
  ackWait: 20000,     // a sent scan with no answer after this long is shown as unanswered (it may have been typed)
  backoffMin: 500,
  backoffMax: 10000,
  keepalive: 25000,   // "ping" this often while visible, so a dead connection is noticed
  pongWait: 5000,     // no message at all this long after a ping means the connection is dead
  tick: 1000,
  flash: 1000,        // the big ✓ / ✗ over the camera after an outcome
  swDelay: 5000,      // installing the offline copy waits this long after the page opened
  ...globalThis.korvaneTiming,
};

const HISTORY_MAX = 50;
const STORE = { pairing: "korvane.pairing", history: "korvane.history", sound: "korvane.sound", gs1: "korvane.gs1" };

const state = {
  pairing: null,        // { key, pc }
  badLink: false,
  camera: "off",
  cameraWhy: "",
  torch: null,
  scans: [],            // newest first, at most HISTORY_MAX
  sound: true,
  gs1: { form: "hri", sep: SEPARATORS[0] },   // how GS1 labels are sent (gs1.js)
  flash: null,          // "ok" | "bad" | "unknown" while the outcome is shown big
};
// Scans that have no outcome yet, oldest first; some may have left the history already.
const pending = [];

const probe = (event, data) => globalThis.korvaneProbe?.(event, data);
const $ = (id) => document.getElementById(id);

// ---- storage ----

function load(name) {
  try {
    return JSON.parse(localStorage.getItem(name));
  } catch {
    return null;
  }
}

function store(name, value) {
  try {
    localStorage.setItem(name, JSON.stringify(value));
  } catch {
    // Private modes may refuse storage; the page still works for this visit.
  }
}

const SAVED = ["id", "code", "at", "done", "sent", "kind", "text", "retry", "resent", "gs1"];
function saveHistory() {
  store(STORE.history, state.scans.map((s) => Object.fromEntries(SAVED.map((k) => [k, s[k]]))));
}

function loadHistory() {
  const saved = load(STORE.history);
  if (!Array.isArray(saved)) return;
  for (const s of saved.slice(0, HISTORY_MAX)) {
    if (!s || typeof s.id !== "string" || typeof s.code !== "string" || typeof s.at !== "number") continue;
    const scan = Object.assign(outbox.newScan(s.id, s.code, s.at), { done: !!s.done, sent: !!s.sent, kind: s.kind,
      text: s.text, retry: !!s.retry, resent: !!s.resent, gs1: typeof s.gs1 === "string" ? s.gs1 : null });
    state.scans.push(scan);
    // A scan still waiting when the page was closed goes out again with its id; the relay never types an id twice.
    if (!scan.done) pending.unshift(scan);
  }
}

// ---- pairing ----

// A new pairing replaces the old: what waited for the old computer is not sent to the new one.
function pair(p) {
  state.badLink = false;
  if (state.pairing?.key !== p.key) {
    for (const s of [...pending]) settle(s, "unknown", TEXT.notSent);
  }
  state.pairing = p;
  store(STORE.pairing, p);
  conn.use(p.key);
  camera.start();
}

// Takes "#pair=<key>&pc=<name>" out of the address into storage.
function readPairingLink() {
  const p = parsePairingLink(location.hash);
  if (!p) return;
  history.replaceState(null, "", location.pathname + location.search);
  if (p === "bad") state.badLink = true;
  else pair(p);
  render();
}

function loadPairing() {
  const p = load(STORE.pairing);
  if (p && validKey(p.key)) state.pairing = { key: p.key, pc: typeof p.pc === "string" ? p.pc : "" };
}

// ---- scans ----

function newId() {
  if (crypto.randomUUID) return crypto.randomUUID();
  // Plain http (a phone on the local network without TLS) has no randomUUID.
  return Array.from(crypto.getRandomValues(new Uint8Array(16)), (b) => b.toString(16).padStart(2, "0")).join("");
}

// A code read by the camera or typed: into the history and the outbox, then out if it can go. `gs1`: the element
// string of a GS1 label that `code` was made from, shown as its parts.
function scan(code, gs1 = null) {
  const s = outbox.newScan(newId(), code, Date.now());
  s.gs1 = gs1;
  state.scans.unshift(s);
  state.scans.length = Math.min(state.scans.length, HISTORY_MAX);
  pending.push(s);
  probe("scan", { id: s.id, code, t: performance.now() });
  feedback("read", state.sound);
  flush();
  saveHistory();
  render();
  return s;
}

function sendAgain(s) {
  if (!outbox.canSendAgain(s)) return;
  s.resent = true;
  scan(s.code, s.gs1);
}

// Sends what the outbox holds, in order; gives up on what is too old to type now.
function flush() {
  const now = Date.now();
  const { send, settle: give } = outbox.plan(pending, now, holding(conn.link, now, timing.grace), timing);
  for (const [s, kind, why] of give) settle(s, kind, why === "noAnswer" ? TEXT.noAnswer(computerName(state)) : TEXT[why]);
  if (send.length && conn.send(send.map(scanMessage))) outbox.markSent(send, now);
  if (pending.length) saveHistory();
}

function settleById(id, kind, text, options) {
  const s = pending.find((x) => x.id === id) ?? state.scans.find((x) => x.id === id);
  // An ack that comes after the page gave up still tells the truth; ids the page doesn't know are ignored.
  if (s) settle(s, kind, text, options);
}

let flashTimer = 0;
function settle(s, kind, text, options) {
  const news = outbox.settle(pending, s, kind, text, options);
  probe("outcome", { id: s.id, code: s.code, kind, text, t: performance.now() });
  if (news && kind === "bad") feedback("bad", state.sound);
  if (news) {
    state.flash = kind;
    clearTimeout(flashTimer);
    flashTimer = setTimeout(() => {
      state.flash = null;
      render();
    }, timing.flash);
  }
  saveHistory();
  render();
}

function onMessage(m) {
  const name = computerName(state);
  if (m.type === "ack") {
    if (m.ok) settleById(m.id, "ok", TEXT.actions[m.action] ?? TEXT.done);
    else settleById(m.id, "bad", m.error || TEXT.failed);
  } else {
    const text = TEXT.undelivered[m.reason]?.(name) ?? TEXT.notSent;
    settleById(m.id, "bad", text, { retry: m.reason !== "too-big" });
  }
}

// ---- copying ----

async function copy(s) {
  let ok = false;
  try {
    await navigator.clipboard.writeText(s.code);
    ok = true;
  } catch {
    // Older browsers and plain http: the selection route.
    const area = document.createElement("textarea");
    area.value = s.code;
    area.setAttribute("readonly", "");
    area.style.position = "fixed";
    area.style.opacity = "0";
    document.body.append(area);
    area.select();
    try {
      ok = document.execCommand("copy");
    } catch {}
    area.remove();
  }
  toast(ok ? TEXT.copied(s.code) : TEXT.copyFailed);
}

// ---- export and clear ----

// The history as a CSV file, oldest first, downloaded from this page itself.
function exportHistory() {
  const name = computerName(state);
  const rows = [...state.scans].reverse().map((s) =>
    [csvTime(s.at), s.pc || state.pairing?.pc || "", s.code, outcomeOf(s, conn.link, name).text]);
  const url = URL.createObjectURL(new Blob([csvText([TEXT.csvHeader, ...rows])], { type: "text/csv;charset=utf-8" }));
  const a = Object.assign(document.createElement("a"), { href: url, download: TEXT.exportName(csvTime(Date.now()).slice(0, 10)) });
  document.body.append(a);
  a.click();
  a.remove();
  // Some browsers read the file only after the click has returned.
  setTimeout(() => URL.revokeObjectURL(url), 60000);
  toast(TEXT.exported(rows.length));
}

// Clears what has an outcome; a scan still on its way stays until it has one.
function clearHistory() {
  state.scans = state.scans.filter((s) => !s.done);
  saveHistory();
  render();
  toast(TEXT.cleared);
}

function setGS1(change) {
  const next = { ...state.gs1, ...change };
  if (!FORMS.includes(next.form) || !SEPARATORS.includes(next.sep)) return;
  state.gs1 = next;
  store(STORE.gs1, next);
  render();
}

let toastTimer = 0;
function toast(text) {
  const t = $("toast");
  t.textContent = text;
  t.classList.add("show");
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => t.classList.remove("show"), 2000);
}

// ---- wiring ----

const render = () => renderView({ ...state, torch: camera.torch }, conn.link, { copy, sendAgain });

// Acts on a second tap within 4 s; the first shows what the second will do.
function twoTap(button, armedLabel, action) {
  const label = button.textContent;
  let timer = 0;
  const disarm = () => {
    clearTimeout(timer);
    delete button.dataset.armed;
    button.textContent = label;
  };
  button.addEventListener("click", () => {
    if (button.dataset.armed === undefined) {
      button.dataset.armed = "";
      button.textContent = armedLabel;
      timer = setTimeout(disarm, 4000);
      return;
    }
    disarm();
    action();
  });
}

const conn = createConnection(timing, {
  change() {
    flush();
    render();
  },
  message: onMessage,
  dropped: () => outbox.dropped(pending),
});

const hold = createHold(timing);
const camera = createCamera($("video"), {
  change(camera, why = "") {
    state.camera = camera;
    state.cameraWhy = why;
    render();
  },
  frame(reads, now, info) {
    const code = hold(reads, now, info);
    if (code === null) return;
    // The QR code in Korvane's window pairs this phone; its key is never sent on to be typed.
    const p = pairingInCode(code, location.href);
    if (p) return pair(p);
    const out = outgoing(code, reads.find((r) => r.code === code)?.gs1, state.gs1);
    scan(out.code, out.gs1);
  },
  probe,
});

function onTyped(ev) {
  ev.preventDefault();
  const input = $("code");
  const code = input.value.trim();
  if (!code || !state.pairing) return;
  input.value = "";
  scan(code);
}

function stopCamera() {
  camera.stop();
  if (state.camera === "on" || state.camera === "starting") state.camera = "off";
}

function onVisibility() {
  if (document.hidden) {
    stopCamera();
    conn.stopKeepalive();
  } else {
    if (state.pairing) camera.start();
    conn.now();
    conn.armKeepalive();
  }
  render();
}

function start() {
  probe("start", { t: performance.now() });
  loadPairing();
  state.sound = load(STORE.sound) !== false;
  const gs1 = load(STORE.gs1);
  if (FORMS.includes(gs1?.form) && SEPARATORS.includes(gs1?.sep)) state.gs1 = { form: gs1.form, sep: gs1.sep };
  loadHistory();

  $("type-form").addEventListener("submit", onTyped);
  $("camera-retry").addEventListener("click", () => {
    stopCamera();
    camera.start();
  });
  $("torch").addEventListener("click", async () => {
    await camera.setTorch(!camera.torch);
    render();
  });
  $("sound").addEventListener("click", () => {
    state.sound = !state.sound;
    store(STORE.sound, state.sound);
    render();
  });
  $("export").addEventListener("click", exportHistory);
  twoTap($("clear"), TEXT.clearArmed, clearHistory);
  document.addEventListener("change", (e) => {
    if (e.target.name === "gs1-form") setGS1({ form: e.target.value });
    else if (e.target.id === "gs1-sep") setGS1({ sep: e.target.value });
  });
  for (const type of ["pointerdown", "keydown", "touchend"]) addEventListener(type, unlockAudio, { passive: true });
  document.addEventListener("visibilitychange", onVisibility);
  addEventListener("pagehide", () => {
    stopCamera();
    render();
  });
  addEventListener("pageshow", (e) => e.persisted && onVisibility());
  addEventListener("online", () => conn.now());
  addEventListener("hashchange", readPairingLink);
  setInterval(() => {
    if (!pending.length) return;
    flush();
    render();
  }, timing.tick);

  readPairingLink();
  render();
  // The app then opens with no network (sw.js). Installing it fetches every file again: left until the first scan
  // had its time, so it never competes with it.
  if ("serviceWorker" in navigator) {
    setTimeout(() => navigator.serviceWorker.register("sw.js", { updateViaCache: "none" }).catch(() => {}), timing.swDelay);
  }
  if (!state.pairing) return;
  // The camera first: the browser starts it on its own threads while this one loads and compiles the reader.
  camera.start();
  if (!("BarcodeDetector" in globalThis) && globalThis.isSecureContext) makeReader(probe).catch(() => {});
  conn.use(state.pairing.key);
}

start();
