// X11 typing against a real X server (Xvfb): a plain Xlib window reads the key events as an application would,
// turning each key press into the character or key its keysym stands for.
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <thread>

#include <unistd.h>

#include "desktop/output.hpp"
#include "support/temp_dir.hpp"
#include "support/x11_window.hpp"
#include "desktop/linux/x11_keyboard.hpp"
#include "desktop/linux/output_linux.hpp"

namespace {

using namespace std::chrono_literals;

std::string utf8(char32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

// What a key press means to an application: its character, "\n" for Return, "\t" for Tab, "<paste>" for Control+V,
// "<name>" for any other key (Linefeed would show as "<Linefeed>").
std::string meaning(XKeyEvent& ev) {
    KeySym sym = NoSymbol;
    char buf[32];
    XLookupString(&ev, buf, sizeof buf, &sym, nullptr);
    if (IsModifierKey(sym)) return "";
    if (sym == XK_Return) return "\n";
    if (sym == XK_Tab) return "\t";
    if ((ev.state & ControlMask) && (sym == XK_v || sym == XK_V)) return "<paste>";
    if ((sym >= 0x20 && sym <= 0x7E) || (sym >= 0xA0 && sym <= 0xFF)) return utf8(static_cast<char32_t>(sym));
    if ((sym & 0xFF000000) == 0x01000000) return utf8(static_cast<char32_t>(sym & 0xFFFFFF));
    const char* name = XKeysymToString(sym);
    return "<" + std::string(name ? name : "?") + ">";
}

// A focused window that writes down what each key press means, as an application would.
class Window : public FocusedWindow {
public:
    explicit Window(const std::string& display)
        : FocusedWindow(display, [](Display*, ::Window, XEvent& ev) {
              return ev.type == KeyPress ? meaning(ev.xkey) : std::string();
          }) {}
};

class X11Typing : public ::testing::Test {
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
        window = std::make_unique<Window>(server->display());
        ASSERT_TRUE(window->ok());
    }
    void TearDown() override {
        window.reset();
        x11::typingOptions = saved;
    }

    static X11Server* server;
    std::unique_ptr<Window> window;
    x11::TypingOptions saved = x11::typingOptions;
};
X11Server* X11Typing::server = nullptr;

struct TypeCase {
    const char* name;
    std::string text;
    bool paste;
    std::string after;
    std::string want;
};

void PrintTo(const TypeCase& c, std::ostream* os) { *os << c.name; }

class X11TypingCases : public X11Typing, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(X11TypingCases, ArriveAsKeysInOrder) {
    const auto& c = GetParam();
    Error e = x11::typeKeys(server->display(), c.text, c.paste, c.after);
    ASSERT_FALSE(e) << e.text();
    EXPECT_EQ(window->waitFor(c.want), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, X11TypingCases,
    ::testing::Values(
        TypeCase{"ean13ThenReturn", "4006381333931", false, "enter", "4006381333931\n"},
        TypeCase{"shiftedAsciiThenTab", "Code-128 ~{A|z}!", false, "tab", "Code-128 ~{A|z}!\t"},
        // Line feeds and tabs are the Return and Tab keys, never Linefeed.
        TypeCase{"separatorsAreKeys", "a\tb\n\nc", false, "none", "a\tb\n\nc"},
        TypeCase{"latinGreekCjkEmoji", "T1-é Ωμέγα 漢字 😀", false, "enter", "T1-é Ωμέγα 漢字 😀\n"},
        // Bound keys hold one keysym on both levels, so case never flips.
        TypeCase{"upperAndLowerUnmapped", "ÉéÉçÇ", false, "none", "ÉéÉçÇ"},
        TypeCase{"pasteAlone", "", true, "", "<paste>"},
        TypeCase{"afterKeyAlone", "", false, "tab", "\t"}),
    [](const auto& info) { return std::string(info.param.name); });

// More distinct characters than spare key codes: later batches rebind codes after a pause, and an application
// reading as it goes still sees every character.
TEST_F(X11Typing, MoreUnmappedCharactersThanSpareKeyCodes) {
    // A server of its own: the key codes this leaves bound would change what later tests exercise.
    Xvfb own;
    ASSERT_FALSE(own.display().empty());
    Window window(own.display());
    ASSERT_TRUE(window.ok());
    std::string text;
    for (char32_t cp = 0x4E00; cp < 0x4E00 + 300; ++cp) text += utf8(cp);
    Error e = x11::typeKeys(own.display(), text, false, "enter");
    ASSERT_FALSE(e) << e.text();
    EXPECT_EQ(window.waitFor(text + "\n"), text + "\n");

    // Codes after it still type, with bindings reused.
    window.clear();
    ASSERT_FALSE(x11::typeKeys(own.display(), "丁 Ωx", false, "none"));
    EXPECT_EQ(window.waitFor("丁 Ωx"), "丁 Ωx");
}

// Caps Lock and a held Shift would change the code: both are set aside while it types and are as before after.
TEST_F(X11Typing, CapsLockAndHeldShiftDontChangeTheCode) {
    Display* dpy = XOpenDisplay(server->display().c_str());
    ASSERT_TRUE(dpy);
    KeyCode caps = XKeysymToKeycode(dpy, XK_Caps_Lock), shift = XKeysymToKeycode(dpy, XK_Shift_L);
    XTestFakeKeyEvent(dpy, caps, True, CurrentTime);
    XTestFakeKeyEvent(dpy, caps, False, CurrentTime);
    XTestFakeKeyEvent(dpy, shift, True, CurrentTime);
    XSync(dpy, False);

    Error e = x11::typeKeys(server->display(), "aB1-é", false, "enter");
    EXPECT_FALSE(e) << e.text();
    EXPECT_EQ(window->waitFor("aB1-é\n"), "aB1-é\n");

    XkbStateRec state{};
    XkbGetState(dpy, XkbUseCoreKbd, &state);
    char down[32] = {};
    XQueryKeymap(dpy, down);
    EXPECT_TRUE(state.locked_mods & LockMask) << "Caps Lock is on again";
    EXPECT_TRUE((down[shift / 8] >> (shift % 8)) & 1) << "Shift is held again";

    XTestFakeKeyEvent(dpy, shift, False, CurrentTime);
    XTestFakeKeyEvent(dpy, caps, True, CurrentTime);
    XTestFakeKeyEvent(dpy, caps, False, CurrentTime);
    XSync(dpy, False);
    XCloseDisplay(dpy);
}

// A server that stops answering costs the scan in flight, bounded by the limit; that scan isn't typed late when the
// server wakes, and the next scan types on a fresh connection.
TEST_F(X11Typing, AFrozenServerCostsOneScan) {
    ASSERT_FALSE(x11::typeKeys(server->display(), "1", false, "none"));  // the connection is open before the freeze
    ASSERT_EQ(window->waitFor("1"), "1");
    window->clear();

    x11::typingOptions.limit = 300ms;
    x11::typingOptions.perKey = 0ms;
    ::kill(server->pid(), SIGSTOP);
    auto start = std::chrono::steady_clock::now();
    Error e = x11::typeKeys(server->display(), "LATE", false, "enter");
    auto took = std::chrono::steady_clock::now() - start;
    ::kill(server->pid(), SIGCONT);

    EXPECT_EQ(e.text(), "Couldn't type: the X server of display " + server->display() + " didn't answer within 300 ms");
    EXPECT_LT(took, 5s);
    x11::typingOptions = saved;
    e = x11::typeKeys(server->display(), "next", false, "enter");
    ASSERT_FALSE(e) << e.text();
    EXPECT_EQ(window->waitFor("next\n"), "next\n") << "the frozen scan stayed untyped";
}

// A server that goes away fails the scans while it is gone, with a sentence, and leaves Korvane running (Xlib's
// default would end the process).
TEST_F(X11Typing, ALostServerFailsTheScanAndKorvaneCarriesOn) {
    Xvfb other;
    ASSERT_FALSE(other.display().empty());
    ASSERT_FALSE(x11::typeKeys(other.display(), "1", false, "none"));
    other.kill();
    for (const char* code : {"2", "3"})
        EXPECT_EQ(x11::typeKeys(other.display(), code, false, "none").text(),
                  "Couldn't type: can't open the X display " + other.display());

    ASSERT_FALSE(x11::typeKeys(server->display(), "still here", false, "none"));
    EXPECT_EQ(window->waitFor("still here"), "still here");
}

// The Linux backend types into an X11 session without any tool.
TEST_F(X11Typing, SendKeysUsesTheSessionsDisplay) {
    ScopedEnv display("DISPLAY", server->display().c_str());
    ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
    ASSERT_FALSE(xdg::sendKeys("40\t06", false, "enter"));
    EXPECT_EQ(window->waitFor("40\t06\n"), "40\t06\n");
}

}  // namespace
