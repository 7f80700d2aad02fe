// What the X11 suites share: a private X server kept alive for the whole suite, and a focused top-level window whose
// thread handles its events as they come, as a real application does (so a keyboard map that changed under unread
// keys shows as wrong characters, and a key that arrives before a clipboard answer lands first). Like GTK's and
// Chromium's windows it answers _NET_WM_PING from its event loop, unless told not to.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "support/xvfb.hpp"

// Xvfb for a suite. An X server resets when its last client leaves and refuses connections meanwhile (the next test's
// window failed to open under load): one client stays for the whole suite, as a desktop session's do.
class X11Server {
public:
    X11Server() {
        XInitThreads();  // before any other Xlib call of the process, as Korvane's own typing does
        if (!server_.display().empty()) keepAlive_ = XOpenDisplay(server_.display().c_str());
    }
    ~X11Server() {
        if (keepAlive_) XCloseDisplay(keepAlive_);
    }
    X11Server(const X11Server&) = delete;
    X11Server& operator=(const X11Server&) = delete;

    // ":n", or empty when the server didn't start.
    const std::string& display() const { return server_.display(); }
    pid_t pid() const { return server_.pid(); }

private:
    Xvfb server_;
    Display* keepAlive_ = nullptr;
};

// A suite on one X11Server, started before its first test and stopped after its last; where Xvfb isn't installed,
// its tests are skipped. A suite's own SetUp calls this one first and returns when it skipped or failed.
class X11Suite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (Xvfb::installed()) server = new X11Server;
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    void SetUp() override {
        if (!server) GTEST_SKIP() << "needs Xvfb: install the xvfb package (scripts/setup)";
        ASSERT_FALSE(server->display().empty()) << "Xvfb didn't start";
    }

    static inline X11Server* server = nullptr;
};

class FocusedWindow {
public:
    // `handle` turns one event into the text it adds (empty for none); it runs on the window's own thread, and sees
    // the pings it answers too.
    using Handler = std::function<std::string(Display*, ::Window, XEvent&)>;

    FocusedWindow(const std::string& display, Handler handle, bool answersPings = true) : handle_(std::move(handle)) {
        dpy_ = XOpenDisplay(display.c_str());
        if (!dpy_) return;
        win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 200, 100, 0, 0, 0);
        protocols_ = XInternAtom(dpy_, "WM_PROTOCOLS", False);
        ping_ = XInternAtom(dpy_, "_NET_WM_PING", False);
        if (answersPings) XSetWMProtocols(dpy_, win_, &ping_, 1);
        answersPings_ = answersPings;
        XSelectInput(dpy_, win_, KeyPressMask | StructureNotifyMask);
        XMapWindow(dpy_, win_);
        for (XEvent ev;;) {
            XNextEvent(dpy_, &ev);
            if (ev.type == MapNotify) break;
        }
        XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
        // Applications hold the keyboard map from their start and follow its changes; load it now as they do.
        XKeysymToKeycode(dpy_, XK_a);
        XSync(dpy_, False);
        reader_ = std::thread([this] { read(); });
    }
    ~FocusedWindow() {
        if (!dpy_) return;
        // A client message to ourselves ends the reader.
        if (Display* other = XOpenDisplay(DisplayString(dpy_))) {
            XEvent ev{};
            ev.xclient.type = ClientMessage;
            ev.xclient.window = win_;
            ev.xclient.format = 32;
            XSendEvent(other, win_, False, 0, &ev);
            XCloseDisplay(other);
        }
        if (reader_.joinable()) reader_.join();
        XCloseDisplay(dpy_);
    }
    FocusedWindow(const FocusedWindow&) = delete;
    FocusedWindow& operator=(const FocusedWindow&) = delete;

    bool ok() const { return dpy_ != nullptr; }

    std::string text() {
        std::lock_guard lock(mu_);
        return text_;
    }
    void clear() {
        std::lock_guard lock(mu_);
        text_.clear();
    }
    // Waits until the text is `want` (up to 20 s: a loaded machine, a sanitizer build) and returns what arrived.
    std::string waitFor(const std::string& want) {
        for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
             std::chrono::steady_clock::now() < end;) {
            if (text() == want) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return text();
    }

private:
    void read() {
        for (XEvent ev;;) {
            XNextEvent(dpy_, &ev);
            const bool ping = ev.type == ClientMessage && ev.xclient.message_type == protocols_ &&
                              static_cast<Atom>(ev.xclient.data.l[0]) == ping_;
            if (ev.type == ClientMessage && !ping) return;
            if (ping && !answersPings_) continue;
            if (ev.type == MappingNotify) XRefreshKeyboardMapping(&ev.xmapping);
            std::string added = handle_(dpy_, win_, ev);
            if (ping) {
                // Answered as a window manager expects: sent back to the root window.
                const ::Window root = DefaultRootWindow(dpy_);
                ev.xclient.window = root;
                XSendEvent(dpy_, root, False, SubstructureNotifyMask | SubstructureRedirectMask, &ev);
                XFlush(dpy_);
            }
            std::lock_guard lock(mu_);
            text_ += added;
        }
    }

    Handler handle_;
    Display* dpy_ = nullptr;
    ::Window win_ = 0;
    Atom protocols_ = None, ping_ = None;
    bool answersPings_ = true;
    std::thread reader_;
    std::mutex mu_;
    std::string text_;
};
