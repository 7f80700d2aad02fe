#include "desktop/linux/x11_keyboard.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "core/text.hpp"

namespace x11 {

TypingOptions typingOptions;

namespace {

// Xlib reports errors through process-wide handlers; each connection is used by one thread at a time, so the
// thread that made the call is the one whose flags the handlers set.
thread_local int protocolError = 0;
thread_local bool connectionLost = false;

int onError(Display*, XErrorEvent* e) {
    protocolError = e->error_code;
    return 0;
}
int onIOError(Display*) {
    connectionLost = true;
    return 0;
}
// Xlib's default ends the process when a connection breaks; a lost desktop must cost a scan, not Korvane.
void onIOExit(Display*, void*) { connectionLost = true; }

void initXlib() {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        XSetErrorHandler(onError);
        XSetIOErrorHandler(onIOError);
    });
}

// How many key codes Korvane keeps bound to characters the keyboard map lacks while spare ones are left; past it the
// least recently used binding is reused, so other programs still find spare codes.
constexpr std::size_t maxBindings = 32;

// Text characters map to keysyms directly for Latin-1 and through the Unicode keysym range beyond.
KeySym keysymFor(char32_t cp) {
    if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return cp;
    return 0x01000000 | cp;
}

// One key of a code: the keysym to produce, or Control+V.
struct Step {
    KeySym sym = NoSymbol;
    bool paste = false;

    KeySym key() const { return paste ? XK_v : sym; }
};

std::vector<Step> stepsFor(const std::string& text, bool paste, const std::string& after) {
    std::vector<Step> steps;
    segments(text, [&](std::string_view run, std::string_view key) {
        if (!key.empty()) {
            steps.push_back({static_cast<KeySym>(key == "enter" ? XK_Return : XK_Tab)});
            return;
        }
        // Cleaned codes are valid UTF-8.
        forEachChar(run, [&](char32_t cp, std::string_view) { steps.push_back({keysymFor(cp)}); });
    });
    if (paste) steps.push_back({NoSymbol, true});
    if (after == "enter") steps.push_back({XK_Return});
    else if (after == "tab") steps.push_back({XK_Tab});
    return steps;
}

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
std::optional<Keyboard> readKeyboard(Display* dpy) {
    Keyboard kb;
    Keymap& map = kb.map;
    XDisplayKeycodes(dpy, &map.min, &map.max);
    KeySym* syms = XGetKeyboardMapping(dpy, static_cast<KeyCode>(map.min), map.max - map.min + 1, &map.per);
    if (!syms || connectionLost) {
        if (syms) XFree(syms);
        return std::nullopt;
    }
    map.syms.assign(syms, syms + (map.max - map.min + 1) * map.per);
    XFree(syms);

    XkbStateRec state{};
    XkbGetState(dpy, XkbUseCoreKbd, &state);
    kb.group = state.group;
    kb.capsLocked = state.locked_mods & LockMask;

    if (XModifierKeymap* mods = XGetModifierMapping(dpy)) {
        for (int i = 0; i < 8 * mods->max_keypermod; ++i) {
            int kc = mods->modifiermap[i];
            if (!kc) continue;
            kb.modifierCodes.push_back(kc);
            if (i < mods->max_keypermod && !kb.shiftCode) kb.shiftCode = kc;
        }
        XFreeModifiermap(mods);
    }
    return kb;
}

// True when the server has closed the connection. Checked before each task, so the usual case, a desktop that ended
// between two scans, never reaches Xlib's handling of a broken connection (which unlocks its display lock twice).
bool hungUp(Display* dpy) {
    pollfd p{ConnectionNumber(dpy), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLHUP | POLLERR)) return true;
    char c;
    return ::recv(p.fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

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

bool hasProperty(Display* dpy, Window w, Atom name) {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, left = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(dpy, w, name, 0, 0, False, AnyPropertyType, &type, &format, &n, &left, &data);
    if (data) XFree(data);
    return type != None;
}

// The window whose client reads the keys typed now: the client window (a window manager marks it with WM_STATE)
// that holds the focus or, when the focus follows the pointer, the one under it; None when keys go nowhere.
Window keyReader(Display* dpy) {
    const Window root = DefaultRootWindow(dpy);
    const Atom wmState = XInternAtom(dpy, "WM_STATE", False);
    Window reader = None;
    onWindows(dpy, [&] {
        Window focus = None;
        int revert = 0;
        XGetInputFocus(dpy, &focus, &revert);
        if (focus == None) return;
        if (focus == PointerRoot) {
            Window r, child = None;
            int x, y, wx, wy;
            unsigned mask;
            XQueryPointer(dpy, root, &r, &child, &x, &y, &wx, &wy, &mask);
            if (!child) return;
            focus = child;
        }
        // Up to the client window, or the top-level window when nothing is marked (no window manager).
        for (Window w = focus, top = focus;;) {
            if (hasProperty(dpy, w, wmState)) {
                reader = w;
                return;
            }
            Window r = None, parent = None, *children = nullptr;
            unsigned n = 0;
            if (!XQueryTree(dpy, w, &r, &parent, &children, &n)) return;
            if (children) XFree(children);
            if (parent == root || parent == None) {
                reader = top = w;
                break;
            }
            w = parent;
        }
        // The focus on a window manager's frame: the client window is inside it.
        std::vector<Window> next{reader};
        for (int depth = 0; depth < 4 && !next.empty(); ++depth) {
            std::vector<Window> below;
            for (Window w : next) {
                Window r = None, parent = None, *children = nullptr;
                unsigned n = 0;
                if (!XQueryTree(dpy, w, &r, &parent, &children, &n)) continue;
                below.insert(below.end(), children, children + n);
                if (children) XFree(children);
            }
            for (Window w : below)
                if (hasProperty(dpy, w, wmState)) {
                    reader = w;
                    return;
                }
            next = std::move(below);
        }
    });
    return reader;
}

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

    ~Session() {
        if (!dpy) return;
        if (lost || hungUp(dpy)) ::close(ConnectionNumber(dpy));
        else XCloseDisplay(dpy);
    }

    Error open() {
        initXlib();
        dpy = XOpenDisplay(name.c_str());
        if (!dpy) return Error("Couldn't type: can't open the X display " + name);
        XSetIOErrorExitHandler(dpy, onIOExit, nullptr);
        int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
        if (!XkbQueryExtension(dpy, &opcode, &event, &error, &major, &minor))
            return Error("Couldn't type: the X server of display " + name + " doesn't offer the XKEYBOARD extension");
        if (!XTestQueryExtension(dpy, &event, &error, &major, &minor))
            return Error("Couldn't type: the X server of display " + name + " doesn't offer the XTEST extension");
        return {};
    }

    Error reopen() {
        ::close(ConnectionNumber(dpy));  // Xlib would hang closing a broken connection
        dpy = nullptr;
        bound.clear();
        recent.clear();
        unread.clear();
        readers.clear();
        answers.clear();  // window ids of another server
        return open();
    }

    Error lostError() const { return Error("Couldn't type: the connection to the X display " + name + " was lost"); }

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

// Sends each window a _NET_WM_PING and waits for the answers, which a client sends from its event loop once it has
// handled the events before the ping: every key typed to it so far. A window that is gone reads no more keys.
bool Session::prove(std::vector<Window> windows) {
    std::sort(windows.begin(), windows.end());
    windows.erase(std::unique(windows.begin(), windows.end()), windows.end());
    windows.erase(std::remove(windows.begin(), windows.end(), None), windows.end());
    const Window root = DefaultRootWindow(dpy);
    const Atom protocols = XInternAtom(dpy, "WM_PROTOCOLS", False), ping = XInternAtom(dpy, "_NET_WM_PING", False);
    const auto start = std::chrono::steady_clock::now();
    const auto limit = typingOptions.proofLimit;
    if (proofWaited) proofWaited(limit);
    // Answers go to the root window, for whoever selects its substructure events.
    XSelectInput(dpy, root, SubstructureNotifyMask);
    std::map<long, Window> waiting;
    for (Window w : windows) {
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = w;
        ev.xclient.message_type = protocols;
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = static_cast<long>(ping);
        ev.xclient.data.l[1] = ++pings;
        ev.xclient.data.l[2] = static_cast<long>(w);
        if (onWindows(dpy, [&] { XSendEvent(dpy, w, False, NoEventMask, &ev); })) waiting[pings] = w;
    }
    const auto end = start + limit;
    while (!waiting.empty() && !connectionLost) {
        // Other events read meanwhile (map changes, windows moving) mean nothing to Korvane.
        for (XEvent ev; !waiting.empty() && XPending(dpy) > 0;) {
            XNextEvent(dpy, &ev);
            if (ev.type == ClientMessage && ev.xclient.message_type == protocols &&
                ev.xclient.data.l[0] == static_cast<long>(ping))
                if (auto it = waiting.find(ev.xclient.data.l[1]);
                    it != waiting.end() && ev.xclient.data.l[2] == static_cast<long>(it->second))
                    waiting.erase(it);
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (waiting.empty() || left.count() <= 0) break;
        pollfd p{ConnectionNumber(dpy), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
    }
    XSelectInput(dpy, root, NoEventMask);
    if (proofWaited)
        proofWaited(std::chrono::ceil<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start) - limit);
    if (!waiting.empty() || connectionLost) return false;
    for (Window w : windows) readers.erase(std::remove(readers.begin(), readers.end(), w), readers.end());
    if (readers.empty()) unread.clear();
    return true;
}

// Whether `w` can prove it has read its keys: it lists _NET_WM_PING among its protocols, or answers one anyway (Tk
// does; a window that lists none is asked once).
bool Session::answersPings(Window w) {
    if (w == None) return false;
    Atom* protocols = nullptr;
    int n = 0;
    bool listed = false;
    const Atom ping = XInternAtom(dpy, "_NET_WM_PING", False);
    onWindows(dpy, [&] {
        if (XGetWMProtocols(dpy, w, &protocols, &n)) listed = std::find(protocols, protocols + n, ping) != protocols + n;
    });
    if (protocols) XFree(protocols);
    if (listed) return true;
    if (auto it = answers.find(w); it != answers.end()) return it->second;
    if (answers.size() >= 64) answers.clear();
    return answers[w] = prove({w});
}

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
        return Error("Couldn't type: the keyboard map has no free key code for the code's characters");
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
        if (end == i) return Error("Couldn't type: the keyboard map has no free key code for the code's characters");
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
        return Error("Couldn't type: the X server refused a request: " + std::string(text));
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
        if (!k || k->shift) return Error("Couldn't type: the keyboard map has no Control key for pasting");
        c.controlCode = k->code;
    }
    if (Error e = makeRoom(c)) return e;
    if (givenUp) return Error("Couldn't type: given up waiting for the X server");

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

// Work for a connection: runs on its thread with the open session and the flag that says the caller gave up.
using Task = std::function<Error(Session&, const std::atomic<bool>& givenUp)>;

// A display connection served by a thread of its own: a call the server never answers holds that thread, not the
// caller, and the caller gives the connection up.
class Worker {
public:
    explicit Worker(std::string name) : shared_(std::make_shared<Shared>()) {
        shared_->session.name = std::move(name);
        // The session lives inside `Shared`, so the pointer lasts as long as the session calls it.
        shared_->session.proofWaited = [s = shared_.get()](std::chrono::milliseconds took) {
            std::lock_guard lock(s->mu);
            s->proofTime += took;
            s->cv.notify_all();
        };
        std::thread([s = shared_] { run(s); }).detach();
    }
    ~Worker() {
        {
            std::lock_guard lock(shared_->mu);
            shared_->stop = true;
        }
        shared_->cv.notify_all();
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    const std::string& name() const { return shared_->session.name; }

    // Runs `task` on the worker's thread; nullopt when it didn't finish within `limit` plus the time it spent
    // waiting for windows to prove they had read its keys (bounded on the worker's thread).
    std::optional<Error> run(Task task, std::chrono::milliseconds limit, bool& broken) {
        std::unique_lock lock(shared_->mu);
        shared_->task = std::move(task);
        shared_->result.reset();
        shared_->proofTime = {};
        shared_->cv.notify_all();
        const auto start = std::chrono::steady_clock::now();
        auto deadline = [&] { return start + limit + shared_->proofTime; };
        while (!shared_->result && std::chrono::steady_clock::now() < deadline())
            shared_->cv.wait_until(lock, deadline());
        if (!shared_->result) {
            // Counted and stopped under the lock, so the thread uncounts itself exactly once if it ever returns.
            shared_->stop = true;
            shared_->givenUp = true;
            ++stuck;
            return std::nullopt;
        }
        broken = shared_->broken;
        return std::move(shared_->result);
    }

    // Connections given up while a call still waits on their server.
    static std::atomic<int> stuck;

private:
    struct Shared {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<Task> task;
        std::optional<Error> result;
        bool stop = false, broken = false;
        std::chrono::milliseconds proofTime{0};
        std::atomic<bool> givenUp{false};
        Session session;
    };
    std::shared_ptr<Shared> shared_;

    static void run(const std::shared_ptr<Shared>& s) {
        bool opened = false;
        std::unique_lock lock(s->mu);
        for (;;) {
            s->cv.wait(lock, [&] { return s->stop || s->task.has_value(); });
            if (s->stop) return;
            Task task = std::move(*s->task);
            s->task.reset();
            lock.unlock();
            Error e;
            if (!opened) {
                e = s->session.open();
                opened = !e;
            }
            if (opened && hungUp(s->session.dpy)) {
                // The server went away between two tasks (a new login brings a new server under the same name):
                // nothing was sent yet, so open the display afresh.
                e = s->session.reopen();
                opened = !e;
            }
            if (opened) e = task(s->session, s->givenUp);
            lock.lock();
            s->session.lost = connectionLost;
            s->broken = !opened || connectionLost;
            s->result = std::move(e);
            s->cv.notify_all();
            if (s->stop) {
                // Given up while waiting: the caller counted this thread as stuck.
                --stuck;
                return;
            }
        }
    }
};

std::atomic<int> Worker::stuck{0};

// More connections given up than this and the server is taken as gone for good: scans fail at once instead of
// leaving one more thread waiting on it.
constexpr int maxStuck = 3;

// The connection scans type on. Never destroyed: at exit its thread may still be inside Xlib.
struct Current {
    std::mutex mu;
    std::unique_ptr<Worker> worker;
};
Current& current() {
    static auto* c = new Current;
    return *c;
}

// Runs `task` on the connection to `display`, opening one when there is none or the last one broke.
Error onDisplay(const std::string& display, Task task, std::chrono::milliseconds limit = typingOptions.limit) {
    Current& c = current();
    std::lock_guard lock(c.mu);
    auto& worker = c.worker;
    if (worker && worker->name() != display) worker.reset();
    if (!worker) {
        if (Worker::stuck >= maxStuck)
            return Error("Couldn't type: the X server of display " + display + " isn't answering");
        worker = std::make_unique<Worker>(display);
    }
    bool broken = false;
    std::optional<Error> result = worker->run(std::move(task), limit, broken);
    if (!result) {
        worker.reset();
        return Error("Couldn't type: the X server of display " + display + " didn't answer within " +
                     std::to_string(limit.count()) + " ms");
    }
    if (broken) worker.reset();
    return *result;
}

}  // namespace

Error typeKeys(const std::string& display, const std::string& text, bool paste, const std::string& after) {
    std::vector<Step> steps = stepsFor(text, paste, after);
    if (steps.empty()) return {};
    const auto limit = typingOptions.limit + typingOptions.perKey * static_cast<long>(steps.size());
    return onDisplay(
        display,
        [steps = std::move(steps), delay = typingOptions.keyDelay](Session& s, const std::atomic<bool>& givenUp) {
            return s.type(steps, delay, givenUp);
        },
        limit);
}

}  // namespace x11
