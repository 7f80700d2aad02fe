// The parts of X11 typing that share one display connection: Xlib's error flags, the keyboard as a code finds it,
// and the session that binds spare key codes and proves with _NET_WM_PING that windows have read their keys.
// Internal to x11_keyboard and its neighbours (x11_display, x11_proof, x11_binding).
#pragma once

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "desktop/linux/plain_errors.hpp"
#include "desktop/linux/x11_keyboard.hpp"

namespace x11::detail {

// Xlib reports errors through process-wide handlers; each connection is used by one thread at a time, so the
// thread that made the call is the one whose flags the handlers set.
extern thread_local int protocolError;
extern thread_local bool connectionLost;

void initXlib();

// How many key codes Korvane keeps bound to characters the keyboard map lacks while spare ones are left; past it the
// least recently used binding is reused, so other programs still find spare codes.
constexpr std::size_t maxBindings = 32;

// One key of a code: the keysym to produce, or Control+V.
struct Step {
    KeySym sym = NoSymbol;
    bool paste = false;

    KeySym key() const { return paste ? XK_v : sym; }
};

// The core keyboard map as the server has it now.
struct Keymap {
    int min = 0, max = 0, per = 0;
    std::vector<KeySym> syms;

    KeySym at(int kc, int col) const {
        return col < per ? syms[static_cast<std::size_t>((kc - min) * per + col)] : NoSymbol;
    }
    bool unused(int kc) const {
        for (int c = 0; c < per; ++c)
            if (at(kc, c) != NoSymbol) return false;
        return true;
    }
};

// What one keysym is typed with.
struct KeyFor {
    int code = 0;
    bool shift = false;
};

// The keyboard as a code finds it.
struct Keyboard {
    Keymap map;
    int group = 0;
    bool capsLocked = false;
    std::vector<int> modifierCodes;
    int shiftCode = 0;

    // A keysym on a key of the active group, at its first level or with Shift.
    std::optional<KeyFor> find(KeySym sym) const {
        for (int kc = map.min; kc <= map.max; ++kc) {
            if (map.at(kc, 2 * group) == sym) return KeyFor{kc, false};
            if (shiftCode && map.at(kc, 2 * group + 1) == sym) return KeyFor{kc, true};
        }
        return std::nullopt;
    }
};

// Nullopt when the connection was lost.
std::optional<Keyboard> readKeyboard(Display* dpy);

// True when the server has closed the connection. Checked before each task, so the usual case, a desktop that ended
// between two scans, never reaches Xlib's handling of a broken connection (which unlocks its display lock twice).
bool hungUp(Display* dpy);

// Runs `calls` on windows that may be gone by now; false when the server said one was.
template <class F>
bool onWindows(Display* dpy, F calls) {
    const int before = protocolError;
    protocolError = 0;
    calls();
    XSync(dpy, False);
    const bool ok = protocolError == 0;
    protocolError = before;
    return ok;
}

// The window whose client reads the keys typed now: the client window (a window manager marks it with WM_STATE)
// that holds the focus or, when the focus follows the pointer, the one under it; None when keys go nowhere.
Window keyReader(Display* dpy);

// One open display and the characters Korvane has bound on it.
struct Session {
    std::string name;
    Display* dpy = nullptr;
    bool lost = false;            // the connection broke: Xlib would hang closing it, so it is left as it is
    std::map<KeySym, int> bound;  // keysym -> key code Korvane bound it to
    std::vector<int> recent;      // bound key codes, least recently used first
    // Bound key codes that keys typed since the last proof used, and the windows those keys went to: such a code is
    // bound anew only once each of these windows has answered a ping.
    std::set<int> unread;
    std::vector<Window> readers;
    long pings = 0;
    std::map<Window, bool> answers;  // whether a window that lists no pings answers them
    // Told of the time allowed for a proof before it and of what was left unused after it, so that the caller's
    // wait for the server doesn't count it.
    std::function<void(std::chrono::milliseconds)> proofWaited;

    ~Session();
    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    Error open();
    Error reopen();

    Error lostError() const {
        return plain::told(plain::errScreenStopped, "x11", "the connection to the X display " + name + " was lost");
    }

    // Types `steps`, pausing `delay` after each key event. `givenUp` is checked once the keyboard has been read,
    // before the first key event, so a code whose caller stopped waiting for a frozen server isn't typed late when
    // the server wakes.
    Error type(const std::vector<Step>& steps, std::chrono::microseconds delay, const std::atomic<bool>& givenUp);

private:
    // What one code's typing needs besides the session.
    struct Code {
        const std::vector<Step>& steps;
        Keyboard& kb;
        Window reader;  // known only when the code uses codes Korvane binds
        std::chrono::microseconds delay;
        int controlCode = 0;
        bool provable = false;  // the reader answers pings
        bool shifted = false;
        std::set<int> kept;  // codes bound to keysyms of this code when it started
    };

    void touch(int kc) {
        recent.erase(std::remove(recent.begin(), recent.end(), kc), recent.end());
        recent.push_back(kc);
    }
    bool boundTo(KeySym sym, const Keymap& map) const {
        auto it = bound.find(sym);
        return it != bound.end() && map.at(it->second, 0) == sym;
    }

    Error makeRoom(Code& c);
    bool prove(std::vector<Window> windows);
    bool answersPings(Window w);
    int freeCode(const Code& c, const std::set<int>& inBatch) const;
    void bind(Keymap& map, KeySym sym, int code);
    std::size_t planBatch(Code& c, std::size_t from, std::map<KeySym, KeyFor>& keys, bool& changed);
    void press(const Code& c, int kc, bool down);
    Error pressSteps(Code& c);
    Error finish();
};

}  // namespace x11::detail
