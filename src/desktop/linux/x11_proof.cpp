// Proof of reading: which window reads the keys typed now, and _NET_WM_PING round trips that show a window has
// handled every key typed to it so far, before a key code those keys used is bound anew.
#include <poll.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>

#include "desktop/linux/x11_session.hpp"

namespace x11::detail {

namespace {

bool hasProperty(Display* dpy, Window w, Atom name) {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, left = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(dpy, w, name, 0, 0, False, AnyPropertyType, &type, &format, &n, &left, &data);
    if (data) XFree(data);
    return type != None;
}

}  // namespace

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

}  // namespace x11::detail
