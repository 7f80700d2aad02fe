// The page's controls that do more than render writes: the toast, the question dialog, a button that acts on a
// second tap, copying a code and saving a file.
const $ = (id) => document.getElementById(id);

// A line at the bottom of the page for 2 s; a new one replaces it.
let toastTimer = 0;
export function toast(text) {
  const t = $("toast");
  t.textContent = text;
  t.classList.add("show");
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => t.classList.remove("show"), 2000);
}

// A question with two answers, in the page's own dialog -> a promise of whether the first was chosen. `code`: the
// text is a code. `closed()` runs as the dialog closes, before the answer is acted on.
export const ask = (...question) => choose(...question).then((answer) => answer === "yes");

// The same question -> a promise of "yes" (the first answer), "no" (the second) or "" (closed with neither).
export function choose(title, text, yes, no, { code = false } = {}, closed = () => {}) {
  const d = $("ask");
  $("ask-title").textContent = title;
  $("ask-text").textContent = text;
  $("ask-text").classList.toggle("code", code);
  $("ask-yes").textContent = yes;
  $("ask-no").textContent = no;
  d.returnValue = "";
  d.showModal();
  return new Promise((resolve) => {
    d.addEventListener("close", () => {
      closed();
      resolve(d.returnValue);
    }, { once: true });
  });
}

// The dialog's two buttons close it with their answer.
export function wireAsk() {
  $("ask-yes").addEventListener("click", () => $("ask").close("yes"));
  $("ask-no").addEventListener("click", () => $("ask").close("no"));
}

// Acts on a second tap within 4 s; the first shows what the second will do.
export function twoTap(button, armedLabel, action) {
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

// Puts `text` on the clipboard -> whether it got there.
export async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    // Older browsers and plain http: the selection route.
    const area = document.createElement("textarea");
    area.value = text;
    area.setAttribute("readonly", "");
    area.style.position = "fixed";
    area.style.opacity = "0";
    document.body.append(area);
    area.select();
    let ok = false;
    try {
      ok = document.execCommand("copy");
    } catch {}
    area.remove();
    return ok;
  }
}

// Saves `content` (a text or a Blob) as the file `name`, downloaded from this page itself.
export function download(name, content, type) {
  const url = URL.createObjectURL(new Blob([content], { type }));
  const a = Object.assign(document.createElement("a"), { href: url, download: name });
  document.body.append(a);
  a.click();
  a.remove();
  // Some browsers read the file only after the click has returned.
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}
