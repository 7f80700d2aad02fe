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

// How many key codes Korvane keeps bound to characters the keyboard map lacks; past it the least recently used
// binding is reused, so other programs still find spare codes.
constexpr std::size_t maxBindings = 32;
// The pause before a code rebinds key codes it has just typed with (only codes with more distinct unmapped
// characters than there are spare key codes). An application that fetches the new map before it has read the keys
// typed under the old one reads them as the new characters, and nothing tells us when it has read them: the pause
// gives a busy application time. 50 ms was not enough on a loaded machine.
constexpr auto rebindPause = std::chrono::milliseconds{250};

// Text characters map to keysyms directly for Latin-1 and through the Unicode keysym range beyond.
KeySym keysymFor(char32_t cp) {
    if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return cp;
    return 0x01000000 | cp;
}

// One key of a code: the keysym to produce, or Control+V.
struct Step {
    KeySym sym = NoSymbol;
    bool paste = false;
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

// True when the server has closed the connection. Checked before each task, so the usual case, a desktop that ended
// between two scans, never reaches Xlib's handling of a broken connection (which unlocks its display lock twice).
bool hungUp(Display* dpy) {
    pollfd p{ConnectionNumber(dpy), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLHUP | POLLERR)) return true;
    char c;
    return ::recv(p.fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// One open display and the characters Korvane has bound on it.
struct Session {
    std::string name;
    Display* dpy = nullptr;
    bool lost = false;            // the connection broke: Xlib would hang closing it, so it is left as it is
    std::map<KeySym, int> bound;  // keysym -> key code Korvane bound it to
    std::vector<int> recent;      // bound key codes, least recently used first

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
        return open();
    }

    void touch(int kc) {
        recent.erase(std::remove(recent.begin(), recent.end(), kc), recent.end());
        recent.push_back(kc);
    }

    // Types `steps`, pausing `delay` after each key event. `givenUp` is checked once the keyboard has been read,
    // before the first key event, so a code whose caller stopped waiting for a frozen server isn't typed late when
    // the server wakes.
    Error type(const std::vector<Step>& steps, std::chrono::microseconds delay, const std::atomic<bool>& givenUp);
};

Error Session::type(const std::vector<Step>& steps, std::chrono::microseconds delay,
                    const std::atomic<bool>& givenUp) {
    protocolError = 0;
    Keymap map;
    XDisplayKeycodes(dpy, &map.min, &map.max);
    KeySym* syms = XGetKeyboardMapping(dpy, static_cast<KeyCode>(map.min), map.max - map.min + 1, &map.per);
    if (!syms || connectionLost) {
        if (syms) XFree(syms);
        return Error("Couldn't type: the connection to the X display " + name + " was lost");
    }
    map.syms.assign(syms, syms + (map.max - map.min + 1) * map.per);
    XFree(syms);

    XkbStateRec state{};
    XkbGetState(dpy, XkbUseCoreKbd, &state);
    const int group = state.group;

    XModifierKeymap* mods = XGetModifierMapping(dpy);
    std::vector<int> modifierCodes;
    int shiftCode = 0;
    if (mods) {
        for (int i = 0; i < 8 * mods->max_keypermod; ++i) {
            int kc = mods->modifiermap[i];
            if (!kc) continue;
            modifierCodes.push_back(kc);
            if (i < mods->max_keypermod && !shiftCode) shiftCode = kc;
        }
        XFreeModifiermap(mods);
    }

    // A keysym on a key of the active group, at its first level or with Shift.
    auto find = [&](KeySym sym) -> std::optional<KeyFor> {
        for (int kc = map.min; kc <= map.max; ++kc) {
            if (map.at(kc, 2 * group) == sym) return KeyFor{kc, false};
            if (shiftCode && map.at(kc, 2 * group + 1) == sym) return KeyFor{kc, true};
        }
        return std::nullopt;
    };

    int controlCode = 0;
    if (std::any_of(steps.begin(), steps.end(), [](const Step& s) { return s.paste; })) {
        auto k = find(XK_Control_L);
        if (!k) k = find(XK_Control_R);
        if (!k || k->shift) return Error("Couldn't type: the keyboard map has no Control key for pasting");
        controlCode = k->code;
    }

    // A key code for a keysym the map lacks: a spare one while Korvane holds few, else the binding used longest
    // ago, else any spare one; never one that the batch being typed uses.
    auto freeCode = [&](const std::set<int>& inBatch) {
        auto spare = [&] {
            for (int kc = map.max; kc >= map.min; --kc)
                if (map.unused(kc) && !inBatch.count(kc)) return kc;
            return 0;
        };
        if (bound.size() < maxBindings)
            if (int kc = spare()) return kc;
        for (int kc : recent)
            if (!inBatch.count(kc)) return kc;
        return spare();
    };
    auto bind = [&](KeySym sym, int code) {
        for (auto it = bound.begin(); it != bound.end();) it = it->second == code ? bound.erase(it) : std::next(it);
        // The keysym on both levels keeps Shift and Caps Lock from changing what the key types.
        KeySym pair[2] = {sym, sym};
        XChangeKeyboardMapping(dpy, code, 2, pair, 1);
        for (int c = 0; c < map.per; ++c)
            map.syms[static_cast<std::size_t>((code - map.min) * map.per + c)] = c < 2 ? sym : NoSymbol;
        bound[sym] = code;
        touch(code);
    };

    auto press = [&](int kc, bool down) {
        XTestFakeKeyEvent(dpy, static_cast<unsigned>(kc), down, CurrentTime);
        if (delay.count() > 0) {
            XFlush(dpy);
            std::this_thread::sleep_for(delay);
        }
    };

    if (givenUp) return Error("Couldn't type: given up waiting for the X server");

    // Modifiers the user holds would turn the code into shortcuts, and Caps Lock would change its letters: let go
    // of them for the code and put them back afterwards, as the keyboard had them.
    char down[32] = {};
    XQueryKeymap(dpy, down);
    std::vector<int> held;
    for (int kc : modifierCodes)
        if ((down[kc / 8] >> (kc % 8)) & 1 && std::find(held.begin(), held.end(), kc) == held.end()) held.push_back(kc);
    for (int kc : held) press(kc, false);
    std::optional<KeyFor> capsLock;
    if (state.locked_mods & LockMask) capsLock = find(XK_Caps_Lock);
    if (capsLock) {
        press(capsLock->code, true);
        press(capsLock->code, false);
    }
    auto restore = [&] {
        if (capsLock) {
            press(capsLock->code, true);
            press(capsLock->code, false);
        }
        for (int kc : held) press(kc, true);
    };

    // Keys go out in batches whose keysyms all have a key code bound before the batch's first key; a new batch
    // starts only where a character needs a code the current batch uses, which few codes ever reach.
    bool shifted = false;
    for (std::size_t i = 0; i < steps.size();) {
        std::map<KeySym, KeyFor> keys;
        std::set<int> inBatch;
        std::size_t end = i;
        for (; end < steps.size(); ++end) {
            KeySym sym = steps[end].paste ? XK_v : steps[end].sym;
            if (keys.count(sym)) continue;
            std::optional<KeyFor> k;
            if (auto it = bound.find(sym); it != bound.end() && map.at(it->second, 0) == sym) {
                k = KeyFor{it->second, false};
                touch(it->second);
            } else if (auto found = find(sym)) {
                k = found;
            } else if (int code = freeCode(inBatch)) {
                bind(sym, code);
                k = KeyFor{code, false};
            } else {
                break;
            }
            keys[sym] = *k;
            inBatch.insert(k->code);
        }
        if (end == i) {
            restore();
            XSync(dpy, False);
            return Error("Couldn't type: the keyboard map has no free key code for the code's characters");
        }
        for (; i < end; ++i) {
            const Step& s = steps[i];
            KeyFor k = keys[s.paste ? XK_v : s.sym];
            if (s.paste) press(controlCode, true);
            if (k.shift != shifted) {
                press(shiftCode, k.shift);
                shifted = k.shift;
            }
            press(k.code, true);
            press(k.code, false);
            if (s.paste) press(controlCode, false);
        }
        if (i < steps.size()) {
            // Give the application time to read this batch before its key codes change.
            XSync(dpy, False);
            std::this_thread::sleep_for(rebindPause);
        }
    }
    if (shifted) press(shiftCode, false);
    restore();

    XSync(dpy, False);
    if (connectionLost) return Error("Couldn't type: the connection to the X display " + name + " was lost");
    // Every client gets a MappingNotify for each binding; nothing here reads events, so drop them.
    for (XEvent ev; XPending(dpy) > 0;) XNextEvent(dpy, &ev);
    if (protocolError) {
        char text[256] = {};
        XGetErrorText(dpy, protocolError, text, sizeof text);
        return Error("Couldn't type: the X server refused a request: " + std::string(text));
    }
    return {};
}

// Work for a connection: runs on its thread with the open session and the flag that says the caller gave up.
using Task = std::function<Error(Session&, const std::atomic<bool>& givenUp)>;

// A display connection served by a thread of its own: a call the server never answers holds that thread, not the
// caller, and the caller gives the connection up.
class Worker {
public:
    explicit Worker(std::string name) : shared_(std::make_shared<Shared>()) {
        shared_->session.name = std::move(name);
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

    // Runs `task` on the worker's thread; nullopt when it didn't finish within `limit`.
    std::optional<Error> run(Task task, std::chrono::milliseconds limit, bool& broken) {
        std::unique_lock lock(shared_->mu);
        shared_->task = std::move(task);
        shared_->result.reset();
        shared_->cv.notify_all();
        if (!shared_->cv.wait_for(lock, limit, [&] { return shared_->result.has_value(); })) {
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
