// What the page keeps in the phone's storage (localStorage), under which names and in which shapes, and what it
// makes of what it finds there. Reading never fails: anything missing or malformed gives the default.
import { FORMS, SEPARATORS } from "./gs1.js";
import { restoreHistory, savedHistory } from "./history.js";
import { loadPairings } from "./pairings.js";
import { openRecord } from "./record.js";
import { TEXT } from "./text.js";

// "korvane.pairing" is the one pairing of earlier versions; it still holds the chosen one for them.
export const STORE = { pairings: "korvane.pairings", pairing: "korvane.pairing", history: "korvane.history",
  sound: "korvane.sound", gs1: "korvane.gs1", repeatWindow: "korvane.repeatWindow" };

export function load(name) {
  try {
    return JSON.parse(globalThis.localStorage.getItem(name));
  } catch {
    return null;
  }
}

export function store(name, value) {
  try {
    globalThis.localStorage.setItem(name, JSON.stringify(value));
  } catch {
    // Private modes may refuse storage; the page still works for this visit.
  }
}

export const loadStoredPairings = (newId) => loadPairings(load(STORE.pairings), load(STORE.pairing), newId);

// The list, and the chosen pairing where earlier versions look for it.
export function storePairings(pairings, chosen) {
  store(STORE.pairings, pairings);
  store(STORE.pairing, chosen && { key: chosen.key, pc: chosen.pc });
}

// -> { scans, pending } (history.js); `chosen` is the id of the pairing scans go to now.
export const loadHistory = (chosen) => restoreHistory(load(STORE.history), chosen);

export const storeHistory = (scans) => store(STORE.history, savedHistory(scans));

// The record of every scan since Clear (record.js) in localStorage; `history` starts it on a phone that has none.
export function openStoredRecord(history) {
  const ls = () => globalThis.localStorage;
  return openRecord({
    get(name) {
      try {
        return ls().getItem(name);
      } catch {
        return null;
      }
    },
    set(name, text) {
      try {
        ls().setItem(name, text);
        return true;
      } catch {
        return false;
      }
    },
    remove(name) {
      try {
        ls().removeItem(name);
      } catch {}
    },
  }, history);
}

// Whether GS1 labels can be sent that way: { form, sep } of gs1.js.
export const validGS1 = (g) => FORMS.includes(g?.form) && SEPARATORS.includes(g?.sep);

// The settings -> { sound, gs1, repeatWindow }: sound is on unless turned off; a GS1 form or a repeat window that
// this version doesn't offer is the default.
export function loadSettings() {
  const gs1 = load(STORE.gs1), repeatWindow = load(STORE.repeatWindow);
  return {
    sound: load(STORE.sound) !== false,
    gs1: validGS1(gs1) ? { form: gs1.form, sep: gs1.sep } : { form: "hri", sep: SEPARATORS[0] },
    repeatWindow: TEXT.repeat.choices.some(([ms]) => ms === repeatWindow) ? repeatWindow : 0,
  };
}
