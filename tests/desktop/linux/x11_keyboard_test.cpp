// X11 typing against a real X server (Xvfb): a plain Xlib window reads the key events as an application would,
// turning each key press into the character or key its keysym stands for.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <unistd.h>

#include "desktop/output.hpp"
#include "support/captured_log.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"
#include "support/x11_window.hpp"
#include "desktop/linux/x11_keyboard.hpp"
#include "desktop/linux/output_linux.hpp"
#include "desktop/linux/plain_errors.hpp"

using ::testing::HasSubstr;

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

class X11Typing : public X11Suite {
protected:
    void SetUp() override {
        X11Suite::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        window = std::make_unique<Window>(server->display());
        ASSERT_TRUE(window->ok());
    }
    void TearDown() override {
        window.reset();
        x11::typingOptions = saved;
    }

    std::unique_ptr<Window> window;
    x11::TypingOptions saved = x11::typingOptions;
};

struct TypeCase {
    const char* name;
    std::string text;
    bool paste;
    AfterKey after;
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
        TypeCase{"ean13ThenReturn", "4006381333931", false, AfterKey::enter, "4006381333931\n"},
        TypeCase{"shiftedAsciiThenTab", "Code-128 ~{A|z}!", false, AfterKey::tab, "Code-128 ~{A|z}!\t"},
        // Line feeds and tabs are the Return and Tab keys, never Linefeed.
        TypeCase{"separatorsAreKeys", "a\tb\n\nc", false, AfterKey::none, "a\tb\n\nc"},
        TypeCase{"latinGreekCjkEmoji", "T1-é Ωμέγα 漢字 😀", false, AfterKey::enter, "T1-é Ωμέγα 漢字 😀\n"},
        // Bound keys hold one keysym on both levels, so case never flips.
        TypeCase{"upperAndLowerUnmapped", "ÉéÉçÇ", false, AfterKey::none, "ÉéÉçÇ"},
        TypeCase{"pasteAlone", "", true, AfterKey::none, "<paste>"},
        TypeCase{"afterKeyAlone", "", false, AfterKey::tab, "\t"}),
    [](const auto& info) { return std::string(info.param.name); });

// `n` distinct CJK characters from `from` on.
std::string cjk(int n, char32_t from) {
    std::string text;
    for (char32_t cp = from; cp < from + static_cast<char32_t>(n); ++cp) text += utf8(cp);
    return text;
}

// What a window handled, in order: a key press, a change of the keyboard map, a ping.
struct Handled {
    char kind;  // 'k', 'm' or 'p'
    int code = 0, count = 0;
};
struct HandledLog {
    std::mutex mu;
    std::vector<Handled> events;
    int keys = 0;
};

// A window that stops `stallFor` at every `every`-th key, as a busy application does, and writes down what it
// handled. Its log is made before the window's thread starts.
class BusyWindow : public FocusedWindow {
public:
    BusyWindow(const std::string& display, int every, std::chrono::milliseconds stallFor, bool answersPings = true,
               std::shared_ptr<HandledLog> log = std::make_shared<HandledLog>())
        : FocusedWindow(
              display,
              [log, every, stallFor](Display*, ::Window, XEvent& ev) {
                  std::lock_guard lock(log->mu);
                  // Korvane changes one code at a time; the server announces the whole map when keys start
                  // coming from another device (XTEST's), with nothing changed.
                  if (ev.type == MappingNotify && ev.xmapping.request == MappingKeyboard && ev.xmapping.count == 1)
                      log->events.push_back({'m', ev.xmapping.first_keycode, ev.xmapping.count});
                  if (ev.type == ClientMessage) log->events.push_back({'p'});
                  if (ev.type != KeyPress) return std::string();
                  log->events.push_back({'k', static_cast<int>(ev.xkey.keycode)});
                  if (++log->keys % every == 0) std::this_thread::sleep_for(stallFor);
                  return meaning(ev.xkey);
              },
              answersPings),
          log_(std::move(log)) {}

    // The first place where a key code changed after a key on it with no ping handled between them, or a key came
    // on a changed code with no ping handled after the change; empty when there is none.
    std::string misordered() {
        std::lock_guard lock(log_->mu);
        const auto& ev = log_->events;
        std::map<int, std::size_t> lastKey, lastChange;
        std::size_t lastPing = 0;
        bool pinged = false;
        for (std::size_t i = 0; i < ev.size(); ++i) {
            auto pingAfter = [&](std::size_t at) { return pinged && lastPing > at; };
            if (ev[i].kind == 'p') {
                lastPing = i;
                pinged = true;
            } else if (ev[i].kind == 'k') {
                if (auto it = lastChange.find(ev[i].code); it != lastChange.end() && !pingAfter(it->second))
                    return "a key on code " + std::to_string(ev[i].code) + " came before a ping after its change";
                lastKey[ev[i].code] = i;
            } else {
                for (int kc = ev[i].code; kc < ev[i].code + ev[i].count; ++kc) {
                    if (auto it = lastKey.find(kc); it != lastKey.end() && !pingAfter(it->second))
                        return "code " + std::to_string(kc) + " changed before a ping after its last key";
                    lastChange[kc] = i;
                }
            }
        }
        return "";
    }

private:
    std::shared_ptr<HandledLog> log_;
};

// Codes with more distinct characters outside the keyboard map than there are spare key codes, typed into a window
// that stalls now and then, one right after the other: each arrives exactly, and no key code changes while a key on
// it may still be unread, nor is used before the window has taken in its change.
TEST_F(X11Typing, CodesNeedingMoreKeyCodesThanSpareArriveExactlyInABusyWindow) {
    // A server of its own: the key codes this leaves bound would change what later tests exercise.
    Xvfb own;
    ASSERT_FALSE(own.display().empty());
    BusyWindow window(own.display(), 15, 40ms);
    ASSERT_TRUE(window.ok());
    std::string all;
    char32_t from = 0x4E00;
    // The short code comes right after the long one, whose last keys the window is still reading.
    for (int n : {80, 150, 300, 3}) {
        std::string code = cjk(n, from) + (n == 3 ? " Ωx" : "");
        from += static_cast<char32_t>(n);
        Error e = x11::typeKeys(own.display(), code, false, AfterKey::enter);
        ASSERT_FALSE(e) << n << ": " << e.text();
        all += code + "\n";
    }
    EXPECT_EQ(window.waitFor(all), all);
    EXPECT_EQ(window.misordered(), "");
}

// A window that doesn't answer pings can't show it has read its keys: a code that fits the key codes no unread key
// needs is typed, one that doesn't is refused with nothing typed.
TEST_F(X11Typing, AWindowWithoutPingsGetsWhatFitsAndARefusalForTheRest) {
    Xvfb own;
    ASSERT_FALSE(own.display().empty());
    BusyWindow window(own.display(), 15, 0ms, false);
    ASSERT_TRUE(window.ok());
    x11::typingOptions.proofLimit = 200ms;

    Error e = x11::typeKeys(own.display(), "é漢Ω-1", false, AfterKey::enter);
    ASSERT_FALSE(e) << e.text();
    EXPECT_EQ(window.waitFor("é漢Ω-1\n"), "é漢Ω-1\n");
    window.clear();

    e = x11::typeKeys(own.display(), cjk(150, 0x4E00), false, AfterKey::enter);
    EXPECT_TRUE(e.is(x11::errUsePaste)) << e.text();
    EXPECT_NE(e.text().find("Use the Paste mode for codes like this one"), std::string::npos) << e.text();
    ASSERT_FALSE(x11::typeKeys(own.display(), "after", false, AfterKey::enter));
    EXPECT_EQ(window.waitFor("after\n"), "after\n") << "nothing of the refused code arrived";
}

// A window that stops answering in the middle of a long code stops the typing; the scan says part of it may have
// been typed, and the codes after it still type.
TEST_F(X11Typing, AWindowThatStopsReadingStopsTheCodePartway) {
    Xvfb own;
    ASSERT_FALSE(own.display().empty());
    BusyWindow window(own.display(), 25, 800ms);
    ASSERT_TRUE(window.ok());
    x11::typingOptions.proofLimit = 150ms;

    Error e = x11::typeKeys(own.display(), cjk(150, 0x4E00), false, AfterKey::enter);
    EXPECT_TRUE(e.is(x11::errPartlyTyped)) << e.text();
    x11::typingOptions = saved;
    const std::string next = "丁 Ωx";
    ASSERT_FALSE(x11::typeKeys(own.display(), next, false, AfterKey::none));
    auto arrived = [&] {
        std::string text = window.text();
        return text.size() > next.size() && text.compare(text.size() - next.size(), next.size(), next) == 0;
    };
    for (auto end = std::chrono::steady_clock::now() + 20s; !arrived() && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(arrived()) << window.text();
    EXPECT_EQ(window.misordered(), "");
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

    Error e = x11::typeKeys(server->display(), "aB1-é", false, AfterKey::enter);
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
    // The connection is open before the freeze.
    ASSERT_FALSE(x11::typeKeys(server->display(), "1", false, AfterKey::none));
    ASSERT_EQ(window->waitFor("1"), "1");
    window->clear();

    x11::typingOptions.limit = 300ms;
    x11::typingOptions.perKey = 0ms;
    CapturedLog log;
    ::kill(server->pid(), SIGSTOP);
    auto start = std::chrono::steady_clock::now();
    Error e = x11::typeKeys(server->display(), "LATE", false, AfterKey::enter);
    auto took = std::chrono::steady_clock::now() - start;
    ::kill(server->pid(), SIGCONT);

    // The clerk reads it plainly; the log names the display and the limit.
    EXPECT_TRUE(e.is(plain::errScreenNotAnswering)) << e.text();
    EXPECT_EQ(e.text(), "Couldn't type: the computer's screen isn't answering");
    EXPECT_THAT(log.text(), HasSubstr("x11: the X server of display " + server->display() + " didn't answer within 300 ms"));
    EXPECT_LT(took, 5s);
    x11::typingOptions = saved;
    e = x11::typeKeys(server->display(), "next", false, AfterKey::enter);
    ASSERT_FALSE(e) << e.text();
    EXPECT_EQ(window->waitFor("next\n"), "next\n") << "the frozen scan stayed untyped";
}

// A server that goes away fails the scans while it is gone, with a sentence, and leaves Korvane running (Xlib's
// default would end the process).
TEST_F(X11Typing, ALostServerFailsTheScanAndKorvaneCarriesOn) {
    Xvfb other;
    ASSERT_FALSE(other.display().empty());
    ASSERT_FALSE(x11::typeKeys(other.display(), "1", false, AfterKey::none));
    other.kill();
    CapturedLog log;
    for (const char* code : {"2", "3"})
        EXPECT_EQ(x11::typeKeys(other.display(), code, false, AfterKey::none).text(),
                  "Couldn't type: the computer's screen isn't answering");
    EXPECT_THAT(log.text(), HasSubstr("x11: can't open the X display " + other.display()));

    ASSERT_FALSE(x11::typeKeys(server->display(), "still here", false, AfterKey::none));
    EXPECT_EQ(window->waitFor("still here"), "still here");
}

// The Linux backend types into an X11 session without any tool.
TEST_F(X11Typing, SendKeysUsesTheSessionsDisplay) {
    ScopedEnv display("DISPLAY", server->display().c_str());
    ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
    ASSERT_FALSE(xdg::sendKeys("40\t06", false, AfterKey::enter));
    EXPECT_EQ(window->waitFor("40\t06\n"), "40\t06\n");
}

}  // namespace
