// Binding characters the keyboard map lacks to spare key codes and typing a code's keys in batches: each batch's
// codes are bound before its first key, and a code keys still unread may need is taken only after a proof.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <thread>

#include "desktop/linux/x11_session.hpp"

namespace x11::detail {

// Before the first key: a code that needs codes earlier keys used waits until their windows have read them, and one
// that needs more codes than there are waits until its own window shows it answers, or is refused.
Error Session::makeRoom(Code& c) {
    std::set<KeySym> missing;
    for (const Step& s : c.steps) {
        KeySym sym = s.key();
        if (boundTo(sym, c.kb.map)) c.kept.insert(bound[sym]);
        else if (!c.kb.find(sym)) missing.insert(sym);
    }
    // Only keys on codes Korvane binds need their reader known; a code on the map alone costs no round trips.
    if (!c.kept.empty() || !missing.empty()) c.reader = keyReader(dpy);
    if (missing.empty()) return {};
    std::size_t spare = 0, takeable = 0, unreadTakeable = 0;
    for (int kc = c.kb.map.min; kc <= c.kb.map.max; ++kc) spare += c.kb.map.unused(kc);
    for (auto [sym, kc] : bound)
        if (!c.kept.count(kc)) ++(unread.count(kc) ? unreadTakeable : takeable);
    if (spare + takeable + unreadTakeable == 0)
        return plain::told(plain::errNoRoomForCharacters, "x11",
                           "the keyboard map has no free key code for the code's characters");
    c.provable = answersPings(c.reader);
    if (missing.size() <= spare + takeable) return {};
    // More than every code Korvane may take: keys of this code will have to be read before others are typed.
    if (missing.size() > spare + takeable + unreadTakeable && !c.provable) return errUsePaste;
    if (!prove(readers)) return errUsePaste;
    return {};
}

// A key code for a keysym the map lacks, or 0: a spare one while Korvane holds few, else the binding used longest
// ago that no unread key and no key of this code may need, else any spare one, else any binding no unread key needs.
int Session::freeCode(const Code& c, const std::set<int>& inBatch) const {
    const Keymap& map = c.kb.map;
    auto spare = [&] {
        for (int kc = map.max; kc >= map.min; --kc)
            if (map.unused(kc) && !inBatch.count(kc)) return kc;
        return 0;
    };
    auto takeable = [&](int kc) { return !inBatch.count(kc) && !unread.count(kc); };
    if (bound.size() < maxBindings)
        if (int kc = spare()) return kc;
    for (int kc : recent)
        if (takeable(kc) && !c.kept.count(kc)) return kc;
    if (int kc = spare()) return kc;
    for (int kc : recent)
        if (takeable(kc)) return kc;
    return 0;
}

void Session::bind(Keymap& map, KeySym sym, int code) {
    for (auto it = bound.begin(); it != bound.end();) it = it->second == code ? bound.erase(it) : std::next(it);
    // The keysym on both levels keeps Shift and Caps Lock from changing what the key types.
    KeySym pair[2] = {sym, sym};
    XChangeKeyboardMapping(dpy, code, 2, pair, 1);
    for (int col = 0; col < map.per; ++col)
        map.syms[static_cast<std::size_t>((code - map.min) * map.per + col)] = col < 2 ? sym : NoSymbol;
    bound[sym] = code;
    touch(code);
}

// Binds what the steps from `from` need, as far as codes no unread key needs last; returns where the batch ends.
std::size_t Session::planBatch(Code& c, std::size_t from, std::map<KeySym, KeyFor>& keys, bool& changed) {
    std::set<int> inBatch;
    std::size_t end = from;
    for (; end < c.steps.size(); ++end) {
        KeySym sym = c.steps[end].key();
        if (keys.count(sym)) continue;
        std::optional<KeyFor> k;
        if (boundTo(sym, c.kb.map)) {
            k = KeyFor{bound[sym], false};
            touch(k->code);
        } else if (auto found = c.kb.find(sym)) {
            k = found;
        } else if (int code = freeCode(c, inBatch)) {
            bind(c.kb.map, sym, code);
            changed = true;
            k = KeyFor{code, false};
        } else {
            break;
        }
        keys[sym] = *k;
        inBatch.insert(k->code);
    }
    return end;
}

void Session::press(const Code& c, int kc, bool down) {
    XTestFakeKeyEvent(dpy, static_cast<unsigned>(kc), down, CurrentTime);
    if (c.delay.count() > 0) {
        XFlush(dpy);
        std::this_thread::sleep_for(c.delay);
    }
}

// Keys go out in batches whose keysyms all have a key code bound before the batch's first key; a new batch starts
// where a character needs a code the keys so far may need, once the window has shown it read them.
Error Session::pressSteps(Code& c) {
    for (std::size_t i = 0; i < c.steps.size();) {
        std::map<KeySym, KeyFor> keys;
        bool changed = false;
        std::size_t end = planBatch(c, i, keys, changed);
        if (end == i)
            return plain::told(plain::errNoRoomForCharacters, "x11",
                               "the keyboard map has no free key code for the code's characters");
        // An application may look a key up as it reads it, before it takes in a new map read just before (Tk does):
        // keys on changed codes go out once the window has handled the change.
        std::vector<Window> windows = readers;
        windows.push_back(c.reader);
        if (changed && c.provable && !prove(windows)) return i == 0 ? errUsePaste : errPartlyTyped;
        for (; i < end; ++i) {
            const Step& s = c.steps[i];
            KeyFor k = keys[s.key()];
            if (s.paste) press(c, c.controlCode, true);
            if (k.shift != c.shifted) {
                press(c, c.kb.shiftCode, k.shift);
                c.shifted = k.shift;
            }
            press(c, k.code, true);
            press(c, k.code, false);
            if (s.paste) press(c, c.controlCode, false);
        }
        for (auto [sym, k] : keys)
            if (bound.count(sym) && bound[sym] == k.code) unread.insert(k.code);
        if (c.reader != None && std::find(readers.begin(), readers.end(), c.reader) == readers.end())
            readers.push_back(c.reader);
        if (i < c.steps.size() && !prove(readers)) return errPartlyTyped;
    }
    return {};
}

Error Session::finish() {
    XSync(dpy, False);
    if (connectionLost) return lostError();
    // Every client gets a MappingNotify for each binding; nothing here reads events, so drop them.
    for (XEvent ev; XPending(dpy) > 0;) XNextEvent(dpy, &ev);
    if (protocolError) {
        char text[256] = {};
        XGetErrorText(dpy, protocolError, text, sizeof text);
        return plain::told(plain::errKeysRefused, "x11", "the X server refused a request: " + std::string(text));
    }
    return {};
}

Error Session::type(const std::vector<Step>& steps, std::chrono::microseconds delay,
                    const std::atomic<bool>& givenUp) {
    protocolError = 0;
    std::optional<Keyboard> kb = readKeyboard(dpy);
    if (!kb) return lostError();
    Code c{steps, *kb, None, delay, 0, false, false, {}};
    if (std::any_of(steps.begin(), steps.end(), [](const Step& s) { return s.paste; })) {
        auto k = kb->find(XK_Control_L);
        if (!k) k = kb->find(XK_Control_R);
        if (!k || k->shift)
            return plain::told(plain::errNoControlKey, "x11", "the keyboard map has no Control key for pasting");
        c.controlCode = k->code;
    }
    if (Error e = makeRoom(c)) return e;
    if (givenUp) return plain::told(plain::errScreenNotAnswering, "x11", "given up waiting for the X server");

    // Modifiers the user holds would turn the code into shortcuts, and Caps Lock would change its letters: let go
    // of them for the code and put them back afterwards, as the keyboard had them.
    char down[32] = {};
    XQueryKeymap(dpy, down);
    std::vector<int> held;
    for (int kc : kb->modifierCodes)
        if ((down[kc / 8] >> (kc % 8)) & 1 && std::find(held.begin(), held.end(), kc) == held.end()) held.push_back(kc);
    for (int kc : held) press(c, kc, false);
    std::optional<KeyFor> capsLock;
    if (kb->capsLocked) capsLock = kb->find(XK_Caps_Lock);
    auto toggleCaps = [&] {
        if (!capsLock) return;
        press(c, capsLock->code, true);
        press(c, capsLock->code, false);
    };
    toggleCaps();

    Error e = pressSteps(c);
    if (c.shifted) press(c, kb->shiftCode, false);
    toggleCaps();
    for (int kc : held) press(c, kc, true);
    Error done = finish();
    return e ? e : done;
}

}  // namespace x11::detail
