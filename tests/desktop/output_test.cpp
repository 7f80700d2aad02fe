/*
 * Checks the path from a scanned code to keystrokes, clipboard contents, a log line and a reply,
 * using fake osascript and pbcopy programs that record how they were run. The DeliverTest fixture
 * points global state (tool paths, desktop, dry-run flag, key sender, log) at a temporary
 * directory before a test and undoes that afterwards. On it, deliver and sendKeys are called
 * directly, with failing, hanging or replaced tools. HandleTest adds an App whose handle or
 * outputLoop takes jobs and answers through a callback that the fixture collects. Most
 * expectations sit in case tables, so a change in behaviour usually means changing a table row.
 */
#include "desktop/output.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/log.hpp"
#include "base/platform.hpp"
#include "base/process.hpp"
#include "core/app.hpp"
#include "desktop/macos/output_darwin.hpp"
#include "fakes/fake_tool.hpp"
#include "support/io_thread.hpp"
#include "support/temp_dir.hpp"

namespace {

using ::testing::ElementsAre;
using Lines = std::vector<std::string>;

// Case tables print as their names.
template <class T>
    requires requires(const T& c) { c.name; }
// GoogleTest finds this by argument-dependent lookup, since the case structs live in the same
// unnamed namespace. The requires clause keeps it away from types without a name member, which
// print as usual.
void PrintTo(const T& c, std::ostream* os) {
    *os << c.name;
}

std::string script(const Lines& inner) {
    // The line feed goes before an inner line, so the script has no trailing one: {"key code 36"}
    // gives three lines, the tell line, the key code and "end tell".
    std::string s = "tell application \"System Events\"";
    for (const auto& l : inner) s += "\n" + l;
    return s + "\nend tell";
}

// One run of a system tool: its name and what it was given (the script, or the clipboard bytes).
struct ToolRun {
    std::string tool, payload;
    // Equality lets whole vectors of runs be compared, which checks order and count as well as
    // content.
    bool operator==(const ToolRun&) const = default;
    friend std::ostream& operator<<(std::ostream& os, const ToolRun& r) {
        // PrintToString quotes and escapes the payload, so tabs and line feeds stay visible in a
        // failure message.
        return os << r.tool << "(" << ::testing::PrintToString(r.payload) << ")";
    }
};
ToolRun osascript(const Lines& inner) { return {"osascript", script(inner)}; }
ToolRun pbcopy(const std::string& text) { return {"pbcopy", text}; }

// Sends keystrokes nowhere, remembering each call; fails the call numbered `failOn` (from 1).
struct KeyCall {
    std::string text;
    bool paste;
    // The limits passed to the sender are not kept, so comparisons of KeyCall say nothing about
    // them.
    AfterKey after;
    bool operator==(const KeyCall&) const = default;
    friend std::ostream& operator<<(std::ostream& os, const KeyCall& k) {
        return os << "{" << ::testing::PrintToString(k.text) << ", " << k.paste << ", " << afterKeyName(k.after) << "}";
    }
};
struct FakeSender {
    std::mutex mu;
    std::vector<KeyCall> calls;
    int failOn = 0;
    // The returned function holds a pointer to this object, so the fake must outlive its use as
    // keySender. The mutex is there because the output loop calls it from another thread.
    KeySender sender() {
        return [this](const std::string& text, bool paste, AfterKey after, const ToolLimits&) {
            std::lock_guard lock(mu);
            calls.push_back({text, paste, after});
            // The call is stored before this test, so size() is the number of the current call:
            // with failOn 2 the second call fails and is still recorded. The default 0 matches no
            // call.
            return static_cast<int>(calls.size()) == failOn ? Error("keys failed") : Error();
        };
    }
};

// The system tools are the fake tool under their own names, so one recording shows which ran, in what order.
class DeliverTest : public ::testing::Test {
protected:
    // Saves the globals before replacing them, and sets dryRun and the desktop explicitly so that
    // the machine running the tests has no say in the outcome.
    void SetUp() override {
        ASSERT_FALSE(dir.str().empty());
        installFakeTools(dir.str(), {"osascript", "pbcopy"}, env);
        savedPaths = toolPaths;
        toolPaths.osascript = dir.file("osascript");
        toolPaths.pbcopy = dir.file("pbcopy");
        savedDryRun = dryRun;
        dryRun = false;
        activeDesktop = Desktop::darwin;
        // Starts from the real sender, so keystrokes reach the fake osascript unless a test or a
        // derived fixture installs its own sender afterwards.
        keySender = sendKeys;
        setupLog(dir.str());
    }
    // Undoes SetUp. The key sender goes back to sendKeys because a test may have installed a
    // function that refers to its own local variables.
    void TearDown() override {
        resetLog();
        activeDesktop = savedDesktop;
        toolPaths = savedPaths;
        dryRun = savedDryRun;
        keySender = sendKeys;
    }

    // Turns the recorded calls into tool runs and checks the calling convention on the way:
    // osascript gets its script after -e, while pbcopy gets no arguments and reads the text from
    // its input.
    std::vector<ToolRun> runs() {
        std::vector<ToolRun> out;
        for (const auto& c : readFakeCalls(dir.file("calls"))) {
            // Keeps what follows the last slash. Without a slash, rfind gives npos, and npos + 1
            // wraps to 0, so the whole name is kept.
            std::string tool = c.argv[0].substr(c.argv[0].rfind('/') + 1);
            if (tool == "osascript") {
                EXPECT_EQ(c.argv.size(), 3u);
                // EXPECT_EQ does not stop the function, so the size is tested again before an
                // argument is read. A wrong count then gives a failed check, not an out-of-range
                // access.
                EXPECT_EQ(c.argv.size() > 1 ? c.argv[1] : "", "-e");
                out.push_back({tool, c.argv.size() > 2 ? c.argv[2] : ""});
            } else {
                EXPECT_EQ(c.argv.size(), 1u);
                out.push_back({tool, c.input});
            }
        }
        return out;
    }

    // The log's messages, without their time stamps.
    Lines logged() {
        // A log file that can't be opened yields no lines, so it compares equal to an empty
        // expectation. Lines of 20 characters or fewer are kept whole, as they can't hold both a
        // stamp and a message.
        std::ifstream f(dir.file("app.log"));
        Lines out;
        for (std::string line; std::getline(f, line);) out.push_back(line.size() > 20 ? line.substr(20) : line);
        return out;
    }

    TempDir dir;
    ScopedEnv env;
    ToolPaths savedPaths;
    bool savedDryRun = false;
    // Read when the fixture is constructed, which is before SetUp changes activeDesktop.
    Desktop savedDesktop = activeDesktop;
};

// ---- AppleScript strings

struct TextCase {
    const char* name;
    std::string in, want;
};
std::string caseName(const ::testing::TestParamInfo<TextCase>& info) { return info.param.name; }

class AppleString : public ::testing::TestWithParam<TextCase> {};
TEST_P(AppleString, Table) { EXPECT_EQ(appleString(GetParam().in), GetParam().want); }
// The result includes the surrounding quotes. Inside them a quote gains a backslash and a
// backslash is doubled, so the two before x become four. Tabs, line feeds and non-ASCII text pass
// through as they are.
INSTANTIATE_TEST_SUITE_P(Cases, AppleString,
                         ::testing::Values(TextCase{"empty", "", R"("")"},
                                           TextCase{"quotesAndBackslashes", R"(say "hi" \\x\)", R"("say \"hi\" \\\\x\\")"},
                                           TextCase{"othersUnchanged", "a'b\tc\né😀", "\"a'b\tc\né😀\""}),
                         [](const auto& info) { return caseName(info); });

TEST(SetupNotes, HoldsTheAccessibilityNote) {
    // ElementsAre with a single string also requires that there is exactly one note.
    EXPECT_THAT(darwin::setupNotes(),
                ElementsAre("The first scan makes macOS ask whether Korvane may control your computer. Allow it "
                            "under System Settings > Privacy & Security > Accessibility, then scan again. After an "
                            "update, macOS may ask once more."));
}

// ---- Delivery through the real tools' stand-ins

struct ScriptCase {
    // A row gives the input to deliver and the full list of tool runs expected, in order.
    const char* name;
    std::string code, mode;
    AfterKey after;
    std::vector<ToolRun> runs;
    std::string action;
};

class DeliverScripts : public DeliverTest, public ::testing::WithParamInterface<ScriptCase> {};

TEST_P(DeliverScripts, RunsExactlyTheseTools) {
    const ScriptCase& c = GetParam();
    auto [action, err] = deliver(c.code, c.mode, c.after);
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(action, c.action);
    EXPECT_EQ(runs(), c.runs);
}

// A tab becomes key code 48 and a line feed key code 36, the same codes as the after keys, and the
// text between them becomes keystroke lines. So "a\n\nb" with a tab after it gives a, 36, 36, b,
// 48 in one script. Paste mode instead starts a second osascript for its after key, and copy mode
// presses none.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeliverScripts,
    ::testing::Values(
        ScriptCase{"typeEnter", "4006381333931", "type", AfterKey::enter,
                   {osascript({R"(keystroke "4006381333931")", "key code 36"})}, "typed"},
        ScriptCase{"leadingTab", "\tA", "type", AfterKey::none,
                   {osascript({"key code 48", R"(keystroke "A")"})}, "typed"},
        ScriptCase{"twoLineFeeds", "a\n\nb", "type", AfterKey::tab,
                   {osascript({R"(keystroke "a")", "key code 36", "key code 36", R"(keystroke "b")", "key code 48"})},
                   "typed"},
        ScriptCase{"loneLineFeed", "\n", "type", AfterKey::enter, {osascript({"key code 36", "key code 36"})}, "typed"},
        ScriptCase{"quotesAndBackslashes", R"(say "hi" C:\x)", "type", AfterKey::none,
                   {osascript({R"(keystroke "say \"hi\" C:\\x")"})}, "typed"},
        ScriptCase{"nonAscii", "Grüße 😀", "type", AfterKey::none,
                   {osascript({"keystroke \"Grüße 😀\""})}, "typed"},
        ScriptCase{"typeCopy", "a\tb", "type-copy", AfterKey::enter,
                   {pbcopy("a\tb"),
                    osascript({R"(keystroke "a")", "key code 48", R"(keystroke "b")", "key code 36"})},
                   "typed-copied"},
        ScriptCase{"pasteTab", "x", "paste", AfterKey::tab,
                   {pbcopy("x"), osascript({R"(keystroke "v" using command down)"}), osascript({"key code 48"})},
                   "pasted"},
        ScriptCase{"pasteNone", "x", "paste", AfterKey::none,
                   {pbcopy("x"), osascript({R"(keystroke "v" using command down)"})}, "pasted"},
        ScriptCase{"copyIgnoresAfterKey", "x\ny", "copy", AfterKey::enter, {pbcopy("x\ny")}, "copied"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeliverTest, PasteWaitsBeforeTheAfterKey) {
    ASSERT_FALSE(deliver("x", "paste", AfterKey::enter).second);
    auto calls = readFakeCalls(dir.file("calls"));
    // The three calls are pbcopy, the paste script and the after-key script, in that order. The
    // assertion must hold before calls[1] and calls[2] are read.
    ASSERT_EQ(calls.size(), 3u);
    // The pause runs from the end of the paste script to the start of the after-key script.
    EXPECT_GE(calls[2].start - calls[1].end, 40'000'000LL);
}

TEST_F(DeliverTest, ClipboardGetsOwnEnvironmentWithOneLangAndTheExactBytes) {
    // An existing LANG is set so the test can tell replacing it from adding a second one. The
    // other variable shows that the rest of the environment is passed on.
    env.set("LANG", "C");
    env.set("KORVANE_OUTPUT_TEST_MARK", "kept");
    std::string code = "é\t\"x\"";
    // In type-copy mode the clipboard tool runs first and the typing tool second, which fixes the
    // indexes used below.
    ASSERT_FALSE(deliver(code, "type-copy", AfterKey::none).second);
    auto calls = readFakeCalls(dir.file("calls"));
    ASSERT_EQ(calls.size(), 2u);

    const FakeCall& pb = calls[0];
    EXPECT_EQ(pb.input, code);
    EXPECT_THAT(pb.envValues("LANG"), ElementsAre("en_US.UTF-8"));
    EXPECT_EQ(pb.env.back(), "LANG=en_US.UTF-8");
    EXPECT_THAT(pb.envValues("KORVANE_OUTPUT_TEST_MARK"), ElementsAre("kept"));
    // One LANG was taken out and one put in, so the number of entries must not change.
    EXPECT_EQ(pb.env.size(), currentEnvironment().size());

    const FakeCall& osa = calls[1];
    // The typing tool inherits the environment unchanged, including LANG=C, and gets its script as
    // an argument, so its input is empty.
    EXPECT_EQ(osa.env, currentEnvironment());
    EXPECT_EQ(osa.input, "");
}

struct TypeFailure {
    const char* name;
    // What the fake tool prints to standard output and standard error, and its exit status. An
    // empty optional passes no value to the environment helper.
    std::optional<std::string> out, err, status;
    std::string want;  // empty: errNotAllowed; "-": success
};

class TypingFailure : public DeliverTest, public ::testing::WithParamInterface<TypeFailure> {};

TEST_P(TypingFailure, BecomesTheRightError) {
    const TypeFailure& c = GetParam();
    env.set("FAKE_OUTPUT", c.out);
    env.set("FAKE_STDERR", c.err);
    env.set("FAKE_STATUS", c.status);
    // Calls the sender directly, so the error is seen before deliver combines it with a mode or an
    // action.
    Error e = sendKeys("1", false, AfterKey::enter);
    if (c.want == "-") {
        EXPECT_FALSE(e) << e.text();
    } else if (c.want.empty()) {
        EXPECT_TRUE(e.is(errNotAllowed)) << e.text();
    } else {
        // A plain failure must not count as a missing permission as well, so both the kind and the
        // text are checked.
        EXPECT_FALSE(e.is(errNotAllowed));
        EXPECT_EQ(e.text(), c.want);
    }
}

// The permission error is recognised from either output stream: the 1743 row holds only the number
// and the stdout row only the words. Other failures join standard output and standard error and
// trim the ends, so "out\n" and "err\n" give "out\nerr" with the inner line feed kept. Trimming
// covers Unicode spaces too. With status 0 the output is not looked at.
INSTANTIATE_TEST_SUITE_P(
    Cases, TypingFailure,
    ::testing::Values(
        TypeFailure{"error1002", std::nullopt,
                    "execution error: System Events got an error: osascript is not allowed to send keystrokes. (1002)",
                    "1", ""},
        TypeFailure{"error1743", std::nullopt, "Not authorized to send Apple events to System Events. (-1743)\n",
                    "1", ""},
        TypeFailure{"notAllowedOnStdout", "assistive access not allowed", std::nullopt, "1", ""},
        TypeFailure{"otherFailureTrimmed", std::nullopt, "  \n0:5: syntax error: A identifier can't go here. (-2740)\n\t",
                    "1", "Couldn't type: 0:5: syntax error: A identifier can't go here. (-2740)"},
        TypeFailure{"mergedOutput", "out\n", "err\n", "2", "Couldn't type: out\nerr"},
        TypeFailure{"unicodeSpaceTrimmed", "\u00a0\u3000boom\u2028 ", std::nullopt, "1", "Couldn't type: boom"},
        TypeFailure{"successIgnoresOutput", "error 1743 not allowed", std::nullopt, "0", "-"}),
    [](const auto& info) { return std::string(info.param.name); });

// With no process there is no output to quote, so the message is the prefix alone, its trailing
// space included.
TEST_F(DeliverTest, ToolsThatCannotStartFailWithEmptyOutput) {
    toolPaths.osascript = dir.file("missing-osascript");
    toolPaths.pbcopy = dir.file("missing-pbcopy");
    EXPECT_EQ(sendKeys("1", false, AfterKey::none).text(), "Couldn't type: ");
    EXPECT_EQ(setClipboard("1").text(), "Couldn't copy: ");
}

TEST_F(DeliverTest, NothingToPressRunsNothing) {
    // No text, no paste and no after key leave the script without a step, and then osascript is
    // not started at all.
    EXPECT_FALSE(sendKeys("", false, AfterKey::none));
    EXPECT_TRUE(runs().empty());
}

// Shared by the failing and the hanging tools: the two flags choose which tool goes wrong, by exit
// status in one suite and by never ending in the other.
struct ModeFailure {
    const char* name;
    std::string mode;
    bool pbcopyFails, osascriptFails;
    std::string action, error;
    Lines tools;
    Lines log;
};

class FailingTools : public DeliverTest, public ::testing::WithParamInterface<ModeFailure> {};

TEST_P(FailingTools, ReportActionAndError) {
    const ModeFailure& c = GetParam();
    // Both tools print to standard error even when they succeed, so the rows with one failure also
    // show that a successful tool's output stays out of the error and the log.
    env.set("FAKE_STDERR_pbcopy", "no pasteboard\n");
    env.set("FAKE_STDERR_osascript", "boom\n");
    if (c.pbcopyFails) env.set("FAKE_STATUS_pbcopy", "1");
    if (c.osascriptFails) env.set("FAKE_STATUS_osascript", "1");
    auto [action, err] = deliver("42", c.mode, AfterKey::enter);
    EXPECT_EQ(action, c.action);
    EXPECT_EQ(err.text(), c.error);
    Lines tools;
    for (const auto& r : runs()) tools.push_back(r.tool);
    EXPECT_EQ(tools, c.tools);
    EXPECT_EQ(logged(), c.log);
}

// The texts the fake tools print, after trimming, behind the prefix for the step that failed.
const std::string copyErr = "Couldn't copy: no pasteboard", typeErr = "Couldn't type: boom";
const std::string withoutCopying = "typed without copying: " + copyErr;
// A failed copy ends paste mode before any keystroke, since the paste shortcut would insert
// whatever the clipboard held before. Type-copy mode goes on typing instead: the copy failure is
// only logged, the action drops to "typed", and the returned error is that of the typing, if it
// failed. Copy and type modes keep their action name even on failure.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailingTools,
    ::testing::Values(
        ModeFailure{"copy", "copy", true, false, "copied", copyErr, {"pbcopy"}, {}},
        ModeFailure{"type", "type", false, true, "typed", typeErr, {"osascript"}, {}},
        ModeFailure{"typeCopyClipboard", "type-copy", true, false, "typed", "", {"pbcopy", "osascript"},
                    {withoutCopying}},
        ModeFailure{"typeCopyTyping", "type-copy", false, true, "typed-copied", typeErr, {"pbcopy", "osascript"}, {}},
        ModeFailure{"typeCopyBoth", "type-copy", true, true, "typed", typeErr, {"pbcopy", "osascript"},
                    {withoutCopying}},
        ModeFailure{"pasteClipboard", "paste", true, false, "", copyErr, {"pbcopy"}, {}},
        ModeFailure{"pasteKeys", "paste", false, true, "", typeErr, {"pbcopy", "osascript"}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Every keystroke goes through the replaceable sender: with it replaced, osascript never runs.
struct SenderCase {
    const char* name;
    std::string mode;
    AfterKey after;
    int failOn;
    std::vector<KeyCall> calls;
    std::string action;
    bool failed;
};

class ThroughKeySender : public DeliverTest, public ::testing::WithParamInterface<SenderCase> {};

TEST_P(ThroughKeySender, CarriesEveryKeystroke) {
    const SenderCase& c = GetParam();
    FakeSender fake;
    // Must be set before deliver runs, as the fake compares it with the running call count.
    fake.failOn = c.failOn;
    keySender = fake.sender();
    auto [action, err] = deliver("a\tb", c.mode, c.after);
    EXPECT_EQ(fake.calls, c.calls);
    EXPECT_EQ(action, c.action);
    EXPECT_EQ(err.text(), c.failed ? "keys failed" : "");
    // The clipboard does not go through the sender, so pbcopy may still run here, but osascript
    // may not.
    for (const auto& r : runs()) EXPECT_EQ(r.tool, "pbcopy");
}

// Paste takes two sender calls, the shortcut without an after key and then empty text with the
// after key, and the second is left out for AfterKey::none. If call 1 fails, nothing was pasted
// and the action is empty. If call 2 fails, the text is already in place, so the action stays
// "pasted" next to the error.
INSTANTIATE_TEST_SUITE_P(
    Cases, ThroughKeySender,
    ::testing::Values(SenderCase{"type", "type", AfterKey::tab, 0, {{"a\tb", false, AfterKey::tab}}, "typed", false},
                      SenderCase{"typeCopy", "type-copy", AfterKey::none, 0, {{"a\tb", false, AfterKey::none}},
                                 "typed-copied", false},
                      SenderCase{"paste", "paste", AfterKey::enter, 0,
                                 {{"", true, AfterKey::none}, {"", false, AfterKey::enter}}, "pasted", false},
                      SenderCase{"pasteNone", "paste", AfterKey::none, 0, {{"", true, AfterKey::none}}, "pasted",
                                 false},
                      SenderCase{"pasteAfterKeyFails", "paste", AfterKey::tab, 2,
                                 {{"", true, AfterKey::none}, {"", false, AfterKey::tab}},
                                 "pasted", true},
                      SenderCase{"pasteKeysFail", "paste", AfterKey::tab, 1, {{"", true, AfterKey::none}}, "", true},
                      SenderCase{"copy", "copy", AfterKey::enter, 0, {}, "copied", false}),
    [](const auto& info) { return std::string(info.param.name); });

// A tool that never ends is ended at its limit and costs this one delivery, with a sentence that says so.
class HangingTools : public DeliverTest, public ::testing::WithParamInterface<ModeFailure> {};

TEST_P(HangingTools, FailAtTheirLimit) {
    const ModeFailure& c = GetParam();
    if (c.pbcopyFails) env.set("FAKE_HANG_pbcopy", "");
    if (c.osascriptFails) env.set("FAKE_HANG_osascript", "");
    // The hanging tool's limit is short; the other's is far beyond what a run takes on a loaded machine.
    const std::chrono::milliseconds shortLimit{200}, longLimit{10'000};
    // The members are the base typing limit, the extra per character and the clipboard limit. The
    // extra is 0 here, so the length of the code doesn't stretch the short limit.
    ToolLimits limits{c.osascriptFails ? shortLimit : longLimit, std::chrono::milliseconds{0},
                      c.pbcopyFails ? shortLimit : longLimit};
    auto [action, err] = deliver("42", c.mode, AfterKey::enter, limits);
    EXPECT_EQ(action, c.action);
    EXPECT_EQ(err.text(), c.error);
    // A tool ended at its limit may not have got as far as recording itself; the others ran in order.
    Lines tools;
    for (const auto& r : runs()) tools.push_back(r.tool);
    Lines finished;
    for (const auto& t : c.tools)
        if (!(t == "pbcopy" ? c.pbcopyFails : c.osascriptFails)) finished.push_back(t);
    // Drops the hanging tool from what was recorded, just as it is left out of finished. For the
    // type-copy row both lists come down to osascript, whether or not pbcopy managed to record
    // itself.
    std::erase_if(tools, [&](const std::string& t) { return t == "pbcopy" ? c.pbcopyFails : c.osascriptFails; });
    EXPECT_EQ(tools, finished);
    EXPECT_EQ(logged(), c.log);
}

const std::string copyLate = "Couldn't copy: the clipboard tool didn't finish in time",
                  typeLate = "Couldn't type: the typing tool didn't finish in time";
// Running out of time has the same effect on action, later steps and log as a failing exit status;
// only the sentence differs.
INSTANTIATE_TEST_SUITE_P(
    Cases, HangingTools,
    ::testing::Values(ModeFailure{"copy", "copy", true, false, "copied", copyLate, {"pbcopy"}, {}},
                      ModeFailure{"type", "type", false, true, "typed", typeLate, {"osascript"}, {}},
                      ModeFailure{"typeCopyClipboard", "type-copy", true, false, "typed", "", {"pbcopy", "osascript"},
                                  {"typed without copying: " + copyLate}},
                      ModeFailure{"pasteClipboard", "paste", true, false, "", copyLate, {"pbcopy"}, {}},
                      ModeFailure{"pasteKeys", "paste", false, true, "", typeLate, {"pbcopy", "osascript"}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The typing limit grows with the characters typed: a long code legitimately takes long.
TEST_F(DeliverTest, TypingLimitGrowsWithTheCode) {
    env.set("FAKE_HANG_osascript", "");
    ToolLimits limits{std::chrono::milliseconds{100}, std::chrono::milliseconds{50}, std::chrono::seconds{10}};
    // 100 ms plus 6 characters at 50 ms each makes 400 ms.
    EXPECT_EQ(limits.typing(6), std::chrono::milliseconds{400});
    auto start = std::chrono::steady_clock::now();
    Error e = sendKeys("123456", false, AfterKey::none, limits);
    // Only a lower bound is checked, because a loaded machine can make the call take longer. The
    // start is taken before the call, so the measured time includes the whole limit.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds{400});
    EXPECT_TRUE(e.is(errTypingTimedOut)) << e.text();
}

struct DryRunCase {
    const char* name;
    std::string mode;
    AfterKey after;
    std::string action;
};

class DryRun : public DeliverTest, public ::testing::WithParamInterface<DryRunCase> {};

// The real tools and the sender are both watched, so a delivery by either route would fail the
// test.
TEST_P(DryRun, LogsInsteadOfDelivering) {
    const DryRunCase& c = GetParam();
    dryRun = true;
    FakeSender fake;
    keySender = fake.sender();
    auto [action, err] = deliver("a\tb \"q\"\u00a0\n", c.mode, c.after);
    EXPECT_FALSE(err);
    EXPECT_EQ(action, c.action);
    // The raw string holds backslashes as text: the log shows the code quoted and escaped, which
    // keeps a code with a line feed on one log line. For the unknown mode the action is empty, so
    // two spaces follow "DRY RUN".
    EXPECT_THAT(logged(), ElementsAre("DRY RUN " + c.action + R"( "a\tb \"q\"\u00a0\n", then )" +
                                      std::string(afterKeyName(c.after))));
    EXPECT_TRUE(fake.calls.empty());
    EXPECT_TRUE(runs().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, DryRun,
                         ::testing::Values(DryRunCase{"type", "type", AfterKey::enter, "typed"},
                                           DryRunCase{"typeCopy", "type-copy", AfterKey::none, "typed-copied"},
                                           DryRunCase{"paste", "paste", AfterKey::tab, "pasted"},
                                           DryRunCase{"copy", "copy", AfterKey::enter, "copied"},
                                           DryRunCase{"unknownMode", "shout", AfterKey::none, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// Runs without the DeliverTest fixture, so it saves and restores dryRun itself. Calling initOutput
// again must overwrite the flag, as the rows after "1" expect it to go back to false.
TEST(InitOutput, DryRunOnlyForExactlyOne) {
    bool saved = dryRun;
    ScopedEnv env;
    for (auto [value, want] : std::vector<std::pair<std::optional<std::string>, bool>>{
             {"1", true}, {"true", false}, {"01", false}, {" 1", false}, {"", false}, {std::nullopt, false}}) {
        env.set("KORVANE_DRY_RUN", value);
        initOutput();
        EXPECT_EQ(dryRun, want) << value.value_or("(unset)");
    }
    dryRun = saved;
}

// ---- Handling jobs

struct Reply {
    bool ok;
    std::string action, error;
    bool operator==(const Reply&) const = default;
    friend std::ostream& operator<<(std::ostream& os, const Reply& r) {
        return os << "{" << r.ok << ", " << r.action << ", " << r.error << "}";
    }
};

class HandleTest : public DeliverTest {
protected:
    // The base SetUp must come first: it sets keySender to the real sender, which is then replaced
    // by the recording one.
    void SetUp() override {
        DeliverTest::SetUp();
        keySender = keys.sender();
        app = newApp(Config{}, dir.str(), "https://relay.test");
        network.emplace(app->io);
    }
    void TearDown() override {
        // A test that stops early can leave the loop running, and destroying a joinable
        // std::thread ends the program. The loop also has to finish before the globals it uses are
        // put back. After stopLoop the thread is no longer joinable and this is skipped.
        if (loop.joinable()) {
            ctx->cancel();
            loop.join();
        }
        // Built on app->io, so it is taken down while app still exists.
        network.reset();
        DeliverTest::TearDown();
    }

    // A job whose outcome is collected, with the number of recent scans at the moment of its reply.
    Job job(std::string code, bool test = false) {
        // May run on the loop's thread, so both vectors are filled under the mutex. The scan count
        // is taken inside the callback because afterwards it could no longer show whether
        // recording came before the reply.
        return Job{"id", std::move(code), test, [this](bool ok, const std::string& action, const std::string& error) {
                       std::lock_guard lock(mu);
                       replies.push_back({ok, action, error});
                       scansAtReply.push_back(app->recentScans().size());
                       cv.notify_all();
                   }};
    }
    // Queues without waiting; a refused job fails the test at once.
    void send(Job j) { ASSERT_TRUE(app->jobs.try_send(boost::system::error_code{}, std::move(j))); }
    std::vector<Reply> waitReplies(std::size_t n) {
        std::unique_lock lock(mu);
        // The predicate covers replies that arrived before the wait began. After 10 seconds the
        // replies so far are returned, so a missing one shows up in the caller's comparison.
        cv.wait_for(lock, std::chrono::seconds{10}, [&] { return replies.size() >= n; });
        return replies;
    }
    void startLoop() {
        loop = std::thread([this] { app->outputLoop(ctx); });
    }
    // Ends the loop and checks that it returned.
    void stopLoop() {
        ctx->cancel();
        // join has no time limit of its own, so it runs in a separate task whose future can be
        // waited on with one.
        auto done = std::async(std::launch::async, [this] { loop.join(); });
        ASSERT_EQ(done.wait_for(std::chrono::seconds{10}), std::future_status::ready) << "output loop did not end";
    }

    FakeSender keys;
    std::unique_ptr<App> app;
    std::optional<IoThread> network;
    std::thread loop;
    std::shared_ptr<Context> ctx = Context::make();

    std::mutex mu;
    std::condition_variable cv;
    std::vector<Reply> replies;
    // Parallel to replies: the entry at an index belongs to the reply at that index.
    std::vector<std::size_t> scansAtReply;
};

struct HandleCase {
    const char* name;
    bool paused, test;
    std::string code;
    Reply reply;
    std::string log;
    std::vector<KeyCall> keys;
    std::optional<std::string> recorded;  // the recent scan's code; none when not recorded
};

class Handling : public HandleTest, public ::testing::WithParamInterface<HandleCase> {};

TEST_P(Handling, RefusesOrDeliversThenLogsRecordsAndReplies) {
    const HandleCase& c = GetParam();
    app->setPaused(c.paused);
    // Taken before the job is handled, as a lower bound for the time stored with the scan.
    auto before = std::chrono::system_clock::now();
    app->handle(job(c.code, c.test));

    EXPECT_EQ(keys.calls, c.keys);
    EXPECT_THAT(logged(), ElementsAre(c.log));
    // An assertion, because scansAtReply[0] is read below and exists only if a reply came.
    ASSERT_THAT(replies, ElementsAre(c.reply));
    auto scans = app->recentScans();
    if (!c.recorded) {
        EXPECT_TRUE(scans.empty());
        // For an unrecorded job the count must be zero at the reply as well as afterwards.
        EXPECT_EQ(scansAtReply[0], 0u);
    } else {
        ASSERT_EQ(scans.size(), 1u);
        EXPECT_EQ(scansAtReply[0], 1u) << "reply came before the scan was recorded";
        EXPECT_EQ(scans[0].Code, *c.recorded);
        EXPECT_EQ(scans[0].OK, c.reply.ok);
        EXPECT_EQ(scans[0].Action, c.reply.action);
        EXPECT_EQ(scans[0].Error, c.reply.error);
        EXPECT_GE(scans[0].At, before);
    }
}

const Reply paused{false, "", "Paused on the computer"}, nothing{false, "", "Nothing to type"};
INSTANTIATE_TEST_SUITE_P(
    Cases, Handling,
    ::testing::Values(
        HandleCase{"pausedRelayCode", true, false, "123", paused,
                   "scan not delivered (3 characters): Paused on the computer", {}, "123"},
        HandleCase{"pausedBeatsEmpty", true, false, "\r", paused,
                   "scan not delivered (0 characters): Paused on the computer", {}, ""},
        HandleCase{"onlyControls", false, false, std::string("\0\x1b", 2), nothing,
                   "scan not delivered (0 characters): Nothing to type", {}, ""},
        HandleCase{"pausedTestJobDeliveredNotRecorded", true, true, "123", {true, "typed", ""},
                   "scan typed (3 characters)", {{"123", false, AfterKey::enter}}, std::nullopt},
        HandleCase{"crlfOnlyIsOneEnter", false, false, "\r\n", {true, "typed", ""}, "scan typed (1 characters)",
                   {{"\n", false, AfterKey::enter}}, "\n"},
        HandleCase{"countsCodePoints", false, false, "é1", {true, "typed", ""}, "scan typed (2 characters)",
                   {{"é1", false, AfterKey::enter}}, "é1"},
        HandleCase{"cleanedBeforeDelivery", false, false, "A\r\nB\rC\u0085\u00a0", {true, "typed", ""},
                   "scan typed (5 characters)", {{"A\nBC\u00a0", false, AfterKey::enter}}, "A\nBC\u00a0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HandleTest, FailedCopyCarriesActionAndToolOutput) {
    keySender = sendKeys;
    // updateSettings returns something that tests true on failure, hence ASSERT_FALSE for success.
    ASSERT_FALSE(app->updateSettings("copy", "enter", std::nullopt));
    env.set("FAKE_STATUS_pbcopy", "1");
    env.set("FAKE_STDERR_pbcopy", " no pasteboard \n");
    app->handle(job("42"));
    // The action names what was attempted, even though ok is false; the log line goes by the
    // failure and says "not delivered".
    Reply want{false, "copied", "Couldn't copy: no pasteboard"};
    EXPECT_THAT(replies, ElementsAre(want));
    ASSERT_EQ(app->recentScans().size(), 1u);
    EXPECT_EQ(app->recentScans()[0].Action, "copied");
    EXPECT_EQ(app->recentScans()[0].Error, want.error);
    EXPECT_THAT(logged(), ElementsAre("scan not delivered (2 characters): Couldn't copy: no pasteboard"));
}

TEST_F(HandleTest, JobWithoutReplyIsHandledAndRecorded) {
    // The empty callback must not be called; recording and logging happen as for other jobs.
    app->handle(Job{"id", "7", false, nullptr});
    EXPECT_EQ(keys.calls.size(), 1u);
    EXPECT_EQ(app->recentScans().size(), 1u);
    EXPECT_THAT(logged(), ElementsAre("scan typed (1 characters)"));
}

TEST_F(HandleTest, LoopDeliversInOrderAndKeepsGoingAfterFailures) {
    // The first sender call fails. The empty job never reaches the sender, so job "3" is the
    // second call and succeeds.
    keys.failOn = 1;
    startLoop();
    send(job("1"));
    send(job(""));
    send(job("3"));
    auto got = waitReplies(3);
    EXPECT_THAT(got, ElementsAre(Reply{false, "typed", "keys failed"}, nothing, Reply{true, "typed", ""}));
    EXPECT_THAT(keys.calls, ElementsAre(KeyCall{"1", false, AfterKey::enter}, KeyCall{"3", false, AfterKey::enter}));
    stopLoop();
}

TEST_F(HandleTest, LoopEndsWhenContextEndsWhileWaiting) {
    startLoop();
    send(job("1"));
    // Waits until the first job has been answered, so that cancelling finds the loop with an empty
    // queue.
    waitReplies(1);
    stopLoop();
}

TEST_F(HandleTest, JobsQueuedBeforeTheContextEndedGetNoReply) {
    // Cancelled before the loop starts, so an ended context must win over jobs that are already
    // queued.
    ctx->cancel();
    send(job("1"));
    send(job("2"));
    startLoop();
    stopLoop();
    EXPECT_TRUE(replies.empty());
    EXPECT_TRUE(keys.calls.empty());
}

// A job that waits while another is delivered is dropped when the context ends meanwhile; the settings change
// made during the first delivery would have applied to it.
TEST_F(HandleTest, SettingsSnapshotAndCancellationDuringDelivery) {
    // A handshake with the sender: entered tells the test that the first delivery has begun, and
    // release lets that delivery finish.
    std::promise<void> entered, release;
    auto gate = release.get_future().share();
    std::atomic<int> n{0};
    keySender = [&](const std::string& text, bool paste, AfterKey after, const ToolLimits&) {
        std::lock_guard lock(keys.mu);
        keys.calls.push_back({text, paste, after});
        // Only the first call blocks. A later one would be recorded and return at once, so a
        // wrongly delivered second job would show up in keys.calls.
        if (n++ == 0) {
            entered.set_value();
            gate.wait();
        }
        return Error();
    };
    startLoop();
    send(job("1"));
    // From here the loop is held inside the first delivery, so the steps that follow all happen
    // during it.
    entered.get_future().wait();
    ASSERT_FALSE(app->updateSettings("type", "tab", std::nullopt));
    send(job("2"));
    // Must come before release: otherwise the loop could finish job 1 and take job 2 before it
    // sees the cancellation.
    ctx->cancel();
    release.set_value();
    stopLoop();
    EXPECT_THAT(replies, ElementsAre(Reply{true, "typed", ""}));
    EXPECT_THAT(keys.calls, ElementsAre(KeyCall{"1", false, AfterKey::enter}));
}

// Settings are read anew for a job when it is handled, so a change applies from the next job
// without a restart.
TEST_F(HandleTest, LaterJobsUseChangedSettings) {
    ASSERT_FALSE(app->updateSettings("type", "none", std::nullopt));
    app->handle(job("1"));
    ASSERT_FALSE(app->updateSettings("type", "tab", std::nullopt));
    app->handle(job("2"));
    EXPECT_THAT(keys.calls, ElementsAre(KeyCall{"1", false, AfterKey::none}, KeyCall{"2", false, AfterKey::tab}));
}

}  // namespace
