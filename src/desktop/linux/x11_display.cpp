// The display connection: Xlib's error handling, opening and reopening a display, and reading its keyboard.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <mutex>

#include "desktop/linux/x11_session.hpp"

namespace x11::detail {

// Per thread, since Xlib calls the handlers on the thread using the display, so one connection's
// errors don't show up in another's. A later protocol error overwrites an earlier one. Nothing
// sets connectionLost back: the worker that saw it is replaced, thread included.
thread_local int protocolError = 0;
thread_local bool connectionLost = false;

namespace {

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

}  // namespace

// Xlib's handlers are process-wide, so they are set once, and XInitThreads comes before any
// display is opened.
void initXlib() {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        XSetErrorHandler(onError);
        XSetIOErrorHandler(onIOError);
    });
}

std::optional<Keyboard> readKeyboard(Display* dpy) {
    Keyboard kb;
    Keymap& map = kb.map;
    XDisplayKeycodes(dpy, &map.min, &map.max);
    KeySym* syms = XGetKeyboardMapping(dpy, static_cast<KeyCode>(map.min), map.max - map.min + 1, &map.per);
    if (!syms || connectionLost) {
        if (syms) XFree(syms);
        return std::nullopt;
    }
    // One flat table, `per` keysyms to a code: with min 8 and per 7, code 10's second column is at
    // (10 - 8) * 7 + 1 = 15.
    map.syms.assign(syms, syms + (map.max - map.min + 1) * map.per);
    XFree(syms);

    XkbStateRec state{};
    XkbGetState(dpy, XkbUseCoreKbd, &state);
    kb.group = state.group;
    kb.capsLocked = state.locked_mods & LockMask;

    if (XModifierKeymap* mods = XGetModifierMapping(dpy)) {
        // Eight rows of max_keypermod codes, Shift's first: with 4 to a row, the first nonzero
        // entry among 0 to 3 becomes shiftCode. Zeros are empty slots.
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

bool hungUp(Display* dpy) {
    pollfd p{ConnectionNumber(dpy), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLHUP | POLLERR)) return true;
    char c;
    // A readable socket holds either unread data or the end of the stream, and only the latter
    // gives 0. Peeking leaves the byte for Xlib to read.
    return ::recv(p.fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

Session::~Session() {
    if (!dpy) return;
    // `lost` is the worker's copy of connectionLost, as this may run on another thread, whose own
    // flag says nothing about this display.
    if (lost || hungUp(dpy)) ::close(ConnectionNumber(dpy));
    else XCloseDisplay(dpy);
}

Error Session::open() {
    initXlib();
    dpy = XOpenDisplay(name.c_str());
    if (!dpy) return plain::told(plain::errScreenNotAnswering, "x11", "can't open the X display " + name);
    XSetIOErrorExitHandler(dpy, onIOExit, nullptr);
    int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (!XkbQueryExtension(dpy, &opcode, &event, &error, &major, &minor))
        return plain::told(plain::errDesktopWontType, "x11",
                           "the X server of display " + name + " doesn't offer the XKEYBOARD extension");
    if (!XTestQueryExtension(dpy, &event, &error, &major, &minor))
        return plain::told(plain::errDesktopWontType, "x11",
                           "the X server of display " + name + " doesn't offer the XTEST extension");
    return {};
}

Error Session::reopen() {
    ::close(ConnectionNumber(dpy));  // Xlib would hang closing a broken connection
    dpy = nullptr;
    // Key codes bound on the old server mean nothing in the new one's map.
    bound.clear();
    recent.clear();
    unread.clear();
    readers.clear();
    answers.clear();  // window ids of another server
    return open();
}

}  // namespace x11::detail
