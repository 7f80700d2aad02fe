// The phone's scanner page, its entry: keeps the pairings, reads codes with the camera (or the text box), sends each
// scan over "/tallyhop/api/phone" and shows what became of it. The rules live in plain modules (hold, outbox,
// status); this module holds the state, wires them to the browser and starts everything.
import { createCamera } from "./camera.js";
import { createConnection } from "./connection.js";
import { csvText, csvTime } from "../../../shared/csv.js";
import { feedback, unlockAudio } from "./feedback.js";
import { FORMS, outgoing, SEPARATORS } from "./gs1.js";
import { createHold } from "./hold.js";
import { scanMessage } from "./messages.js";
import * as outbox from "./outbox.js";
import { pairingInCode, parsePairingLink } from "../../../shared/pairing-key.js";
import { PAIRINGS_MAX, addPairing, chosenPairing, loadPairings, removePairing, selectPairing } from "./pairings.js";
import { batchNext, batchOutcome, batchOver, batchText, newBatch, quantity, repeatOf, stopBatch } from "./repeat.js";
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
// "korvane.pairing" is the one pairing of earlier versions; it still holds the chosen one for them.
const STORE = { pairings: "korvane.pairings", pairing: "korvane.pairing", history: "korvane.history",
  sound: "korvane.sound", gs1: "korvane.gs1", repeatWindow: "korvane.repeatWindow" };

const state = {
  pairings: { list: [], chosen: null },   // see pairings.js
  pairing: null,        // the chosen one: { id, key, pc }
  badLink: false,
  camera: "off",
  cameraWhy: "",
  torch: null,
  scans: [],            // newest first, at most HISTORY_MAX
  sound: true,
  gs1: { form: "hri", sep: SEPARATORS[0] },   // how GS1 labels are sent (gs1.js)
  flash: null,          // "ok" | "bad" | "unknown" while the outcome is shown big
  quantity: 1,          // how many times the next code read or typed is sent
  batch: null,          // the latest quantity sent (repeat.js)
  repeatWindow: 0,      // ask before sending a code scanned within this long again; 0: never
  asking: false,        // a question is open: the camera's reads wait
};
// Scans that have no outcome yet, oldest first; some may have left the history already.
const pending = [];
// Scans read while a quantity is being sent: each goes out once it is over, so codes are typed in the order read.
// [{ s, total }]
const line = [];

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

// `to` is the pairing's id, `pc` that computer's name when it was scanned; `n` of `of` a quantity's count.
const SAVED = ["id", "code", "at", "done", "sent", "kind", "text", "retry", "resent", "gs1", "to", "pc", "n", "of"];
function saveHistory() {
  store(STORE.history, state.scans.map((s) => Object.fromEntries(SAVED.map((k) => [k, s[k]]))));
}

function loadHistory() {
  const saved = load(STORE.history);
  if (!Array.isArray(saved)) return;
  for (const s of saved.slice(0, HISTORY_MAX)) {
    if (!s || typeof s.id !== "string" || typeof s.code !== "string" || typeof s.at !== "number") continue;
    // Scans saved before there were several pairings were made with the one there was.
    const scan = Object.assign(outbox.newScan(s.id, s.code, s.at), { done: !!s.done, sent: !!s.sent, kind: s.kind,
      text: s.text, retry: !!s.retry, resent: !!s.resent, gs1: typeof s.gs1 === "string" ? s.gs1 : null,
      to: typeof s.to === "string" ? s.to : state.pairings.chosen, pc: typeof s.pc === "string" ? s.pc : "",
      n: s.n, of: s.of });
    state.scans.push(scan);
    if (scan.done) continue;
    // A scan still waiting when the page was closed goes out again with its id; the relay never types an id twice.
    // One for a computer no longer chosen is not sent to this one.
    if (scan.to === state.pairings.chosen) pending.unshift(scan);
    else Object.assign(scan, { done: true, kind: scan.sent ? "unknown" : "bad", retry: !scan.sent,
      text: scan.sent ? TEXT.noAnswer(scan.pc || TEXT.someComputer) : TEXT.otherComputer });
  }
}

// ---- pairings ----

function savePairings() {
  store(STORE.pairings, state.pairings);
  const p = state.pairing;
  store(STORE.pairing, p && { key: p.key, pc: p.pc });
}

// Scans go to the chosen pairing only, over one connection: the header says at a glance whether that computer is
// there, and the others' objects are not woken for a status nobody looks at. What waited for the computer left
// behind is not sent to the next one.
function setPairings(p) {
  const before = state.pairing;
  state.pairings = p;
  state.pairing = chosenPairing(p);
  savePairings();
  if (before && before.id !== state.pairing?.id) leave(before);
  if (state.pairing) {
    conn.use(state.pairing.key);
    camera.start();
  } else {
    conn.use(null);
    stopCamera();
  }
  render();
}

function leave(before) {
  if (state.batch) stopBatch(state.batch, TEXT.otherComputer);
  for (const { s } of line.splice(0)) settle(s, "bad", TEXT.otherComputer);
  for (const s of [...pending]) {
    if (s.sent) settle(s, "unknown", TEXT.noAnswer(before.pc || TEXT.someComputer));
    else settle(s, "bad", TEXT.otherComputer);
  }
}

// A pairing link adds its computer, or chooses it when this phone has it already.
function pair(link) {
  state.badLink = false;
  const r = addPairing(state.pairings, link, newId);
  if (r.full) {
    toast(TEXT.computers.full(PAIRINGS_MAX));
    render();
    return;
  }
  const switched = r.pairings.chosen !== state.pairings.chosen;
  setPairings(r.pairings);
  const name = computerName(state);
  if (r.added && r.pairings.list.length > 1) toast(TEXT.computers.added(name));
  else if (switched) toast(TEXT.computers.switched(name));
}

function choose(id) {
  if (id === state.pairings.chosen) return;
  setPairings(selectPairing(state.pairings, id));
  toast(TEXT.computers.switched(computerName(state)));
}

async function remove(p) {
  const name = p.pc || TEXT.someComputer;
  if (!(await ask(TEXT.computers.removeTitle(name), TEXT.computers.removeText(name), TEXT.computers.remove,
    TEXT.computers.cancel))) return;
  setPairings(removePairing(state.pairings, p.id));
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

function restorePairings() {
  state.pairings = loadPairings(load(STORE.pairings), load(STORE.pairing), newId);
  state.pairing = chosenPairing(state.pairings);
  savePairings();
}

// ---- scans ----

function newId() {
  if (crypto.randomUUID) return crypto.randomUUID();
  // Plain http (a phone on the local network without TLS) has no randomUUID.
  return Array.from(crypto.getRandomValues(new Uint8Array(16)), (b) => b.toString(16).padStart(2, "0")).join("");
}

// A new scan of `code` to the chosen computer, into the history at `row` (0: on top). extra.gs1: the element string of a GS1 label that
// `code` was made from, shown as its parts.
function newScan(code, extra, row = 0) {
  const p = state.pairing;
  const s = Object.assign(outbox.newScan(newId(), code, Date.now()), { gs1: null, to: p.id, pc: p.pc }, extra);
  state.scans.splice(row, 0, s);
  state.scans.length = Math.min(state.scans.length, HISTORY_MAX);
  probe("scan", { id: s.id, code, t: performance.now() });
  return s;
}

// A code to send `total` times: into the history and the outbox, then out if it can go; behind a quantity still
// being sent, it waits for that.
function scan(code, { total = 1, gs1 = null } = {}) {
  if (!state.pairing) return;
  const s = newScan(code, total > 1 ? { gs1, n: 1, of: total } : { gs1 });
  feedback("read", state.sound);
  if ((state.batch && !batchOver(state.batch)) || line.length) {
    s.queued = true;
    line.push({ s, total });
  } else {
    release({ s, total });
    flush();
  }
  saveHistory();
  render();
}

function release({ s, total }) {
  // Its age counts from when its turn came: it did not wait for want of a connection.
  if (s.queued) Object.assign(s, { queued: false, at: Date.now() });
  pending.push(s);
  if (total > 1) {
    state.batch = Object.assign(newBatch(newId(), s.code, total), { gs1: s.gs1 });
    s.batch = state.batch.id;
  }
}

// After an outcome: the quantity's next scan once the one before it was taken; once it is over, what waited behind.
// Sent once the outcome is handled (an outcome may come from within flush).
function advance() {
  const b = state.batch;
  const before = pending.length;
  if (b && batchNext(b)) {
    b.outcomes.push("wait");
    // Right above the quantity's last row, not on top: a code scanned meanwhile is typed after the whole quantity,
    // and the history (and its export) keeps the order things were typed in.
    const row = Math.max(0, state.scans.findIndex((x) => x.batch === b.id));
    pending.push(newScan(b.code, { gs1: b.gs1, batch: b.id, n: b.outcomes.length, of: b.total }, row));
  }
  while ((!state.batch || batchOver(state.batch)) && line.length) release(line.shift());
  if (pending.length > before) {
    queueMicrotask(() => {
      flush();
      render();
    });
  }
}

// A code read by the camera or typed, sent as many times as the quantity says; one scanned a moment ago asks first
// when the clerk wants that.
async function read(code, gs1 = null) {
  const to = state.pairing?.id;
  if (!to) return;
  const earlier = repeatOf(state.scans, code, to, Date.now(), state.repeatWindow);
  if (earlier && !(await ask(TEXT.repeat.title(TEXT.repeat.ago(Date.now() - earlier.at)), code, TEXT.repeat.send,
    TEXT.repeat.skip, { code: true }))) {
    toast(TEXT.repeat.skipped(code));
    return;
  }
  // The answer was for that computer: a link opened meanwhile may have chosen another.
  if (state.pairing?.id !== to) return;
  const total = state.quantity;
  setQuantity(1);
  scan(code, { total, gs1 });
}

function sendAgain(s) {
  if (!outbox.canSendAgain(s) || s.to !== state.pairing?.id) return;
  s.resent = true;
  scan(s.code, { gs1: s.gs1 });
}

// "+1" on the last scan, or "Stop" while a quantity is being sent.
function again() {
  if (state.batch && !batchOver(state.batch)) {
    stopBatch(state.batch, TEXT.batch.stopped);
    advance();
    render();
    return;
  }
  const last = lastScan();
  if (last) scan(last.code, { gs1: last.gs1 });
}

const lastScan = () => state.scans.find((s) => s.to === state.pairing?.id);

// The field is written here, never by render: a render while the clerk types in it would undo their typing.
function setQuantity(n) {
  state.quantity = quantity(n);
  $("quantity").value = String(state.quantity);
  render();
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
  const b = s.batch && s.batch === state.batch?.id ? state.batch : null;
  if (b) {
    const over = batchOver(b);
    batchOutcome(b, s.n, kind, text, options?.action);
    // Said once more when it ends early: a code read meanwhile takes the last scan's place.
    if (!over && batchOver(b) && b.stop) toast(`${b.code}: ${batchText(b).text}`);
  }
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
  advance();
  saveHistory();
  render();
}

function onMessage(m) {
  const name = computerName(state);
  if (m.type === "ack") {
    if (m.ok) settleById(m.id, "ok", TEXT.actions[m.action] ?? TEXT.done, { action: m.action });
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

const render = () => renderView({ ...state, torch: camera.torch, last: lastScan() }, conn.link,
  { copy, sendAgain, choose, remove, again });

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
    // While a question is open the hold is not fed: what is in view then is still new when it is answered.
    if (state.asking) return;
    const code = hold(reads, now, info);
    if (code === null) return;
    // The QR code in Korvane's window pairs this phone; its key is never sent on to be typed.
    const p = pairingInCode(code, location.href);
    if (p) return pair(p);
    const out = outgoing(code, reads.find((r) => r.code === code)?.gs1, state.gs1);
    read(out.code, out.gs1);
  },
  probe,
});

function onTyped(ev) {
  ev.preventDefault();
  const input = $("code");
  const code = input.value.trim();
  if (!code || !state.pairing) return;
  input.value = "";
  read(code);
}

// A question with two answers, in the page's own dialog -> whether the first was chosen. `code`: the text is a code.
function ask(title, text, yes, no, { code = false } = {}) {
  const d = $("ask");
  $("ask-title").textContent = title;
  $("ask-text").textContent = text;
  $("ask-text").classList.toggle("code", code);
  $("ask-yes").textContent = yes;
  $("ask-no").textContent = no;
  d.returnValue = "";
  state.asking = true;
  d.showModal();
  return new Promise((resolve) => {
    d.addEventListener("close", () => {
      state.asking = false;
      resolve(d.returnValue === "yes");
    }, { once: true });
  });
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
  restorePairings();
  state.sound = load(STORE.sound) !== false;
  const gs1 = load(STORE.gs1);
  if (FORMS.includes(gs1?.form) && SEPARATORS.includes(gs1?.sep)) state.gs1 = { form: gs1.form, sep: gs1.sep };
  state.repeatWindow = TEXT.repeat.choices.some(([ms]) => ms === load(STORE.repeatWindow)) ? load(STORE.repeatWindow) : 0;
  loadHistory();

  $("type-form").addEventListener("submit", onTyped);
  $("ask-yes").addEventListener("click", () => $("ask").close("yes"));
  $("ask-no").addEventListener("click", () => $("ask").close("no"));
  $("repeat-window").addEventListener("change", (ev) => {
    state.repeatWindow = Number(ev.target.value);
    store(STORE.repeatWindow, state.repeatWindow);
  });
  $("quantity").addEventListener("input", (ev) => {
    state.quantity = quantity(ev.target.value);
    render();
  });
  $("quantity").addEventListener("change", (ev) => setQuantity(ev.target.value));
  $("fewer").addEventListener("click", () => setQuantity(state.quantity - 1));
  $("more").addEventListener("click", () => setQuantity(state.quantity + 1));
  $("again").addEventListener("click", again);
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
  // The camera starts the reader too (camera.js).
  camera.start();
  conn.use(state.pairing.key);
}

start();
