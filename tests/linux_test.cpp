// The Linux desktop backend against fake xdotool, xclip, wl-copy and dialog tools.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>

#include "fakes/fake_tool.hpp"
#include "install_linux.hpp"
#include "output.hpp"
#include "platform.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using xdg::ToolRun;

namespace {

using Args = std::vector<std::string>;

// ---- The typing runs

struct RunsCase {
    // Becomes the end of the generated test name, so GoogleTest needs it unique within the suite
    // and made of letters, digits and underscores.
    const char* name;
    std::string text;
    bool paste;
    std::string after;
    // The expected runs in order, each an argument list and a second string, which is empty in all
    // these cases. An empty list means that no tool has to run.
    std::vector<ToolRun> want;
};

class KeyRuns : public ::testing::TestWithParam<RunsCase> {};

// Compares whole lists, so an extra run, a missing one or a changed order fails as well as a wrong
// argument.
TEST_P(KeyRuns, Table) {
    const auto& c = GetParam();
    EXPECT_EQ(xdg::keyRuns(c.text, c.paste, c.after), c.want);
}

// The "--" ends the options, so a code such as "-x" is typed and not read as a flag.
Args typed(const std::string& text) { return {"type", "--clearmodifiers", "--delay", "12", "--", text}; }

// The key pressed afterwards is not a run of its own: "enter" appends a newline to the text and
// "tab" a tab character, so code and key go out together. That is why an empty text with "enter"
// still types "\n", while an empty text with "none" gives no run at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeyRuns,
    ::testing::Values(
        RunsCase{"x11CodeAndEnterInOneRun", "4006381333931", false, "enter", {{typed("4006381333931\n"), ""}}},
        RunsCase{"x11SeparatorsAndTab", "a\nb\tc", false, "tab", {{typed("a\nb\tc\t"), ""}}},
        RunsCase{"x11NoneAddsNothing", "-x", false, "none", {{typed("-x"), ""}}},
        RunsCase{"x11Paste", "", true, "", {{{"key", "--clearmodifiers", "ctrl+v"}, ""}}},
        RunsCase{"x11AfterKeyAlone", "", false, "enter", {{typed("\n"), ""}}},
        RunsCase{"nothingToPress", "", false, "none", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Typing, copying and refusals through fake tools

class LinuxDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        // All six names link to one binary, which takes the name it was started under from
        // argv[0].
        for (const char* name : {"xdotool", "xclip", "wl-copy", "zenity", "kdialog", "xmessage"})
            ASSERT_EQ(::symlink(FAKE_TOOL, dir.file(name).c_str()), 0);
        // The backend finds its tools through this global, so each path has to point at a link
        // before a test calls into it. Otherwise a real tool could type into or copy on the
        // machine running the tests.
        toolPaths.xdotool = dir.file("xdotool");
        toolPaths.xclip = dir.file("xclip");
        toolPaths.wlCopy = dir.file("wl-copy");
        toolPaths.zenity = dir.file("zenity");
        toolPaths.kdialog = dir.file("kdialog");
        toolPaths.xmessage = dir.file("xmessage");
        // Values inherited from the caller's environment would change the output or exit status of
        // the fakes. A test sets the ones it wants after this.
        for (std::string name : {"OUTPUT", "STDERR", "STATUS", "ECHO"}) env.set("FAKE_" + name, std::nullopt);
        env.set("FAKE_RECORD", dir.file("calls"));
        // An X11 session is the default here. The display number needn't exist, since the fakes
        // never open it.
        env.set("DISPLAY", ":42");
        env.set("WAYLAND_DISPLAY", std::nullopt);
        env.set("XDG_RUNTIME_DIR", dir.str());  // no compositor there
    }
    // toolPaths outlives the fixture, so the original paths go back for whatever test runs next in
    // this process.
    void TearDown() override { toolPaths = saved; }

    // Each recorded run as its tool's name, its arguments and its standard input.
    std::vector<std::pair<Args, std::string>> calls() {
        std::vector<std::pair<Args, std::string>> out;
        // The record file is parsed afresh on each call, and a run whose record is incomplete is
        // left out.
        for (auto& c : readFakeCalls(dir.file("calls"))) {
            // argv[0] is the full path of the link in the temporary folder, which differs from run
            // to run. Only its last part can be compared with a fixed name.
            c.argv[0] = fs::path(c.argv[0]).filename().string();
            out.emplace_back(c.argv, c.input);
        }
        return out;
    }

    TempDir dir;
    EnvVars env;
    // Copied while the fixture is being constructed, which is before SetUp overwrites the global.
    ToolPaths saved = toolPaths;
};

TEST_F(LinuxDesktop, X11TypesOneRunAndCopiesThroughXclip) {
    // An Error is true when it holds a failure, so ASSERT_FALSE here demands success.
    ASSERT_FALSE(xdg::sendKeys("40\t06", false, "enter"));
    ASSERT_FALSE(xdg::sendKeys("", true, ""));
    ASSERT_FALSE(xdg::setClipboard("4006381333931"));
    using Call = std::pair<Args, std::string>;
    // The typed text travels as an argument and the copied text on standard input. The tab inside
    // the code stays as it is, and "enter" shows up as the final newline.
    EXPECT_THAT(calls(), ElementsAre(Call{{"xdotool", "type", "--clearmodifiers", "--delay", "12", "--", "40\t06\n"}, ""},
                                     Call{{"xdotool", "key", "--clearmodifiers", "ctrl+v"}, ""},
                                     Call{{"xclip", "-selection", "clipboard"}, "4006381333931"}));
}

// Typing on Wayland runs no tool (wayland_test); copying runs wl-copy, which must not guess the type: "PASTED"
// passes for an HP-GL plot, which no text field pastes.
TEST_F(LinuxDesktop, WaylandCopiesPlainTextThroughWlCopy) {
    // DISPLAY is still ":42" from SetUp, so this also shows that Wayland is preferred when both
    // variables are set.
    env.set("WAYLAND_DISPLAY", "wayland-0");
    ASSERT_FALSE(xdg::setClipboard("PASTED"));
    using Call = std::pair<Args, std::string>;
    EXPECT_THAT(calls(), ElementsAre(Call{{"wl-copy", "--type", "text/plain;charset=utf-8"}, "PASTED"}));
}

// One broken setup and the texts expected from typing and from copying in it. An empty expected
// text means that the action succeeds.
struct Refusal {
    const char* name;
    std::optional<std::string> display, wayland;
    std::string removed;  // the tool taken away; empty for none
    std::string wantType, wantCopy;
};

class Refusals : public LinuxDesktop, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refusals, SayWhatToSetOrInstall) {
    const auto& c = GetParam();
    // std::nullopt unsets the variable, while "" sets it to an empty value. The first two cases
    // show that both count as having no session.
    env.set("DISPLAY", c.display);
    env.set("WAYLAND_DISPLAY", c.wayland);
    if (!c.removed.empty()) fs::remove(dir.file(c.removed));
    EXPECT_EQ(xdg::sendKeys("1", false, "enter").text(), c.wantType);
    EXPECT_EQ(xdg::setClipboard("1").text(), c.wantCopy);
    // Only the cases without a session leave `removed` empty. With one tool gone the other may
    // still run rightly: without xdotool, xclip still copies and creates the record. The fake
    // creates that file when it runs, so a missing file proves that nothing ran.
    if (c.removed.empty()) {
        EXPECT_FALSE(fs::exists(dir.file("calls"))) << "no tool ran without a session";
    }
}

const std::string noSession = xdg::errNoSession.text();

// In the last case typing fails for a reason other than the missing wl-copy: XDG_RUNTIME_DIR is
// the temporary folder, which holds no compositor socket, hence "No such file or directory".
INSTANTIATE_TEST_SUITE_P(
    Cases, Refusals,
    ::testing::Values(
        Refusal{"noSession", std::nullopt, std::nullopt, "", noSession, noSession},
        Refusal{"emptyDisplay", "", "", "", noSession, noSession},
        Refusal{"noXdotool", ":42", std::nullopt, "xdotool", "xdotool isn't installed: install the xdotool package", ""},
        Refusal{"noXclip", ":42", std::nullopt, "xclip", "", "xclip isn't installed: install the xclip package"},
        Refusal{"noWlCopy", std::nullopt, "wayland-0", "wl-copy",
                "Couldn't type: can't reach the Wayland compositor (No such file or directory)",
                "wl-copy isn't installed: install the wl-clipboard package"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LinuxDesktop, FailingToolsGiveTheirTrimmedOutput) {
    // Without a tool name at the end, these settings apply to each fake, so typing and copying
    // fail with the same message.
    env.set("FAKE_STATUS", "1");
    env.set("FAKE_STDERR", "  Error: Can't open display: :42\n");
    // The two leading spaces and the final newline are gone, and the prefix tells which action
    // failed.
    EXPECT_EQ(xdg::sendKeys("1", false, "none").text(), "Couldn't type: Error: Can't open display: :42");
    EXPECT_EQ(xdg::setClipboard("1").text(), "Couldn't copy: Error: Can't open display: :42");
}

// xclip stays behind as the selection's owner with our output pipe still open; the copy must not wait for it.
TEST_F(LinuxDesktop, ClipboardOwnerLeftBehindDoesNotHoldTheCopy) {
    const std::string pidFile = dir.file("owner.pid");
    const std::string script = dir.file("xclip.sh");
    // The script reads its input to the end and then leaves a sleep behind that inherits its
    // output descriptors. The script itself exits at once, so only the sleep keeps the pipe open.
    // "$!" is the pid of the sleep, saved so the test can end it.
    writeText(script, "#!/bin/sh\ncat > /dev/null\nsleep 60 &\necho $! > " + pidFile + "\n");
    ::chmod(script.c_str(), 0755);
    toolPaths.xclip = script;

    auto start = std::chrono::steady_clock::now();
    Error e = xdg::setClipboard("4006381333931");
    auto took = std::chrono::steady_clock::now() - start;
    pid_t owner = std::atoi(readText(pidFile).c_str());
    // Comes before the checks so that a failing one leaves no process behind. The guard matters:
    // atoi gives 0 for an empty file, and kill with pid 0 would signal the test's own process
    // group.
    if (owner > 0) ::kill(owner, SIGKILL);

    EXPECT_FALSE(e) << e.text();
    EXPECT_GT(owner, 0);
    // A copy that waited for the pipe to close would take the full 60 s of the sleep. Half of that
    // leaves ample room for a slow machine.
    EXPECT_LT(took, std::chrono::seconds{30}) << "waited for the background owner";
}

TEST_F(LinuxDesktop, SetupNotesNameTheToolsAndWhetherTheyWereFound) {
    // With one tool present and one removed, both wordings appear in the same list of notes.
    fs::remove(dir.file("xclip"));
    EXPECT_THAT(xdg::setupNotes(),
                ElementsAre("This is an X11 session.", "Typing uses xdotool (" + dir.file("xdotool") + "): found.",
                            "Copying uses xclip (" + dir.file("xclip") +
                                "): not found, install the xclip package."));

    // Whether a Wayland compositor lets Korvane type is its own answer (wayland_test); none runs here.
    env.set("WAYLAND_DISPLAY", "wayland-0");
    EXPECT_THAT(xdg::setupNotes(),
                ElementsAre("This is a Wayland session.",
                            "Korvane couldn't ask the Wayland compositor whether it may type: can't reach the Wayland "
                            "compositor (No such file or directory). Start Korvane from inside your desktop session.",
                            "Copying uses wl-copy (" + dir.file("wl-copy") + "): found."));

    env.set("DISPLAY", std::nullopt);
    env.set("WAYLAND_DISPLAY", std::nullopt);
    // Without a session there is a single note, and no lines about tools follow.
    EXPECT_THAT(xdg::setupNotes(), ElementsAre(::testing::HasSubstr("neither DISPLAY nor WAYLAND_DISPLAY is set")));
}

TEST_F(LinuxDesktop, AlertUsesTheFirstDialogToolPresent) {
    // The leading dash could pass for an option and the tags for markup, so each dialog tool has
    // to show this text literally.
    const std::string msg = "-Can't start: <b>x</b>";
    xdg::showError(msg);
    fs::remove(dir.file("zenity"));
    xdg::showError(msg);
    fs::remove(dir.file("kdialog"));
    xdg::showError(msg);
    fs::remove(dir.file("xmessage"));
    xdg::showError(msg);  // nothing left: nothing runs
    env.set("DISPLAY", std::nullopt);
    // The link is put back so that a missing session, not a missing tool, is what keeps the last
    // alert from running anything.
    fs::create_symlink(FAKE_TOOL, dir.file("zenity"));
    xdg::showError(msg);  // no session: nothing runs

    using Call = std::pair<Args, std::string>;
    // Five alerts leave three records. zenity gets the text joined to its option with markup
    // turned off, and xmessage reads it from standard input.
    EXPECT_THAT(calls(),
                ElementsAre(Call{{"zenity", "--error", "--no-markup", "--title=Korvane", "--text=" + msg}, ""},
                            Call{{"kdialog", "--title", "Korvane", "--error", msg}, ""},
                            Call{{"xmessage", "-center", "-title", "Korvane", "-file", "-"}, msg}));
}

// ---- The autostart entry

TEST(AutostartEntry, IsTheFixedTextByteForByte) {
    auto e = xdg::autostartEntry("/usr/local/bin/korvane");
    ASSERT_FALSE(e.err);
    EXPECT_EQ(e.value,
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Korvane\n"
              "Comment=Types the barcodes your phone scans\n"
              "Exec=/usr/local/bin/korvane --daemon --background\n"
              "Icon=korvane\n"
              "Terminal=false\n"
              "NoDisplay=true\n"
              "X-GNOME-Autostart-enabled=true\n");
}

TEST(AutostartEntry, QuotesAndEscapesTheExecutable) {
    auto e = xdg::autostartEntry(R"(/opt/my apps/100%/a"b\c$)");
    ASSERT_FALSE(e.err);
    // Two layers of escaping add up. Quoting puts a backslash before a quote, a backslash and a
    // dollar sign, and the desktop file's string rules then double each backslash. In the file a
    // quote therefore has two backslashes before it, a single backslash becomes four, and "$" has
    // two before it. "%" is doubled because a single one starts a field code.
    EXPECT_THAT(e.value, ::testing::HasSubstr("Exec=\"/opt/my apps/100%%/a\\\\\"b\\\\\\\\c\\\\$\" --daemon --background\n"));
    EXPECT_TRUE(xdg::autostartEntry("/opt/a\nExec=evil/korvane").err) << "a line break would add lines";
}

// Points HOME into a temporary folder so that no test touches the real login entry. The members
// depend on their order, since the paths are built from `tmp` and HOME is set from `home`. Nothing
// creates `home` beforehand, so writing the entry has to create the folders too.
class Autostart : public ::testing::Test {
protected:
    TempDir tmp;
    fs::path home = tmp.path / "home";
    fs::path entry = home / ".config" / "autostart" / "korvane.desktop";
    std::string installed{xdg::installedExe()};
    ScopedEnv home_{"HOME", home.c_str()};
    ScopedEnv xdgConfig_{"XDG_CONFIG_HOME", nullptr};
    // The umask belongs to the whole process. Fixing it at 022 makes the expected file mode
    // independent of the shell that started the tests, and TearDown puts the old one back.
    mode_t savedMask_ = ::umask(022);
    void TearDown() override { ::umask(savedMask_); }
};

TEST_F(Autostart, OnlyTheInstalledCopyWritesTheEntryAndOffRemovesIt) {
    // Declining to write for a copy that isn't the installed one counts as success, and not even
    // the .config folder is created.
    EXPECT_FALSE(xdg::setStartAtLogin(true, "/home/me/korvane/build/dev/korvane"));
    EXPECT_FALSE(fs::exists(home / ".config"));

    ASSERT_FALSE(xdg::setStartAtLogin(true, installed));
    EXPECT_EQ(readText(entry.string()), xdg::autostartEntry(installed).value);
    struct stat st {};
    ASSERT_EQ(::stat(entry.c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type, which st_mode also holds.
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // A build-tree copy leaves the installed copy's entry alone, but turning the setting off removes it.
    EXPECT_FALSE(xdg::setStartAtLogin(true, "/tmp/korvane"));
    EXPECT_TRUE(fs::exists(entry));
    EXPECT_FALSE(xdg::setStartAtLogin(false, "/tmp/korvane"));
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(xdg::setStartAtLogin(false, installed)) << "a missing entry is success";
}

TEST_F(Autostart, FollowsXdgConfigHomeAndNeedsAFolder) {
    fs::path cfg = tmp.path / "cfg";
    {
        // Lives only inside this block. After it XDG_CONFIG_HOME is unset again, which the last
        // two checks rely on.
        ScopedEnv xdgConfig{"XDG_CONFIG_HOME", cfg.c_str()};
        ASSERT_FALSE(xdg::setStartAtLogin(true, installed));
        EXPECT_TRUE(fs::exists(cfg / "autostart" / "korvane.desktop"));
        EXPECT_FALSE(fs::exists(entry));
    }
    ScopedEnv noHome{"HOME", nullptr};
    // With neither variable set there is no folder to derive the path from, so turning the setting
    // on reports an error instead of picking some other place.
    EXPECT_TRUE(xdg::setStartAtLogin(true, installed));
    EXPECT_TRUE(xdg::autostartPath().err);
}

}  // namespace
