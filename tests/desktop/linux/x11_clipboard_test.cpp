// Korvane's clipboard keeper on a real X server (Xvfb): what it answers for each target, which answers count as
// fetches, and a paste into a window that fetches late, or never.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <chrono>
#include <optional>
#include <thread>

#include "desktop/linux/output_linux.hpp"
#include "desktop/linux/x11_clipboard.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"
#include "support/x11_window.hpp"

namespace {

using namespace std::chrono_literals;

// What a requestor got for one target: the property's type name and bytes, or nothing when the owner refused.
struct Answer {
    std::string type, bytes;
    bool operator==(const Answer&) const = default;
    friend std::ostream& operator<<(std::ostream& os, const Answer& a) {
        return os << "{" << a.type << ", " << ::testing::PrintToString(a.bytes) << "}";
    }
};

// Reads the answer to a conversion that `ev` reports.
std::optional<Answer> readAnswer(Display* dpy, const XSelectionEvent& ev) {
    if (ev.property == None) return std::nullopt;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(dpy, ev.requestor, ev.property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count,
                       &after, &data);
    Answer a;
    char* name = type ? XGetAtomName(dpy, type) : nullptr;
    a.type = name ? name : "";
    if (name) XFree(name);
    if (data && format == 8) a.bytes.assign(reinterpret_cast<char*>(data), count);
    if (data && format == 32 && type == XA_ATOM)  // atoms (Xlib gives 32-bit items as longs): their names, one a line
        for (unsigned long i = 0; i < count; ++i) {
            char* n = XGetAtomName(dpy, reinterpret_cast<unsigned long*>(data)[i]);
            a.bytes += std::string(n ? n : "?") + "\n";
            if (n) XFree(n);
        }
    if (data) XFree(data);
    return a;
}

// A requestor on a connection of its own that asks for the CLIPBOARD as one target and waits for the answer.
class Requestor {
public:
    explicit Requestor(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
        if (!dpy_) return;
        win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
        XSync(dpy_, False);
    }
    ~Requestor() {
        if (dpy_) XCloseDisplay(dpy_);
    }
    bool ok() const { return dpy_ != nullptr; }
    Display* dpy() const { return dpy_; }
    ::Window window() const { return win_; }

    std::optional<Answer> ask(const char* target) {
        Atom clipboard = XInternAtom(dpy_, "CLIPBOARD", False), prop = XInternAtom(dpy_, "KORVANE_TEST", False);
        XConvertSelection(dpy_, clipboard, XInternAtom(dpy_, target, False), prop, win_, CurrentTime);
        XFlush(dpy_);
        for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
            XEvent ev;
            if (XCheckTypedWindowEvent(dpy_, win_, SelectionNotify, &ev)) return readAnswer(dpy_, ev.xselection);
            std::this_thread::sleep_for(1ms);
        }
        ADD_FAILURE() << "no answer for " << target;
        return std::nullopt;
    }

private:
    Display* dpy_;
    ::Window win_ = 0;
};

// A focused window that writes down what a text field would: the characters of its keys, Return and Tab, and on
// Control+V the clipboard's text, fetched `fetchAfter` later (a busy application), or never when unset. It handles
// its events in order, as applications do, so a key that arrives before the clipboard's answer lands first.
class Paster : public FocusedWindow {
public:
    Paster(const std::string& display, std::optional<std::chrono::milliseconds> fetchAfter)
        : FocusedWindow(display, [fetchAfter](Display* dpy, ::Window win, XEvent& ev) -> std::string {
              if (ev.type == SelectionNotify) {
                  auto a = readAnswer(dpy, ev.xselection);
                  return a ? a->bytes : "";
              }
              if (ev.type != KeyPress) return "";
              KeySym sym = NoSymbol;
              char buf[32];
              int n = XLookupString(&ev.xkey, buf, sizeof buf, &sym, nullptr);
              if ((ev.xkey.state & ControlMask) && (sym == XK_v || sym == XK_V)) {
                  if (!fetchAfter) return "";
                  std::this_thread::sleep_for(*fetchAfter);
                  XConvertSelection(dpy, XInternAtom(dpy, "CLIPBOARD", False), XInternAtom(dpy, "UTF8_STRING", False),
                                    XInternAtom(dpy, "PASTE", False), win, ev.xkey.time);
                  XFlush(dpy);
                  return "";
              }
              if (sym == XK_Return) return "\n";
              if (sym == XK_Tab) return "\t";
              if (n > 0 && !IsModifierKey(sym)) return std::string(buf, static_cast<std::size_t>(n));
              return "";
          }) {}
};

class X11Clipboard : public X11Suite {
protected:
    void TearDown() override { xdg::pasteFetchLimit = savedLimit; }

    std::chrono::milliseconds savedLimit = xdg::pasteFetchLimit;
};

struct TargetCase {
    const char* name;
    std::string text;
    const char* target;
    std::optional<Answer> want;
    bool fetch;  // a text handed out, which a paste waits for
};

class Targets : public X11Clipboard, public ::testing::WithParamInterface<TargetCase> {};

TEST_P(Targets, AnswerEachTargetAndCountOnlyTheTextHandedOut) {
    const auto& c = GetParam();
    auto keeper = x11::clipboardKeeper(server->display());
    Error held = keeper->hold(c.text, 5s);
    ASSERT_FALSE(held) << held.text();
    Requestor r(server->display());
    ASSERT_TRUE(r.ok());
    auto before = keeper->fetches.count();
    EXPECT_EQ(r.ask(c.target), c.want);
    if (c.fetch) {
        EXPECT_TRUE(keeper->fetches.waitPast(before, 5s));
    }
    // A round trip through the keeper's server after the answer: any count it was going to make is made by now.
    EXPECT_EQ(r.ask("TIMESTAMP").has_value(), true);
    EXPECT_EQ(keeper->fetches.count(), before + (c.fetch ? 1 : 0));
}

const std::string targetList =
    "TARGETS\nTIMESTAMP\nUTF8_STRING\ntext/plain;charset=utf-8\nTEXT\ntext/plain\nSTRING\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, Targets,
    ::testing::Values(
        TargetCase{"targets", "T1-é", "TARGETS", Answer{"ATOM", targetList}, false},
        TargetCase{"utf8", "Ωμέγα漢字😀\t-1", "UTF8_STRING", Answer{"UTF8_STRING", "Ωμέγα漢字😀\t-1"}, true},
        TargetCase{"mimeUtf8", "T1-é", "text/plain;charset=utf-8", Answer{"text/plain;charset=utf-8", "T1-é"}, true},
        TargetCase{"textIsUtf8", "漢字", "TEXT", Answer{"UTF8_STRING", "漢字"}, true},
        TargetCase{"stringIsLatin1", "T1-é", "STRING", Answer{"STRING", "T1-\xe9"}, true},
        TargetCase{"stringRefusedBeyondLatin1", "漢字", "STRING", std::nullopt, false},
        TargetCase{"unknownTargetRefused", "T1", "image/png", std::nullopt, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Another program that takes the clipboard gets it; the next copy takes it back with the new code.
TEST_F(X11Clipboard, AnotherOwnerTakesOverUntilTheNextCopy) {
    auto keeper = x11::clipboardKeeper(server->display());
    ASSERT_FALSE(keeper->hold("FIRST", 5s));
    Requestor other(server->display());
    ASSERT_TRUE(other.ok());
    Atom clipboard = XInternAtom(other.dpy(), "CLIPBOARD", False);
    XSetSelectionOwner(other.dpy(), clipboard, other.window(), CurrentTime);
    XSync(other.dpy(), False);
    ASSERT_EQ(XGetSelectionOwner(other.dpy(), clipboard), other.window());

    ASSERT_FALSE(keeper->hold("SECOND", 5s));
    EXPECT_NE(XGetSelectionOwner(other.dpy(), clipboard), other.window());
    Requestor r(server->display());
    EXPECT_EQ(r.ask("UTF8_STRING"), (Answer{"UTF8_STRING", "SECOND"}));
}

struct PasteCase {
    const char* name;
    std::chrono::milliseconds fetchAfter;
    AfterKey after;
    std::string key;
};

class Pastes : public X11Clipboard, public ::testing::WithParamInterface<PasteCase> {};

// The after-key waits for the window's fetch however late it comes: a fixed pause shorter than the window's delay
// put the key first.
TEST_P(Pastes, TheAfterKeyComesOnlyOnceTheWindowHasTheCode) {
    const auto& c = GetParam();
    ScopedEnv display("DISPLAY", server->display().c_str());
    ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
    Paster window(server->display(), c.fetchAfter);
    ASSERT_TRUE(window.ok());
    for (const std::string code : {"P0-paste-ü", "Ωμέγα 漢字😀"}) {
        const std::string before = window.text();
        ASSERT_FALSE(xdg::setClipboard(code));
        Error e = xdg::sendKeys("", true, c.after);
        EXPECT_FALSE(e) << e.text();
        EXPECT_EQ(window.waitFor(before + code + c.key), before + code + c.key);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Pastes,
                         ::testing::Values(PasteCase{"idle", 0ms, AfterKey::enter, "\n"},
                                           PasteCase{"busyWindow", 300ms, AfterKey::enter, "\n"},
                                           PasteCase{"busyWindowTab", 300ms, AfterKey::tab, "\t"},
                                           PasteCase{"busyWindowNoKey", 300ms, AfterKey::none, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// A window that never asks for the clipboard (a terminal takes Control+V as a key) makes the paste fail, and its
// after-key is never pressed.
TEST_F(X11Clipboard, NoFetchFailsThePasteWithoutItsAfterKey) {
    ScopedEnv display("DISPLAY", server->display().c_str());
    ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
    xdg::pasteFetchLimit = 300ms;
    Paster window(server->display(), std::nullopt);
    ASSERT_TRUE(window.ok());
    ASSERT_FALSE(xdg::setClipboard("NOBODY"));
    Error e = xdg::sendKeys("", true, AfterKey::enter);
    EXPECT_THAT(e.text(), ::testing::HasSubstr("didn't take the code from the clipboard"));
    // Typed keys after it show that nothing was left behind.
    ASSERT_FALSE(xdg::sendKeys("x", false, AfterKey::none));
    EXPECT_EQ(window.waitFor("x"), "x");
}

}  // namespace
