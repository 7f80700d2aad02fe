// The computers this phone is paired with, and the one its scans go to. Plain rules, no browser: the entry module
// stores what they return.
//
// pairings: { list: [{ id, key, pc }], chosen: id | null }, in the order they were added. `id` is the phone's own
// name for a pairing, random, so that a history row can say which pairing took it without holding its key.
import { validKey } from "../../../shared/pairing-key.js";

// Bounded so that what the page stores stays small; a clerk with more computers than this removes one first.
export const PAIRINGS_MAX = 20;

export const chosenPairing = (p) => p.list.find((x) => x.id === p.chosen) ?? null;

const name = (pc) => (typeof pc === "string" ? pc.trim().slice(0, 200) : "");

// What storage held -> pairings. `saved` is this list as stored; `legacy` the one pairing that earlier versions of
// the page kept (and this one still writes, as the chosen pairing, for a copy of an earlier version): a pairing
// there that the list lacks is added and chosen, so an upgrade loses none. Anything malformed is dropped.
export function loadPairings(saved, legacy, newId) {
  const list = [];
  for (const x of Array.isArray(saved?.list) ? saved.list : []) {
    if (list.length === PAIRINGS_MAX) break;
    if (!x || !validKey(x.key) || typeof x.id !== "string" || !x.id) continue;
    if (list.some((y) => y.key === x.key || y.id === x.id)) continue;
    list.push({ id: x.id, key: x.key, pc: name(x.pc) });
  }
  const chosen = list.some((x) => x.id === saved?.chosen) ? saved.chosen : (list[0]?.id ?? null);
  const p = { list, chosen };
  if (!legacy || !validKey(legacy.key)) return p;
  const known = list.find((x) => x.key === legacy.key);
  // The chosen pairing, as this version wrote it: nothing to do.
  if (known && known.id === chosen) return p;
  return addPairing(p, legacy, newId).pairings;
}

// A pairing link's { key, pc } -> { pairings, added, full }. A key already known is chosen and takes the link's
// name (a computer renamed since); a new one is added and chosen, unless the list is full.
export function addPairing(p, { key, pc }, newId) {
  const known = p.list.find((x) => x.key === key);
  if (known) {
    const list = p.list.map((x) => (x === known && name(pc) ? { ...x, pc: name(pc) } : x));
    return { pairings: { list, chosen: known.id }, added: false, full: false };
  }
  if (p.list.length >= PAIRINGS_MAX) return { pairings: p, added: false, full: true };
  const x = { id: newId(), key, pc: name(pc) };
  return { pairings: { list: [...p.list, x], chosen: x.id }, added: true, full: false };
}

// Scans go to pairing `id` from now on; an unknown id changes nothing.
export const selectPairing = (p, id) => (p.list.some((x) => x.id === id) ? { ...p, chosen: id } : p);

// Removes pairing `id`. Removing the chosen one chooses the one after it in the list, else the one before.
export function removePairing(p, id) {
  const i = p.list.findIndex((x) => x.id === id);
  if (i < 0) return p;
  const list = p.list.filter((x) => x.id !== id);
  const chosen = p.chosen !== id ? p.chosen : (list[Math.min(i, list.length - 1)]?.id ?? null);
  return { list, chosen };
}

// What the page tells the clerk after a pairing link: `r` is what addPairing returned, `chosen` the pairing chosen
// before. -> "full" (nothing added), "added" (a computer beside others, chosen now), "switched" (scans go to another
// computer now: the first one, or one this phone had) or "" (the one chosen already).
export function linkNotice(r, chosen) {
  if (r.full) return "full";
  if (r.added && r.pairings.list.length > 1) return "added";
  return r.pairings.chosen !== chosen ? "switched" : "";
}
