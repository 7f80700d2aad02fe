// Korvane's clipboard keeper on a fake wlroots compositor (data control): what the selection offers, the bytes each
// type gets, which transfers count as fetches, other programs and compositors that end the keeper's hold, and a
// paste whose after-key waits for the application's fetch. Real applications paste under sway in tests/browser.
#ifdef __linux__
#include "desktop/linux/wayland_clipboard.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "base/platform.hpp"
#include "desktop/linux/output_linux.hpp"
#include "desktop/linux/wayland_keyboard.hpp"
#include "desktop/output.hpp"
#include "fakes/fake_tool.hpp"
#include "desktop/linux/plain_errors.hpp"
#include "support/captured_log.hpp"
#include "support/fake_compositor.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Reads a fetch's pipe to its end, as an application does, and closes it.
std::string readAll(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) {
            ADD_FAILURE() << "the pipe never ended";
            break;
        }
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

class WaylandClipboard : public ::testing::Test {
protected:
    // Korvane ignores SIGPIPE from its start: an application that closes its pipe early costs the keeper an EPIPE.
    static void SetUpTestSuite() { savedPipe = std::signal(SIGPIPE, SIG_IGN); }
    static void TearDownTestSuite() { std::signal(SIGPIPE, savedPipe); }

    void SetUp() override {
        // A display name of this test's own: copies through xdg::setClipboard keep their keeper per name.
        env.set("XDG_RUNTIME_DIR", dir.str());
        env.set("WAYLAND_DISPLAY", "wayland-" + dir.path.filename().string());
        env.set("DISPLAY", std::nullopt);
        wayland::waitLimit = 300ms;
        wayland::readyWait = 1ms;
    }
    void TearDown() override {
        wayland::waitLimit = savedWait;
        wayland::readyWait = savedReady;
        xdg::pasteFetchLimit = savedFetch;
        compositor.reset();
        if (silent >= 0) ::close(silent);
    }

    void start(FakeCompositor::Globals globals) {
        compositor = std::make_unique<FakeCompositor>(globals);
        ASSERT_TRUE(compositor->ok());
    }
    void startClipboard() { start({.seat = true, .dataControl = true}); }

    static inline void (*savedPipe)(int) = SIG_DFL;
    TempDir dir;
    ScopedEnv env;
    std::chrono::milliseconds savedWait = wayland::waitLimit, savedReady = wayland::readyWait,
                              savedFetch = xdg::pasteFetchLimit;
    std::unique_ptr<FakeCompositor> compositor;
    int silent = -1;
};

// ---- What the selection offers and what each fetch gets

// hold() returns once the compositor has the selection, with every type that GTK, Qt, Chromium and X11 programs
// (through Xwayland) ask for.
TEST_F(WaylandClipboard, AHeldTextIsTheSelectionAsEveryTextType) {
    startClipboard();
    auto keeper = wayland::clipboardKeeper();
    Error e = keeper->hold("4006381333931", 5s);
    ASSERT_FALSE(e) << e.text();
    EXPECT_THAT(compositor->selection(), ::testing::Optional(ElementsAre("text/plain;charset=utf-8", "UTF8_STRING",
                                                                         "TEXT", "STRING", "text/plain")));
    EXPECT_FALSE(keeper->broken());
}

struct FetchCase {
    const char* name;
    std::string text;
    const char* type;
    std::string want;
    bool fetch;  // the text handed out, which a paste waits for
    friend void PrintTo(const FetchCase& c, std::ostream* os) { *os << c.name; }
};

class WaylandFetches : public WaylandClipboard, public ::testing::WithParamInterface<FetchCase> {};

TEST_P(WaylandFetches, EachTypeGetsItsBytesAndOnlyTheTextHandedOutCounts) {
    const auto& c = GetParam();
    startClipboard();
    auto keeper = wayland::clipboardKeeper();
    ASSERT_FALSE(keeper->hold(c.text, 5s));
    int fd = compositor->fetch(c.type);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(readAll(fd), c.want);
    // A second fetch that counts: the first one's count, if it had one, is made by the time this one's is.
    int check = compositor->fetch("UTF8_STRING");
    ASSERT_GE(check, 0);
    EXPECT_EQ(readAll(check), c.text);
    EXPECT_TRUE(keeper->fetches.waitPast(c.fetch ? 1 : 0, 5s));
    EXPECT_EQ(keeper->fetches.count(), c.fetch ? 2u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WaylandFetches,
    ::testing::Values(FetchCase{"mimeUtf8", "Ωμέγα漢字😀\t-1", "text/plain;charset=utf-8", "Ωμέγα漢字😀\t-1", true},
                      FetchCase{"utf8String", "Ωμέγα漢字😀\t-1", "UTF8_STRING", "Ωμέγα漢字😀\t-1", true},
                      FetchCase{"textIsUtf8", "漢字", "TEXT", "漢字", true},
                      FetchCase{"plainIsUtf8", "T1-é", "text/plain", "T1-é", true},
                      // Xwayland hands an X11 program's STRING request over by that name: ISO 8859-1 by X11's rules.
                      FetchCase{"stringIsLatin1", "T1-é", "STRING", "T1-\xe9", true},
                      FetchCase{"stringRefusedBeyondLatin1", "漢字", "STRING", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

// A pipe holds 64 KiB: a text longer than that is still being written while the application reads, and counts
// only once it has all of it. Meanwhile the keeper serves on: an application that stops reading holds only itself.
TEST_F(WaylandClipboard, AFetchCountsOnlyOnceTheWholeTextIsWrittenAndTheKeeperServesOnMeanwhile) {
    startClipboard();
    std::string big;
    while (big.size() < 300 * 1024) big += "0123456789-Ωμέγα漢字😀\n";
    auto keeper = wayland::clipboardKeeper();
    ASSERT_FALSE(keeper->hold(big, 5s));
    int fd = compositor->fetch("text/plain;charset=utf-8");
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(keeper->fetches.waitPast(0, 100ms)) << "counted before the application had the text";

    Error e = keeper->hold("NEXT", 5s);
    EXPECT_FALSE(e) << e.text();
    EXPECT_EQ(readAll(fd), big) << "a new copy cut an earlier fetch short";
    EXPECT_TRUE(keeper->fetches.waitPast(0, 5s));
    int next = compositor->fetch("UTF8_STRING");
    ASSERT_GE(next, 0);
    EXPECT_EQ(readAll(next), "NEXT");
}

// An application that closes its pipe early, or a keeper that goes with a transfer under way, makes no fetch.
TEST_F(WaylandClipboard, TransfersCutShortAreNoFetches) {
    startClipboard();
    const std::string big(300 * 1024, 'x');
    auto keeper = wayland::clipboardKeeper();
    ASSERT_FALSE(keeper->hold(big, 5s));

    int gaveUp = compositor->fetch("UTF8_STRING");
    ASSERT_GE(gaveUp, 0);
    char some[16];
    ASSERT_EQ(::read(gaveUp, some, sizeof some), static_cast<ssize_t>(sizeof some));
    ::close(gaveUp);
    int whole = compositor->fetch("UTF8_STRING");
    ASSERT_GE(whole, 0);
    EXPECT_EQ(readAll(whole).size(), big.size());
    EXPECT_TRUE(keeper->fetches.waitPast(0, 5s));
    EXPECT_EQ(keeper->fetches.count(), 1u);

    int cut = compositor->fetch("UTF8_STRING");
    ASSERT_GE(cut, 0);
    keeper.reset();
    EXPECT_LT(readAll(cut).size(), big.size()) << "the pipe ends when the keeper goes";
}

// ---- Whatever ends the keeper's hold

TEST_F(WaylandClipboard, AnotherProgramTakesTheClipboardUntilTheNextCopy) {
    startClipboard();
    auto keeper = wayland::clipboardKeeper();
    ASSERT_FALSE(keeper->hold("FIRST", 5s));
    compositor->takeSelection();
    EXPECT_TRUE(eventually([&] { return compositor->sources() == 0; })) << "the cancelled source was kept";
    EXPECT_FALSE(keeper->broken());

    Error e = keeper->hold("SECOND", 5s);
    ASSERT_FALSE(e) << e.text();
    ASSERT_TRUE(compositor->selection());
    int fd = compositor->fetch("text/plain;charset=utf-8");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(readAll(fd), "SECOND");
    EXPECT_TRUE(keeper->fetches.waitPast(0, 5s));
}

enum class Place { none, seatOnly, noSeat, silent };

struct RefusalCase {
    const char* name;
    Place place;
    std::string want;    // what the clerk reads
    std::string logged;  // the detail the log keeps
    friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
};

class WaylandRefusals : public WaylandClipboard, public ::testing::WithParamInterface<RefusalCase> {};

// A keeper that can't hold the clipboard says why, at once, and is broken: the next copy makes a new one.
TEST_P(WaylandRefusals, SayWhyAndBreakTheKeeper) {
    const auto& c = GetParam();
    if (c.place == Place::seatOnly) start({.seat = true});
    if (c.place == Place::noSeat) start({.seat = false, .dataControl = true});
    if (c.place == Place::silent) {
        silent = startSilentCompositor();
        ASSERT_GE(silent, 0);
    }
    CapturedLog log;
    auto keeper = wayland::clipboardKeeper();
    EXPECT_EQ(keeper->hold("1", 5s).text(), c.want);
    EXPECT_TRUE(keeper->broken());
    EXPECT_EQ(keeper->hold("2", 5s).text(), c.want);
    EXPECT_THAT(log.text(), HasSubstr(c.logged));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WaylandRefusals,
    ::testing::Values(
        RefusalCase{"noCompositor", Place::none, "Couldn't copy: the computer's screen isn't answering",
                    "wayland: can't reach the Wayland compositor"},
        RefusalCase{"noDataControl", Place::seatOnly, "Couldn't copy: the desktop refused Korvane",
                    "wayland clipboard: the Wayland compositor offers no clipboard protocol (data control)"},
        RefusalCase{"noSeat", Place::noSeat, "Couldn't copy: the desktop refused Korvane",
                    "wayland clipboard: the Wayland compositor has no seat"},
        RefusalCase{"silent", Place::silent, "Couldn't copy: the computer's screen isn't answering",
                    "wayland: the Wayland compositor didn't answer within 300 ms"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WaylandClipboard, ACompositorThatQuitsBreaksTheKeeper) {
    startClipboard();
    auto keeper = wayland::clipboardKeeper();
    ASSERT_FALSE(keeper->hold("FIRST", 5s));
    compositor->stop();
    EXPECT_TRUE(eventually([&] { return keeper->broken(); }));
    EXPECT_EQ(keeper->hold("SECOND", 5s).text(), "Couldn't copy: the computer's screen stopped answering");
}

// The compositor ends a data control when its seat goes; the next copy must not fail for ever on the old one.
TEST_F(WaylandClipboard, AFinishedControlIsReplacedByTheNextCopy) {
    startClipboard();
    ASSERT_FALSE(xdg::setClipboard("FIRST"));
    compositor->finishControls();
    ASSERT_TRUE(eventually([&] { return compositor->controls() == 0; })) << "the finished control was kept";
    Error e = xdg::setClipboard("SECOND");
    ASSERT_FALSE(e) << e.text();
    int fd = compositor->fetch("UTF8_STRING");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(readAll(fd), "SECOND");
}

// A compositor that offers only the newer, standard data-control protocol, which the keeper doesn't speak: copies
// go through wl-copy rather than failing.
TEST_F(WaylandClipboard, WithoutTheProtocolTheKeeperSpeaksCopiesGoThroughWlCopy) {
    start({.seat = true, .extDataControl = true});
    installFakeTools(dir.str(), {"wl-copy"}, env);
    ToolPaths saved = toolPaths;
    toolPaths.wlCopy = dir.file("wl-copy");
    Error e = xdg::setClipboard("EXT-1");
    toolPaths = saved;
    EXPECT_FALSE(e) << e.text();
    auto calls = readFakeCalls(dir.file("calls"));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].input, "EXT-1");
}

// ---- Pastes: the after-key waits for the application's fetch

struct PasteCase {
    const char* name;
    std::chrono::milliseconds fetchAfter;
    AfterKey after;
    std::string key;
    friend void PrintTo(const PasteCase& c, std::ostream* os) { *os << c.name; }
};

class WaylandPastes : public WaylandClipboard, public ::testing::WithParamInterface<PasteCase> {};

// A fixed pause shorter than a busy application's delay put the after-key before the code.
TEST_P(WaylandPastes, TheAfterKeyComesOnlyOnceTheApplicationHasTheCode) {
    const auto& c = GetParam();
    start({.seat = true, .dataControl = true, .virtualKeyboard = true});
    compositor->pasteAfter(c.fetchAfter);
    for (const std::string code : {"P0-paste-ü", "Ωμέγα 漢字😀"}) {
        const std::string before = compositor->typed();
        ASSERT_FALSE(xdg::setClipboard(code));
        Error e = xdg::sendKeys("", true, c.after);
        EXPECT_FALSE(e) << e.text();
        EXPECT_EQ(compositor->waitTyped(before + code + c.key), before + code + c.key);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, WaylandPastes,
                         ::testing::Values(PasteCase{"idle", 0ms, AfterKey::enter, "\n"},
                                           PasteCase{"busyApplication", 300ms, AfterKey::enter, "\n"},
                                           PasteCase{"busyApplicationTab", 300ms, AfterKey::tab, "\t"},
                                           PasteCase{"busyApplicationNoKey", 300ms, AfterKey::none, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// An application that never fetches (a terminal takes Control+V as a key) fails the paste, its after-key unpressed.
TEST_F(WaylandClipboard, NoFetchFailsThePasteWithoutItsAfterKey) {
    start({.seat = true, .dataControl = true, .virtualKeyboard = true});
    xdg::pasteFetchLimit = 300ms;
    ASSERT_FALSE(xdg::setClipboard("NOBODY"));
    Error e = xdg::sendKeys("", true, AfterKey::enter);
    EXPECT_EQ(e.text(), "Couldn't paste: the window with the cursor didn't take the code from the clipboard. Does it "
                        "paste with Control+V?");
    EXPECT_EQ(compositor->pastesAsked(), 1u);
    EXPECT_EQ(compositor->typed(), "");
}

// A compositor that quits while a paste waits for the fetch fails the paste then, not when the wait runs out.
TEST_F(WaylandClipboard, ACompositorThatQuitsMidPasteFailsItAtOnce) {
    start({.seat = true, .dataControl = true, .virtualKeyboard = true});
    xdg::pasteFetchLimit = 60s;
    ASSERT_FALSE(xdg::setClipboard("NOBODY"));
    std::thread quit([&] {
        eventually([&] { return compositor->pastesAsked() == 1; });
        compositor->stop();
    });
    Error e = xdg::sendKeys("", true, AfterKey::enter);
    quit.join();
    EXPECT_EQ(e.text(), "Couldn't copy: the computer's screen stopped answering");
}

}  // namespace
#endif
