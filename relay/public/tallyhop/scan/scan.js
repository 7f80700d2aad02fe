// The phone's scanner page: keeps the pairing, reads codes with the camera (or the text box), sends each scan to the
// relay over "/tallyhop/api/phone" and shows what became of it. State lives in `state`; `render` writes the DOM.

import { validKey } from "./pairing-key.js";

// Texts the user sees, together so they can be read and checked.
const TEXT = {
  title: "Korvane scanner",
  paired: (name) => `Paired with ${name}`,
  someComputer: "your computer",
  unpairedTitle: "Not paired yet",
  unpaired: "On your computer, open Korvane and scan the QR code in its window with this phone's camera. The link opens this scanner, paired with that computer.",
  badLinkTitle: "This pairing link is incomplete",
  badLink: "Scan the QR code in Korvane's window again, or tap New pairing code there first.",
  connecting: "Connecting…",
  connected: "Connected",
  offline: (name) => `${name} isn't connected`,
  relayDown: "No connection to the relay. Trying again…",
  cameraInsecure: "The camera needs a secure page. Open this scanner through an https:// address. You can still type codes below.",
  cameraMissing: "No camera was found. You can still type codes below.",
  cameraRefused: "The camera is blocked for this page. Allow it in the browser's settings, then tap Try again. You can still type codes below.",
  cameraBusy: "The camera is in use by another app. Close that app, then tap Try again.",
  cameraFailed: (why) => `The camera couldn't start (${why}). You can still type codes below.`,
  cameraStarting: "Starting the camera…",
  readerFailed: "The barcode reader couldn't load. Reload the page to try again. You can still type codes below.",
  actions: { typed: "Typed", "typed-copied": "Typed and copied", pasted: "Pasted", copied: "Copied" },
  done: "Done",
  failed: "Not typed",
  undelivered: {
    offline: (name) => `${name} isn't connected`,
    "too-big": () => "Too long to send",
    busy: () => "Slow down",
  },
  notSent: "Not sent",
  sending: "Sending…",
  waitingForConnection: "Waiting for the connection…",
  waitingFor: (name) => `Waiting for ${name}…`,
  noAnswer: (name) => `No answer from ${name}`,
  notSentNoConnection: "Not sent: no connection",
  copied: (code) => `Copied ${code}`,
  copyFailed: "Couldn't copy",
  copyLabel: (code) => `Copy ${code}`,
};

// Everything the camera path reads, in the names of the browser's detector and of ZXing.
const FORMATS = ["ean_13", "ean_8", "upc_a", "upc_e", "code_128", "code_39", "code_93", "itf", "codabar", "qr_code",
  "data_matrix", "pdf417", "aztec"];
const ZXING_OPTIONS = {
  formats: ["EAN-13", "EAN-8", "UPC-A", "UPC-E", "Code128", "Code39", "Code93", "ITF", "Codabar", "QRCode", "DataMatrix",
    "PDF417", "Aztec"],
  tryHarder: true,
  tryRotate: true,
  tryDownscale: true,
  maxNumberOfSymbols: 4,
  textMode: "Plain",
};

// Durations in milliseconds. A test may shorten them by defining `korvaneTiming` before the page runs.
const timing = {
  holdGone: 1500,     // a code seen again after this long out of view is a new scan
  grace: 10000,       // after the computer was last seen, new scans wait this long for it to come back
  maxAge: 15000,      // a scan never sent within this long is given up: nothing is typed long after it was read
  ackWait: 20000,     // a sent scan with no answer after this long is shown as unanswered (it may have been typed)
  backoffMin: 500,
  backoffMax: 10000,
  keepalive: 25000,   // "ping" this often while visible, so a dead connection is noticed
  pongWait: 5000,     // no message at all this long after a ping means the connection is dead
  tick: 1000,
  ...globalThis.korvaneTiming,
};

const HISTORY_MAX = 50;
const STORE = { pairing: "korvane.pairing", history: "korvane.history", sound: "korvane.sound" };

const state = {
  pairing: null,        // { key, pc }
  badLink: false,
  relay: "connecting",  // "connecting" | "open" | "down"
  computer: null,       // true | false once the relay has said, null while not connected
  lastOnline: 0,        // when the computer was last known to be connected
  camera: "off",        // "off" | "starting" | "on" | "insecure" | "missing" | "refused" | "busy" | "failed" | "reader"
  cameraWhy: "",
  torch: null,          // null: no torch; else whether it is on
  scans: [],            // newest first, at most HISTORY_MAX
  sound: true,
};

// Scans that have no outcome yet, oldest first; some may have left the history already.
const outbox = [];

const $ = (id) => document.getElementById(id);
const probe = (event, data) => globalThis.korvaneProbe?.(event, data);
const computerName = () => state.pairing?.pc || TEXT.someComputer;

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

const SAVED = ["id", "code", "at", "done", "sent", "kind", "text"];
function saveHistory() {
  store(STORE.history, state.scans.map((s) => Object.fromEntries(SAVED.map((k) => [k, s[k]]))));
}

function loadHistory() {
  const saved = load(STORE.history);
  if (!Array.isArray(saved)) return;
  for (const s of saved.slice(0, HISTORY_MAX)) {
    if (!s || typeof s.id !== "string" || typeof s.code !== "string" || typeof s.at !== "number") continue;
    const scan = { id: s.id, code: s.code, at: s.at, done: !!s.done, sent: !!s.sent, kind: s.kind, text: s.text,
      onSocket: false, sentAt: 0 };
    state.scans.push(scan);
    // A scan still waiting when the page was closed goes out again with its id; the relay never types an id twice.
    if (!scan.done) outbox.unshift(scan);
  }
}

// ---- pairing ----

// Takes "#pair=<key>&pc=<name>" out of the address into storage. A new link replaces the old pairing.
function readPairingLink() {
  if (!location.hash.includes("pair=")) return false;
  const params = new URLSearchParams(location.hash.slice(1));
  history.replaceState(null, "", location.pathname + location.search);
  const key = params.get("pair") ?? "";
  if (!validKey(key)) {
    state.badLink = true;
    return true;
  }
  state.badLink = false;
  const pairing = { key, pc: (params.get("pc") ?? "").trim().slice(0, 200) };
  if (state.pairing && state.pairing.key !== key) {
    for (const s of [...outbox]) settle(s, "unknown", TEXT.notSent);
  }
  state.pairing = pairing;
  store(STORE.pairing, pairing);
  return true;
}

function loadPairing() {
  const p = load(STORE.pairing);
  if (p && validKey(p.key)) {
    state.pairing = { key: p.key, pc: typeof p.pc === "string" ? p.pc : "" };
  }
}

// ---- relay connection ----

let ws = null;
let statusKnown = false;
let attempts = 0;
let reconnectTimer = 0;
let pongTimer = 0;
let keepaliveTimer = 0;

// One function per direction: outside input becomes a value or null, never an exception.
function parseRelayMessage(data) {
  if (typeof data !== "string") return null;
  let m;
  try {
    m = JSON.parse(data);
  } catch {
    return null;
  }
  if (!m || typeof m !== "object") return null;
  switch (m.type) {
    case "status":
      return typeof m.computer === "boolean" ? { type: "status", computer: m.computer } : null;
    case "ack":
      if (typeof m.id !== "string") return null;
      return { type: "ack", id: m.id, ok: m.ok === true, action: typeof m.action === "string" ? m.action : "",
        error: typeof m.error === "string" ? m.error : "" };
    case "undelivered":
      if (typeof m.id !== "string") return null;
      return { type: "undelivered", id: m.id, reason: typeof m.reason === "string" ? m.reason : "" };
    default:
      return null;
  }
}

function connect() {
  clearTimeout(reconnectTimer);
  if (!state.pairing || ws) return;
  const url = new URL("/tallyhop/api/phone", location.href);
  url.protocol = url.protocol === "https:" ? "wss:" : "ws:";
  let sock;
  try {
    // Browsers can't set headers on a WebSocket and addresses end up in logs: the key travels as a subprotocol.
    sock = new WebSocket(url, ["korvane.v1", "key." + state.pairing.key]);
  } catch {
    scheduleReconnect();
    return;
  }
  ws = sock;
  statusKnown = false;
  if (state.relay !== "down") state.relay = "connecting";
  sock.onopen = () => {
    if (ws !== sock) return;
    state.relay = "open";
    armKeepalive();
    render();
  };
  sock.onmessage = (ev) => ws === sock && onRelayMessage(ev.data);
  sock.onclose = () => ws === sock && dropped();
  render();
}

// The socket is gone: every scan on it goes back to the outbox in order, to be re-sent with its id.
function dropped() {
  if (ws) {
    ws.onopen = ws.onmessage = ws.onclose = null;
    try {
      ws.close();
    } catch {}
  }
  ws = null;
  statusKnown = false;
  if (state.computer) state.lastOnline = Date.now();
  state.computer = null;
  state.relay = "down";
  clearTimeout(pongTimer);
  clearTimeout(keepaliveTimer);
  pongTimer = 0;
  for (const s of outbox) s.onSocket = false;
  scheduleReconnect();
  render();
}

function scheduleReconnect() {
  clearTimeout(reconnectTimer);
  if (!state.pairing) return;
  const base = Math.min(timing.backoffMax, timing.backoffMin * 2 ** attempts);
  attempts = Math.min(attempts + 1, 16);
  // Jitter, so that many phones of one relay don't all come back in the same instant.
  reconnectTimer = setTimeout(connect, base * (0.8 + Math.random() * 0.4));
}

function reconnectNow() {
  attempts = 0;
  if (!ws) connect();
  else ping();
}

function ping() {
  if (!ws || ws.readyState !== WebSocket.OPEN || pongTimer) return;
  ws.send("ping");
  pongTimer = setTimeout(dropped, timing.pongWait);
}

function armKeepalive() {
  clearTimeout(keepaliveTimer);
  if (document.hidden) return;
  keepaliveTimer = setTimeout(() => {
    ping();
    armKeepalive();
  }, timing.keepalive);
}

// Any message proves the connection alive.
function onRelayMessage(data) {
  clearTimeout(pongTimer);
  pongTimer = 0;
  attempts = 0;
  if (data === "pong") return;
  const m = parseRelayMessage(data);
  if (!m) return;
  if (m.type === "status") onStatus(m);
  else if (m.type === "ack") onAck(m);
  else onUndelivered(m);
}

function onStatus(m) {
  if (state.computer && !m.computer) state.lastOnline = Date.now();
  state.computer = m.computer;
  if (m.computer) state.lastOnline = Date.now();
  statusKnown = true;
  flush();
  render();
}

function onAck(m) {
  const outcome = m.ok
    ? ["ok", TEXT.actions[m.action] ?? TEXT.done]
    : ["bad", m.error || TEXT.failed];
  settleById(m.id, ...outcome);
}

function onUndelivered(m) {
  const text = TEXT.undelivered[m.reason]?.(computerName()) ?? TEXT.notSent;
  settleById(m.id, "bad", text);
}

// ---- scans ----

function newId() {
  if (crypto.randomUUID) return crypto.randomUUID();
  // Plain http (a phone on the local network without TLS) has no randomUUID.
  return Array.from(crypto.getRandomValues(new Uint8Array(16)), (b) => b.toString(16).padStart(2, "0")).join("");
}

// A code read by the camera or typed: into the history and the outbox, then out if it can go.
function scan(code) {
  const s = { id: newId(), code, at: Date.now(), done: false, sent: false, kind: "wait", text: "", onSocket: false,
    sentAt: 0 };
  state.scans.unshift(s);
  state.scans.length = Math.min(state.scans.length, HISTORY_MAX);
  outbox.push(s);
  probe("scan", { id: s.id, code, t: performance.now() });
  feedback("read");
  flush();
  saveHistory();
  render();
  return s;
}

// While the computer was connected a moment ago, new scans wait for it to come back rather than fail at once.
function holding(now) {
  if (!ws || ws.readyState !== WebSocket.OPEN || !statusKnown) return true;
  return state.computer === false && now - state.lastOnline < timing.grace;
}

// Sends what the outbox holds, in order; gives up on what is too old to type now.
function flush() {
  const now = Date.now();
  const hold = holding(now);
  let sentAny = false;
  for (const s of [...outbox]) {
    if (s.onSocket) {
      if (now - s.sentAt > timing.ackWait) settle(s, "unknown", TEXT.noAnswer(computerName()));
      continue;
    }
    if (now - s.at > timing.maxAge) {
      // Sent before and never answered: it may have been typed, so it is not called a failure.
      if (s.sent) settle(s, "unknown", TEXT.noAnswer(computerName()));
      else settle(s, "bad", TEXT.notSentNoConnection);
      continue;
    }
    if (hold) continue;
    ws.send(JSON.stringify({ type: "scan", id: s.id, code: s.code }));
    s.sent = true;
    s.onSocket = true;
    s.sentAt = now;
    sentAny = true;
  }
  if (sentAny) ping();
  if (outbox.length) saveHistory();
}

function settleById(id, kind, text) {
  const s = outbox.find((x) => x.id === id) ?? state.scans.find((x) => x.id === id);
  // An ack that comes after the page gave up still tells the truth; ids the page doesn't know are ignored.
  if (s) settle(s, kind, text);
}

function settle(s, kind, text) {
  const i = outbox.indexOf(s);
  if (i >= 0) outbox.splice(i, 1);
  const wasDone = s.done;
  s.done = true;
  s.kind = kind;
  s.text = text;
  s.onSocket = false;
  probe("outcome", { id: s.id, code: s.code, kind, text, t: performance.now() });
  if (!wasDone && kind === "bad") feedback("bad");
  saveHistory();
  render();
}

// ---- feedback ----

let audio = null;

// Phones allow sound only after a tap: the audio context is made (or resumed) by the first one.
function unlockAudio() {
  try {
    audio ??= new (globalThis.AudioContext || globalThis.webkitAudioContext)();
    if (audio.state === "suspended") audio.resume();
  } catch {
    audio = null;
  }
}

function tone(freq, start, ms) {
  const osc = audio.createOscillator();
  const gain = audio.createGain();
  const t = audio.currentTime + start / 1000;
  osc.type = "square";
  osc.frequency.value = freq;
  gain.gain.setValueAtTime(0.0001, t);
  gain.gain.exponentialRampToValueAtTime(0.2, t + 0.005);
  gain.gain.setValueAtTime(0.2, t + ms / 1000 - 0.01);
  gain.gain.exponentialRampToValueAtTime(0.0001, t + ms / 1000);
  osc.connect(gain).connect(audio.destination);
  osc.start(t);
  osc.stop(t + ms / 1000 + 0.02);
}

// A short high beep for a read; a low double tone for a scan the computer did not take, so a person who isn't
// looking at the phone still notices.
function feedback(kind) {
  if (state.sound && audio && audio.state === "running") {
    try {
      if (kind === "read") tone(2700, 0, 60);
      else {
        tone(440, 0, 120);
        tone(330, 160, 180);
      }
    } catch {}
  }
  try {
    navigator.vibrate?.(kind === "read" ? 40 : [120, 80, 120]);
  } catch {}
}

// ---- camera ----

const video = () => $("video");
let stream = null;
let cameraGen = 0;
let readerPromise = null;
const lastSeen = new Map();   // code -> when it was last in view

// Resolves to a function that reads the codes in a region of the video: [{ code, x, y }] with the code's centre in
// video pixels.
function makeReader() {
  readerPromise ??= (async () => {
    const Native = globalThis.BarcodeDetector;
    if (Native) {
      try {
        const supported = await Native.getSupportedFormats();
        if (FORMATS.every((f) => supported.includes(f))) {
          const detector = new Native({ formats: FORMATS });
          return async (v) => (await detector.detect(v)).map((b) => ({ code: b.rawValue,
            x: b.boundingBox.x + b.boundingBox.width / 2, y: b.boundingBox.y + b.boundingBox.height / 2 }));
        }
      } catch {}
    }
    // ZXing-C++ as WebAssembly; its .wasm comes from this page's own folder, never from elsewhere.
    const zxing = await import("./vendor/zxing-reader.js");
    const wasmBase = new URL("vendor/", import.meta.url).href;
    await zxing.prepareZXingModule({
      overrides: { locateFile: (p, prefix) => (p.endsWith(".wasm") ? wasmBase + p : prefix + p) },
      fireImmediately: true,
    });
    // Browsers compile WebAssembly functions on their first call: reading one drawn EAN-13 does that for the common
    // path while the camera starts, rather than on the first real frame.
    await zxing.readBarcodes(warmupImage(), ZXING_OPTIONS).catch(() => {});
    probe("reader", { t: performance.now() });
    const canvas = document.createElement("canvas");
    const ctx = canvas.getContext("2d", { willReadFrequently: true });
    let frames = 0;
    return async (v, r) => {
      // Only the part of the frame that the page shows: codes outside it are not aimed at, and a smaller image
      // reads faster.
      if (canvas.width !== r.w || canvas.height !== r.h) Object.assign(canvas, { width: r.w, height: r.h });
      ctx.drawImage(v, r.x, r.y, r.w, r.h, 0, 0, r.w, r.h);
      // Light-on-dark codes are rare: looking for them in every fourth frame keeps the others cheap.
      const found = await zxing.readBarcodes(ctx.getImageData(0, 0, r.w, r.h),
        { ...ZXING_OPTIONS, tryInvert: ++frames % 4 === 0 });
      return found.filter((b) => b.isValid && b.text).map((b) => {
        const p = b.position;
        return { code: b.text, x: r.x + (p.topLeft.x + p.topRight.x + p.bottomLeft.x + p.bottomRight.x) / 4,
          y: r.y + (p.topLeft.y + p.topRight.y + p.bottomLeft.y + p.bottomRight.y) / 4 };
      });
    };
  })();
  return readerPromise;
}

// The 95 modules of the EAN-13 4006381333931, drawn two pixels a module with a quiet zone.
const WARMUP_EAN13 = "10100011010100111010111101111010001001011001101010100001010000101000010111010010000101100110101";
function warmupImage() {
  const w = 240, h = 60, img = new ImageData(w, h);
  img.data.fill(255);
  for (let y = 0; y < h; y++) {
    for (let m = 0; m < WARMUP_EAN13.length; m++) {
      if (WARMUP_EAN13[m] !== "1") continue;
      for (const x of [25 + 2 * m, 26 + 2 * m]) img.data.fill(0, (y * w + x) * 4, (y * w + x) * 4 + 3);
    }
  }
  return img;
}

async function startCamera() {
  if (!state.pairing || stream || document.hidden || state.camera === "starting") return;
  if (!globalThis.isSecureContext) return setCamera("insecure");
  if (!navigator.mediaDevices?.getUserMedia) return setCamera("missing");
  const gen = ++cameraGen;
  setCamera("starting");
  let s;
  try {
    s = await navigator.mediaDevices.getUserMedia({
      audio: false,
      video: { facingMode: { ideal: "environment" }, width: { ideal: 1280 }, height: { ideal: 720 } },
    });
  } catch (err) {
    if (gen !== cameraGen) return;
    const name = err?.name;
    if (name === "NotAllowedError" || name === "SecurityError") return setCamera("refused");
    if (name === "NotFoundError" || name === "OverconstrainedError") return setCamera("missing");
    if (name === "NotReadableError" || name === "AbortError") return setCamera("busy");
    return setCamera("failed", String(err?.message || name || err));
  }
  // Hidden (or stopped) while the browser asked for permission: let the camera go at once.
  if (gen !== cameraGen || document.hidden) {
    s.getTracks().forEach((t) => t.stop());
    if (gen === cameraGen) setCamera("off");
    return;
  }
  stream = s;
  const v = video();
  v.srcObject = s;
  try {
    await v.play();
  } catch {}
  probe("camera", { t: performance.now() });
  const track = s.getVideoTracks()[0];
  state.torch = track?.getCapabilities?.().torch ? false : null;
  setCamera("on");
  let read;
  try {
    read = await makeReader();
  } catch {
    readerPromise = null;
    return setCamera("reader");
  }
  if (gen === cameraGen) readFrames(gen, read);
}

function stopCamera() {
  cameraGen++;
  stream?.getTracks().forEach((t) => t.stop());
  stream = null;
  video().srcObject = null;
  state.torch = null;
  if (state.camera === "on" || state.camera === "starting") setCamera("off");
}

function setCamera(camera, why = "") {
  state.camera = camera;
  state.cameraWhy = why;
  render();
}

async function setTorch(on) {
  const track = stream?.getVideoTracks()[0];
  if (!track) return;
  try {
    await track.applyConstraints({ advanced: [{ torch: on }] });
    state.torch = on;
  } catch {
    state.torch = null;
  }
  render();
}

// One frame at a time: the next is looked at once the previous has been read, so a slow phone skips frames
// instead of queueing them.
function readFrames(gen, read) {
  const v = video();
  const next = () => {
    if (gen !== cameraGen) return;
    if (v.requestVideoFrameCallback) v.requestVideoFrameCallback(look);
    else requestAnimationFrame(() => look(performance.now(), null));
  };
  const look = async (now, meta) => {
    if (gen !== cameraGen) return;
    if (v.readyState < 2 || !v.videoWidth) return next();
    const rect = shownRect(v);
    const start = performance.now();
    let found = [];
    try {
      found = await read(v, rect);
    } catch {
      // A frame that can't be read is skipped; the next one may be fine.
    }
    const end = performance.now();
    if (gen !== cameraGen) return;
    probe("frame", { start, end, frame: meta?.presentedFrames, shown: meta?.presentationTime,
      codes: found.map((b) => b.code) });
    seen(aimed(found, rect), end);
    next();
  };
  next();
}

// The part of the video frame that the page shows (the view crops it to fill its box), in video pixels.
function shownRect(v) {
  const vw = v.videoWidth, vh = v.videoHeight;
  const scale = Math.max(v.clientWidth / vw, v.clientHeight / vh);
  if (!scale) return { x: 0, y: 0, w: vw, h: vh };
  const w = Math.min(vw, Math.round(v.clientWidth / scale)), h = Math.min(vh, Math.round(v.clientHeight / scale));
  return { x: Math.floor((vw - w) / 2), y: Math.floor((vh - h) / 2), w, h };
}

// The codes whose centre lies in what the page shows, nearest the middle first.
function aimed(found, r) {
  const cx = r.x + r.w / 2, cy = r.y + r.h / 2;
  return found
    .filter((b) => typeof b.code === "string" && b.code !== "" && b.x >= r.x && b.x <= r.x + r.w && b.y >= r.y &&
      b.y <= r.y + r.h)
    .sort((a, b) => Math.hypot(a.x - cx, a.y - cy) - Math.hypot(b.x - cx, b.y - cy))
    .map((b) => b.code);
}

// One hold, one scan: a code is sent when it comes into view, and again only once it has been out of view for
// `holdGone`. Every code in view counts as seen, so two labels side by side don't take turns being sent.
function seen(codes, now) {
  let fresh = null;
  for (const code of codes) {
    const last = lastSeen.get(code);
    if (fresh === null && (last === undefined || now - last >= timing.holdGone)) fresh = code;
    lastSeen.set(code, now);
  }
  for (const [code, at] of lastSeen) if (now - at >= timing.holdGone) lastSeen.delete(code);
  if (fresh !== null) scan(fresh);
}

// ---- copying ----

async function copy(code) {
  let ok = false;
  try {
    await navigator.clipboard.writeText(code);
    ok = true;
  } catch {
    // Older browsers and plain http: the selection route.
    const area = document.createElement("textarea");
    area.value = code;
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
  toast(ok ? TEXT.copied(code) : TEXT.copyFailed);
}

let toastTimer = 0;
function toast(text) {
  const t = $("toast");
  t.textContent = text;
  t.classList.add("show");
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => t.classList.remove("show"), 2000);
}

// ---- rendering ----

const timeFormat = new Intl.DateTimeFormat(undefined, { hour: "2-digit", minute: "2-digit", second: "2-digit" });

function outcomeOf(s) {
  if (s.done) return { kind: s.kind, text: s.text };
  if (s.onSocket) return { kind: "wait", text: TEXT.sending };
  if (!ws || !statusKnown) return { kind: "wait", text: TEXT.waitingForConnection };
  return { kind: "wait", text: state.computer === false ? TEXT.waitingFor(computerName()) : TEXT.sending };
}

function statusOf() {
  if (state.relay !== "open" || !statusKnown) {
    return state.relay === "down" ? ["down", TEXT.relayDown] : ["connecting", TEXT.connecting];
  }
  return state.computer ? ["ok", TEXT.connected] : ["offline", TEXT.offline(computerName())];
}

function cameraText() {
  switch (state.camera) {
    case "insecure": return TEXT.cameraInsecure;
    case "missing": return TEXT.cameraMissing;
    case "refused": return TEXT.cameraRefused;
    case "busy": return TEXT.cameraBusy;
    case "failed": return TEXT.cameraFailed(state.cameraWhy);
    case "reader": return TEXT.readerFailed;
    case "starting": return TEXT.cameraStarting;
    default: return "";
  }
}

const rows = new Map();   // scan id -> its <li>

function renderRow(s) {
  let li = rows.get(s.id);
  if (!li) {
    li = document.createElement("li");
    li.innerHTML = `<button type="button" class="scan"><span class="code"></span><span class="meta"><time></time>` +
      `<span class="outcome"></span></span></button>`;
    li.querySelector("button").addEventListener("click", () => copy(s.code));
    li.querySelector(".code").textContent = s.code;
    const time = li.querySelector("time");
    time.dateTime = new Date(s.at).toISOString();
    time.textContent = timeFormat.format(s.at);
    li.querySelector("button").setAttribute("aria-label", TEXT.copyLabel(s.code));
    rows.set(s.id, li);
  }
  const { kind, text } = outcomeOf(s);
  li.dataset.id = s.id;
  li.dataset.kind = kind;
  const out = li.querySelector(".outcome");
  if (out.textContent !== text) out.textContent = text;
  li.querySelector("button").setAttribute("aria-description", text);
  return li;
}

function render() {
  const paired = !!state.pairing;
  document.title = paired ? `${TEXT.title}: ${computerName()}` : TEXT.title;
  $("paired").textContent = paired ? TEXT.paired(computerName()) : TEXT.title;

  const [statusKind, statusText] = paired ? statusOf() : ["none", ""];
  $("status").dataset.state = statusKind;
  $("status-text").textContent = statusText;

  const notice = state.badLink || !paired;
  $("unpaired").hidden = !notice;
  $("unpaired-title").textContent = state.badLink ? TEXT.badLinkTitle : TEXT.unpairedTitle;
  $("unpaired-text").textContent = state.badLink ? TEXT.badLink : TEXT.unpaired;
  $("scanner").hidden = !paired;
  $("type-form").hidden = !paired;
  $("history-section").hidden = !paired;

  const note = cameraText();
  $("scanner").dataset.camera = state.camera;
  $("camera-note").hidden = !note;
  $("camera-note").dataset.kind = state.camera;
  $("camera-text").textContent = note;
  $("camera-retry").hidden = !["refused", "busy", "failed", "missing"].includes(state.camera);
  $("torch").hidden = state.torch === null;
  $("torch").setAttribute("aria-pressed", String(!!state.torch));
  $("sound").setAttribute("aria-pressed", String(state.sound));

  const last = state.scans[0];
  $("last").hidden = !last;
  if (last) {
    const { kind, text } = outcomeOf(last);
    $("last").dataset.kind = kind;
    $("last-code").textContent = last.code;
    $("last-outcome").textContent = text;
  }

  const list = $("history");
  const keep = new Set(state.scans.map((s) => s.id));
  for (const [id, li] of rows) {
    if (!keep.has(id)) {
      li.remove();
      rows.delete(id);
    }
  }
  let before = list.firstChild;
  for (const s of state.scans) {
    const li = renderRow(s);
    if (li !== before) list.insertBefore(li, before);
    before = li.nextSibling;
  }
  $("history-empty").hidden = state.scans.length > 0;
}

// ---- start ----

function onTyped(ev) {
  ev.preventDefault();
  const input = $("code");
  const code = input.value.trim();
  if (!code || !state.pairing) return;
  input.value = "";
  scan(code);
}

function onVisibility() {
  if (document.hidden) {
    stopCamera();
    clearTimeout(keepaliveTimer);
  } else {
    startCamera();
    reconnectNow();
    armKeepalive();
  }
}

function onNewLink() {
  const before = state.pairing?.key;
  if (!readPairingLink()) return;
  if (state.pairing && state.pairing.key !== before) {
    if (ws) {
      ws.onopen = ws.onmessage = ws.onclose = null;
      ws.close();
      ws = null;
    }
    state.relay = "connecting";
    state.computer = null;
    attempts = 0;
    connect();
    startCamera();
  }
  render();
}

function start() {
  loadPairing();
  readPairingLink();
  const sound = load(STORE.sound);
  state.sound = sound !== false;
  loadHistory();

  $("type-form").addEventListener("submit", onTyped);
  $("camera-retry").addEventListener("click", () => {
    stopCamera();
    startCamera();
  });
  $("torch").addEventListener("click", () => setTorch(!state.torch));
  $("sound").addEventListener("click", () => {
    state.sound = !state.sound;
    store(STORE.sound, state.sound);
    render();
  });
  for (const type of ["pointerdown", "keydown", "touchend"]) addEventListener(type, unlockAudio, { passive: true });
  document.addEventListener("visibilitychange", onVisibility);
  addEventListener("pagehide", stopCamera);
  addEventListener("pageshow", (e) => e.persisted && onVisibility());
  addEventListener("online", reconnectNow);
  addEventListener("hashchange", onNewLink);
  setInterval(() => {
    if (!outbox.length) return;
    flush();
    render();
  }, timing.tick);

  render();
  if (!state.pairing) return;
  // The reader's .wasm loads while the browser asks for the camera, so the first scan doesn't wait for it.
  if (!("BarcodeDetector" in globalThis) && globalThis.isSecureContext) makeReader().catch(() => {});
  connect();
  startCamera();
}

start();
