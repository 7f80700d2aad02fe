// The computers this phone is paired with, and the one its scans go to. Plain rules, no browser: the entry module
// stores what they return.
//
// pairings: { list: [{ id, key, pc, replaced? }], chosen: id | null }, in the order they were added. `id` is the
// phone's own name for a pairing, random, so that a history row can say which pairing took it without holding its
// key. `replaced`: the relay said that computer made a new pairing code, so this key can never connect again.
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
    list.push({ id: x.id, key: x.key, pc: name(x.pc), ...(x.replaced === true && { replaced: true }) });
  }
  const chosen = list.some((x) => x.id === saved?.chosen) ? saved.chosen : (list[0]?.id ?? null);
  const p = { list, chosen };
  if (!legacy || !validKey(legacy.key)) return p;
  const known = list.find((x) => x.key === legacy.key);
  // The chosen pairing, as this version wrote it: nothing to do.
  if (known && known.id === chosen) return p;
  return addPairing(p, legacy, newId).pairings;
}

// A pairing link's { key, pc } -> { pairings, added, renewed, full }. A key already known is chosen and takes the
// link's name (a computer renamed since). A new key renews the pairing of that name whose key the relay said was
// replaced: same id, so its history and what waits to go out follow it. Two shop computers may share a name, so a
// name alone never replaces anything. Otherwise the key is added and chosen, unless the list is full.
export function addPairing(p, { key, pc }, newId) {
  const known = p.list.find((x) => x.key === key);
  if (known) {
    const list = p.list.map((x) => (x === known && name(pc) ? { ...x, pc: name(pc) } : x));
    return { pairings: { list, chosen: known.id }, added: false, renewed: false, full: false };
  }
  const old = name(pc) && p.list.find((x) => x.replaced && x.pc === name(pc));
  if (old) return { pairings: renewed(p, old.id, key), added: false, renewed: true, full: false };
  if (p.list.length >= PAIRINGS_MAX) return { pairings: p, added: false, renewed: false, full: true };
  const x = { id: newId(), key, pc: name(pc) };
  return { pairings: { list: [...p.list, x], chosen: x.id }, added: true, renewed: false, full: false };
}

// Pairing `id` connects with `key` from now on, and is chosen.
const renewed = (p, id, key) =>
  ({ list: p.list.map((x) => (x.id === id ? { id, key, pc: x.pc } : x)), chosen: id });

// What the relay said of pairing `id`'s key: replaced by a new pairing code, or in use (a replacement undone).
export function markReplaced(p, id, replaced) {
  const x = p.list.find((y) => y.id === id);
  if (!x || !!x.replaced === replaced) return p;
  const { replaced: _, ...rest } = x;
  return { ...p, list: p.list.map((y) => (y === x ? (replaced ? { ...rest, replaced: true } : rest) : y)) };
}

// The pairing of the same name as `added` that a new link may have replaced, when the phone didn't hear it (the page
// was closed): the relay is asked about its key before the two become one. -> that pairing or null.
export const twinOf = (p, added) =>
  (added.pc ? p.list.find((x) => x.id !== added.id && x.pc === added.pc && !x.replaced) ?? null : null);

// Pairing `twin` turned out replaced by pairing `added`: `added` takes its place in the list and `twin` goes (its
// rows move to `added`, see history.js).
export const mergeTwin = (p, twin, added) =>
  ({ list: p.list.filter((x) => x.id !== added.id).map((x) => (x.id === twin.id ? added : x)), chosen: p.chosen });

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
// before. -> "full" (nothing added), "renewed" (a computer paired again after a new pairing code), "added" (a
// computer beside others, chosen now), "switched" (scans go to another computer now: the first one, or one this
// phone had) or "" (the one chosen already).
export function linkNotice(r, chosen) {
  if (r.full) return "full";
  if (r.renewed) return "renewed";
  if (r.added && r.pairings.list.length > 1) return "added";
  return r.pairings.chosen !== chosen ? "switched" : "";
}
