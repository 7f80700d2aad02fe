// What a pairing key looks like, for the scanner page and the relay alike: a link whose key the relay would refuse
// must be refused on the phone too, or it reconnects for ever. Korvane's keys are 16 random bytes in unpadded
// base64url (22 characters); longer keys are accepted up to a bound, so a future key format still pairs while a
// megabyte of header never reaches a hash.
const keyPattern = /^[A-Za-z0-9_-]{22,128}$/;

export function validKey(key) {
  return typeof key === "string" && keyPattern.test(key);
}

// "#pair=<key>&pc=<name>" -> { key, pc }, "bad" for a link whose key is unusable, or null when it is no pairing link.
export function parsePairingLink(hash) {
  if (typeof hash !== "string" || !hash.includes("pair=")) return null;
  const params = new URLSearchParams(hash.replace(/^#/, ""));
  const key = params.get("pair") ?? "";
  if (!validKey(key)) return "bad";
  return { key, pc: (params.get("pc") ?? "").trim().slice(0, 200) };
}

// A scanned code that is a pairing link to this very scanner (the QR code in Korvane's window) -> its pairing, else
// null. Such a code pairs the phone; it is never sent, so the key is never typed into the computer.
export function pairingInCode(code, scannerUrl) {
  let url;
  try {
    url = new URL(code);
  } catch {
    return null;
  }
  const here = new URL(scannerUrl);
  if (url.origin !== here.origin || url.pathname !== here.pathname) return null;
  const p = parsePairingLink(url.hash);
  return p && p !== "bad" ? p : null;
}
