// The phone's scanner page, its entry: makes the page's parts, wires them to each other and to the browser, and
// starts them. It decides nothing itself: sending.js takes scans to their outcomes, history.js, storage.js and
// pairings.js keep what the phone remembers, hold.js picks the codes to send, connection.js owns the socket and its
// timers, camera.js the camera, and view.js writes the DOM from `state`.
import { createCamera } from "./camera.js";
import { createConnection, statusOnce } from "./connection.js";
import { choose as chooseDialog, copyText, download, toast, twoTap, wireAsk } from "./controls.js";
import { feedback, unlockAudio } from "./feedback.js";
import { SEPARATORS, outgoing } from "./gs1.js";
import { cleared, historyFile, historySheet, moveRows } from "./history.js";
import { createHold } from "./hold.js";
import { newId } from "./id.js";
import { pairingInCode, parsePairingLink } from "../../../shared/pairing-key.js";
import {
  PAIRINGS_MAX, addPairing, chosenPairing, linkNotice, markReplaced, mergeTwin, removePairing, selectPairing, twinOf,
} from "./pairings.js";
import { quantity } from "./repeat.js";
import { createSending } from "./sending.js";
import { computerName, outcomeOf } from "./status.js";
import {
  STORE, loadHistory, loadSettings, loadStoredPairings, openStoredRecord, store, storeHistory, storePairings, validGS1,
} from "./storage.js";
import { TEXT } from "./text.js";
import { render as renderView } from "./view.js";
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
  twinWait: 5000,     // how long the relay is asked whether a computer of the same name made a new pairing code
  ...globalThis.korvaneTiming,
};

const state = {
  pairings: { list: [], chosen: null },   // see pairings.js
  pairing: null,        // the chosen one: { id, key, pc }
  badLink: false,
  camera: "off",        // see camera.js
  cameraWhy: "",
  scans: [],            // newest first (history.js)
  pending: [],          // scans with no outcome yet, oldest first (sending.js)
  line: [],             // scans waiting behind a quantity (sending.js)
  sound: true,
  gs1: { form: "hri", sep: SEPARATORS[0] },   // how GS1 labels are sent (gs1.js)
  flash: null,          // "ok" | "bad" | "unknown" while the outcome is shown big
  quantity: 1,          // how many times the next code read or typed is sent
  batch: null,          // the latest quantity sent (repeat.js)
  repeatWindow: 0,      // ask before sending a code scanned within this long again; 0: never
  asking: false,        // a question is open: the camera's reads wait
};

const probe = (event, data) => globalThis.korvaneProbe?.(event, data);
const $ = (id) => document.getElementById(id);

const render = () => renderView({ ...state, torch: camera.torch, last: sending.last() }, conn.link,
  { copy, sendAgain: sending.sendAgain, choose, remove });

// ---- the parts ----

const conn = createConnection(timing, {
  change() {
    noteReplaced();
    sending.flush();
    render();
  },
  message: (m) => sending.received(m),
  dropped: () => sending.dropped(),
  back: () => sending.back(),
});

let flashTimer = 0;
const sending = createSending(state, {
  connection: conn,
  timing,
  newId,
  events: {
    read: () => feedback("read", state.sound),
    // The first outcome of a scan: a low tone when it failed, and the big ✓ / ✗ / ? over the camera for a moment.
    outcome(s) {
      if (s.kind === "bad") feedback("bad", state.sound);
      state.flash = s.kind;
      clearTimeout(flashTimer);
      flashTimer = setTimeout(() => {
        state.flash = null;
        render();
      }, timing.flash);
    },
    toast,
    save,
    change: () => render(),
    probe,
  },
});

// The history on screen and the record of every scan since Clear (record.js), which Export writes.
let record = null, recordFull = false;
// The scans the page still shows or sends, oldest first.
const live = () => state.pending.filter((s) => !state.scans.includes(s)).concat([...state.scans].reverse());
function save() {
  storeHistory(state.scans);
  const stored = record.sync(live());
  // Said once a visit: a full storage is not a reason to stop scanning.
  if (!stored && !recordFull) toast(TEXT.recordFull);
  recordFull ||= !stored;
}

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

function stopCamera() {
  camera.stop();
  // Why it could not start stays said.
  if (state.camera === "on" || state.camera === "starting") state.camera = "off";
}

// A question in the page's dialog; the camera's reads wait while it is open.
function askWhich(title, text, yes, no, options) {
  state.asking = true;
  return chooseDialog(title, text, yes, no, options, () => (state.asking = false));
}
const ask = (...question) => askWhich(...question).then((answer) => answer === "yes");

// ---- pairings ----

// Scans go to the chosen pairing only, over one connection: the header says at a glance whether that computer is
// there, and the others' objects are not woken for a status nobody looks at.
function setPairings(p) {
  const before = state.pairing;
  state.pairings = p;
  state.pairing = chosenPairing(p);
  storePairings(p, state.pairing);
  if (before && before.id !== state.pairing?.id) sending.leave(before);
  if (state.pairing) {
    conn.use(state.pairing.key);
    camera.start();
  } else {
    conn.use(null);
    stopCamera();
  }
  render();
}

// Remembers what the relay says of the chosen pairing's key, so that a link to its new key renews it, even after
// a reload.
function noteReplaced() {
  const p = state.pairing;
  if (!p || !conn.link.statusKnown) return;
  const next = markReplaced(state.pairings, p.id, !!conn.link.replaced);
  if (next === state.pairings) return;
  state.pairings = next;
  state.pairing = chosenPairing(next);
  storePairings(next, state.pairing);
}

// A pairing link adds its computer, renews the one it replaced, or chooses it when this phone has it already.
async function pair(link) {
  state.badLink = false;
  const r = addPairing(state.pairings, link, newId);
  const notice = linkNotice(r, state.pairings.chosen);
  if (notice === "full") {
    toast(TEXT.computers.full(PAIRINGS_MAX));
    render();
    return;
  }
  setPairings(r.pairings);
  if (!r.added) {
    if (notice) toast(TEXT.computers[notice](computerName(state)));
    return;
  }
  // A computer of that name that this phone never heard had made a new pairing code (the page was closed then).
  const added = state.pairing, twin = twinOf(state.pairings, added);
  const said = twin && (await statusOnce(twin.key, timing.twinWait));
  const still = (p) => state.pairings.list.some((x) => x.id === p.id && x.key === p.key);
  if (said?.replaced && still(added) && still(twin)) {
    moveRows(state.scans, twin.id, added.id);
    save();
    setPairings(mergeTwin(state.pairings, twin, added));
    toast(TEXT.computers.renewed(added.pc));
  } else if (notice) toast(TEXT.computers[notice](added.pc || TEXT.someComputer));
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

// ---- what the clerk does ----

// A code read by the camera or typed; one scanned a moment ago asks first when the clerk wants that.
async function read(code, gs1 = null) {
  const askFirst = (earlier) => ask(TEXT.repeat.title(TEXT.repeat.ago(Date.now() - earlier.at)), code, TEXT.repeat.send,
    TEXT.repeat.skip, { code: true });
  if (await sending.read(code, gs1, askFirst)) setQuantity(1);
}

function onTyped(ev) {
  ev.preventDefault();
  const input = $("code");
  const code = input.value.trim();
  if (!code || !state.pairing) return;
  input.value = "";
  read(code);
}

// The field is written here, never by render: a render while the clerk types in it would undo their typing.
function setQuantity(n) {
  state.quantity = quantity(n);
  $("quantity").value = String(state.quantity);
  render();
}

async function copy(s) {
  toast((await copyText(s.code)) ? TEXT.copied(s.code) : TEXT.copyFailed);
}

// The spreadsheet writer, asked for in this page's version like the reader (see reader.js), once it is wanted.
const loadXlsx = () => import(new URL(`vendor/xlsx.js?v=${globalThis.korvanePage?.version ?? ""}`, document.baseURI).href);

async function exportHistory() {
  const as = await askWhich(TEXT.exportAs.title, TEXT.exportAs.text, TEXT.exportAs.sheet, TEXT.exportAs.csv);
  if (!as) return;
  const name = computerName(state);
  const args = [record.all(live().reverse()), state.pairing?.pc, (s) => outcomeOf(s, conn.link, name).text, Date.now()];
  if (as === "no") {
    const file = historyFile(...args);
    download(file.name, file.text, "text/csv;charset=utf-8");
    toast(TEXT.exported(file.rows));
    return;
  }
  try {
    const file = await historySheet(...args, loadXlsx);
    download(file.name, file.blob, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
    toast(TEXT.exported(file.rows));
  } catch {
    // Not loaded (no network before the installed page kept it) or not written.
    toast(TEXT.exportFailed);
  }
}

function clearHistory() {
  state.scans = cleared(state.scans);
  storeHistory(state.scans);
  recordFull = !record.clear(live());
  render();
  toast(TEXT.cleared);
}

function setGS1(change) {
  const next = { ...state.gs1, ...change };
  if (!validGS1(next)) return;
  state.gs1 = next;
  store(STORE.gs1, next);
  render();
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

function listen() {
  $("type-form").addEventListener("submit", onTyped);
  wireAsk();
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
  $("again").addEventListener("click", sending.again);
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
  addEventListener("online", () => conn.network());
  addEventListener("offline", () => conn.network());
  addEventListener("hashchange", readPairingLink);
}

function start() {
  probe("start", { t: performance.now() });
  state.pairings = loadStoredPairings(newId);
  state.pairing = chosenPairing(state.pairings);
  storePairings(state.pairings, state.pairing);
  Object.assign(state, loadSettings(), loadHistory(state.pairings.chosen));
  record = openStoredRecord(state.scans);
  // Scans an earlier version of the page kept in the history only join the record now.
  record.sync(live());

  listen();
  setInterval(() => {
    if (!state.pending.length) return;
    sending.flush();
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
