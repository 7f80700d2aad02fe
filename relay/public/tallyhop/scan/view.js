// Writes the DOM from the page's state, in one place. handlers: { copy(scan), sendAgain(scan), choose(id),
// remove(pairing) }.
import { parseGS1 } from "./gs1.js";
import { canSendAgain } from "./outbox.js";
import { QUANTITY_MAX, batchOver, batchText } from "./repeat.js";
import { computerName, linkState, outcomeOf } from "./status.js";
import { TEXT } from "./text.js";

const $ = (id) => document.getElementById(id);
const timeFormat = new Intl.DateTimeFormat(undefined, { hour: "2-digit", minute: "2-digit", second: "2-digit" });
const rows = new Map();   // scan id -> its <li>
const dayFormat = new Intl.DateTimeFormat(undefined, { dateStyle: "medium" });
const monthFormat = new Intl.DateTimeFormat(undefined, { month: "short", year: "numeric" });

function cameraText(state) {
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

// A GS1 label's parts as the clerk reads them: "GTIN 04012345678901 · Expiry 31 Mar 2027 · …", or why it isn't one.
export function gs1Parts(elementString, now = new Date()) {
  if (!elementString) return "";
  const parsed = parseGS1(elementString, now);
  if (parsed.error) return TEXT.gs1Invalid(parsed.error, parsed.ai);
  return parsed.fields.map((f) => {
    const label = TEXT.gs1[f.kind];
    let value = f.value;
    if (f.date) {
      const [y, m, d] = f.date.split("-").map(Number);
      value = d ? dayFormat.format(new Date(y, m - 1, d)) : monthFormat.format(new Date(y, m - 1, 1));
    } else if (f.number !== undefined) value = `${f.number} ${TEXT.units[f.kind] ?? ""}`.trim();
    return `${typeof label === "function" ? label(f.ai) : label} ${value}`;
  }).join(" · ");
}

// A code as pieces the line may break between: [{ text, whole }]. A run of up to 14 letters and digits (an EAN, a
// GTIN, a lot), with a bracket that opens or closes it (a GS1 label's "(01)"), is whole: a line never splits it, so
// the number the clerk reads is in one piece. Longer runs and the rest may break anywhere, so any code fits.
export function codePieces(code) {
  const pieces = [];
  for (const part of code.split(/([([{]?[\p{L}\p{N}]+[)\]}]?)/u)) {
    if (!part) continue;
    const core = part.replace(/^[([{]|[)\]}]$/gu, "");
    const whole = /^[\p{L}\p{N}]+$/u.test(core) && [...part].length > 1 && [...core].length <= 14;
    const last = pieces.at(-1);
    if (!whole && last && !last.whole) last.text += part;
    else pieces.push({ text: part, whole });
  }
  return pieces;
}

// Writes `code` into `el` as codePieces lays it out, a line break allowed between any two pieces; its text stays
// the code.
function showCode(el, code) {
  if (el.dataset.code === code) return;
  el.dataset.code = code;
  el.replaceChildren(...codePieces(code).flatMap((p, i) => {
    const wbr = i ? [document.createElement("wbr")] : [];
    if (!p.whole) return [...wbr, document.createTextNode(p.text)];
    const span = document.createElement("span");
    span.className = "whole";
    span.textContent = p.text;
    return [...wbr, span];
  }));
}

// Writes `text` into `el` with the computer's name in it as one unit: a line breaks before the name, not at its
// hyphens ("Reception-Laptop-" / "2").
function showWithName(el, text, name) {
  const at = name ? text.indexOf(name) : -1;
  if (at < 0) return void (el.textContent = text);
  const span = document.createElement("span");
  span.className = "name";
  span.textContent = name;
  el.replaceChildren(text.slice(0, at), span, text.slice(at + name.length));
}

function renderRow(s, link, name, handlers) {
  let li = rows.get(s.id);
  if (!li) {
    li = document.createElement("li");
    // The copy button's name is what it shows (code, time, outcome); what a tap does is its description.
    li.innerHTML = `<button type="button" class="scan"><span class="code"></span><span class="parts"></span>` +
      `<span class="meta"><time></time><span class="pc"></span>` +
      `<span class="outcome"></span></span></button><button type="button" class="again"></button>`;
    const copyButton = li.querySelector(".scan");
    copyButton.addEventListener("click", () => handlers.copy(s));
    copyButton.setAttribute("aria-description", TEXT.copyHint);
    li.querySelector(".again").addEventListener("click", () => handlers.sendAgain(s));
    li.querySelector(".again").textContent = TEXT.sendAgain;
    showCode(li.querySelector(".code"), s.code);
    const parts = li.querySelector(".parts");
    parts.textContent = gs1Parts(s.gs1);
    parts.hidden = !s.gs1;
    const time = li.querySelector("time");
    time.dateTime = new Date(s.at).toISOString();
    time.textContent = timeFormat.format(s.at);
    li.querySelector(".pc").textContent = s.pc ?? "";
    rows.set(s.id, li);
  }
  const { kind, text } = outcomeOf(s, link, name);
  li.dataset.id = s.id;
  li.dataset.kind = kind;
  let shown = s.of ? `${text} · ${s.n}/${s.of}` : text;
  if (s.resent) shown += ` · ${TEXT.sentAgain}`;
  const out = li.querySelector(".outcome");
  if (out.textContent !== shown) out.textContent = shown;
  // Sent again to the computer it was for, never to another one chosen since.
  li.querySelector(".again").hidden = !canSendAgain(s) || s.to !== chosen;
  return li;
}

// The computers in the header (one tap chooses) and in the settings (choose, remove). Rebuilt when they change.
let shownPairings = "";
function renderPairings(state, handlers) {
  const { list, chosen } = state.pairings;
  const shape = JSON.stringify(state.pairings);
  if (shape === shownPairings) return;
  shownPairings = shape;
  const strip = $("computers");
  strip.hidden = list.length < 2;
  strip.replaceChildren(...list.map((p) => {
    const b = document.createElement("button");
    b.type = "button";
    b.textContent = p.pc || TEXT.someComputer;
    b.setAttribute("aria-pressed", String(p.id === chosen));
    b.addEventListener("click", () => handlers.choose(p.id));
    return b;
  }));
  $("computer-list").replaceChildren(...list.map((p) => {
    const li = document.createElement("li");
    li.innerHTML = `<span class="who"><span class="name"></span><span class="here"></span></span>` +
      `<button type="button" class="use"></button><button type="button" class="remove"></button>`;
    const name = p.pc || TEXT.someComputer;
    li.querySelector(".name").textContent = name;
    li.querySelector(".here").textContent = p.id === chosen ? TEXT.computers.chosen : "";
    const use = li.querySelector(".use");
    use.textContent = TEXT.computers.use;
    use.setAttribute("aria-label", `${TEXT.computers.use} ${name}`);
    use.hidden = p.id === chosen;
    use.addEventListener("click", () => handlers.choose(p.id));
    const remove = li.querySelector(".remove");
    remove.textContent = TEXT.computers.remove;
    remove.setAttribute("aria-label", `${TEXT.computers.remove} ${name}`);
    remove.addEventListener("click", () => handlers.remove(p));
    return li;
  }));
}

function renderRepeatSetting(state) {
  const select = $("repeat-window");
  if (!select.options.length) {
    for (const [ms, label] of TEXT.repeat.choices) select.add(new Option(label, String(ms)));
  }
  select.value = String(state.repeatWindow);
}

let chosen = null;
export function render(state, link, handlers) {
  const paired = !!state.pairing;
  const name = computerName(state);
  chosen = state.pairing?.id;
  document.title = paired ? `${TEXT.title}: ${name}` : TEXT.title;
  const several = state.pairings.list.length > 1;
  $("paired").textContent = !paired ? TEXT.title : several ? TEXT.scansTo(name) : TEXT.paired(name);
  // With several computers the pressed one in the strip says where scans go: the heading is left to screen readers
  // and the status takes a row of its own (scan.css), so the header keeps the camera in view.
  $("paired").classList.toggle("visually-hidden", paired && several);
  document.querySelector(".bar").toggleAttribute("data-several", paired && several);
  renderPairings(state, handlers);
  renderRepeatSetting(state);

  const [statusKind, statusText] = paired ? linkState(link, name) : ["none", ""];
  $("status").dataset.state = statusKind;
  if ($("status-text").textContent !== statusText) showWithName($("status-text"), statusText, name);

  const replaced = paired && statusKind === "replaced";
  const notice = state.badLink || !paired || replaced;
  $("unpaired").hidden = !notice;
  $("unpaired").dataset.kind = replaced ? "replaced" : "unpaired";
  $("unpaired-title").textContent = state.badLink ? TEXT.badLinkTitle : replaced ? TEXT.replacedTitle : TEXT.unpairedTitle;
  $("unpaired-text").textContent = state.badLink ? TEXT.badLink : replaced ? TEXT.replaced(name) : TEXT.unpaired;
  $("scanner").hidden = !paired;
  $("type-form").hidden = !paired;
  $("history-section").hidden = !paired;

  const note = cameraText(state);
  $("scanner").dataset.camera = state.camera;
  $("camera-note").hidden = !note;
  $("camera-note").dataset.kind = state.camera;
  $("camera-text").textContent = note;
  $("camera-retry").hidden = !["refused", "busy", "failed", "missing"].includes(state.camera);
  $("torch").hidden = state.torch === null;
  $("torch").setAttribute("aria-pressed", String(!!state.torch));
  $("sound").setAttribute("aria-pressed", String(state.sound));

  const flash = $("flash");
  flash.hidden = !state.flash;
  if (state.flash) {
    flash.dataset.kind = state.flash;
    flash.textContent = TEXT.flash[state.flash];
  }

  // The last scan to the chosen computer, or the count of the quantity it belongs to. Its one button: "Stop" ends a
  // quantity still being sent, "Send again" a failed scan (as its history row says), "+1" one more of one typed.
  const last = state.last;
  $("last").hidden = !last;
  if (last) {
    const b = last.batch && last.batch === state.batch?.id ? state.batch : null;
    const { kind, text } = b ? batchText(b) : outcomeOf(last, link, name);
    $("last").dataset.kind = kind;
    showCode($("last-code"), last.code);
    if ($("last-parts").dataset.id !== last.id) {
      $("last-parts").dataset.id = last.id;
      $("last-parts").textContent = gs1Parts(last.gs1);
      $("last-parts").hidden = !last.gs1;
    }
    $("last-outcome").textContent = text;
    const running = state.batch && !batchOver(state.batch);
    const retry = !running && canSendAgain(last);
    $("again").textContent = running ? TEXT.stop : retry ? TEXT.sendAgain : TEXT.again;
    $("again").classList.toggle("retry", retry);
    // A failed scan that sending again can't help (too long) offers nothing.
    $("again").hidden = !running && last.done && last.kind === "bad" && !retry;
  }
  $("fewer").disabled = state.quantity <= 1;
  $("more").disabled = state.quantity >= QUANTITY_MAX;
  $("next-quantity").hidden = state.quantity <= 1;
  $("next-quantity").textContent = `× ${state.quantity}`;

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
    const li = renderRow(s, link, name, handlers);
    if (li !== before) list.insertBefore(li, before);
    before = li.nextSibling;
  }
  $("history-empty").hidden = state.scans.length > 0;
  $("export").hidden = state.scans.length === 0;
  $("clear").hidden = !state.scans.some((s) => s.done);
  $("settings").hidden = !paired;

  for (const radio of document.querySelectorAll('input[name="gs1-form"]')) radio.checked = radio.value === state.gs1.form;
  $("gs1-sep").value = state.gs1.sep;
  $("gs1-sep-example").textContent = `010401234567890110LOT12${state.gs1.sep}21SN9`;
  $("gs1-sep").disabled = state.gs1.form !== "sep";
}
