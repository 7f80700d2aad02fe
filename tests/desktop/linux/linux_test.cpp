// The Linux desktop backend against fake wl-copy and dialog tools. Typing, which needs a real X server or
// Wayland compositor, is tested in x11_keyboard_test.cpp and wayland_test.cpp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>

#include "base/platform.hpp"
#include "desktop/install.hpp"
#include "desktop/linux/install_linux.hpp"
#include "desktop/linux/output_linux.hpp"
#include "desktop/linux/plain_errors.hpp"
#include "desktop/output.hpp"
#include "fakes/fake_tool.hpp"
#include "support/captured_log.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

using Args = std::vector<std::string>;

// ---- Typing, copying and refusals through fake tools

class LinuxDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        installFakeTools(dir.str(), {"wl-copy", "zenity", "kdialog", "xmessage"}, env);
        toolPaths.wlCopy = dir.file("wl-copy");
        toolPaths.zenity = dir.file("zenity");
        toolPaths.kdialog = dir.file("kdialog");
        toolPaths.xmessage = dir.file("xmessage");
        env.set("DISPLAY", ":42");
        env.set("WAYLAND_DISPLAY", std::nullopt);
    }
    void TearDown() override { toolPaths = saved; }

    // What Korvane's log holds: the technical detail that the plain error leaves out.
    std::string logged() { return log.text(); }

    // Each recorded run as its tool's name, its arguments and its standard input.
    std::vector<std::pair<Args, std::string>> calls() {
        std::vector<std::pair<Args, std::string>> out;
        for (auto& c : readFakeCalls(dir.file("calls"))) {
            c.argv[0] = fs::path(c.argv[0]).filename().string();
            out.emplace_back(c.argv, c.input);
        }
        return out;
    }

    TempDir dir;
    ScopedEnv env;
    ToolPaths saved = toolPaths;
    CapturedLog log;
};

// Typing on Wayland runs no tool (wayland_test); where the compositor offers no clipboard protocol, copying runs
// wl-copy, which must not guess the type: "PASTED" passes for an HP-GL plot, which no text field pastes.
TEST_F(LinuxDesktop, WaylandCopiesPlainTextThroughWlCopy) {
    env.set("WAYLAND_DISPLAY", "wayland-0");
    ASSERT_FALSE(xdg::setClipboard("PASTED"));
    using Call = std::pair<Args, std::string>;
    EXPECT_THAT(calls(), ElementsAre(Call{{"wl-copy", "--type", "text/plain;charset=utf-8"}, "PASTED"}));
}

// Tools read their arguments and input in the character locale: whatever Korvane was started with, they get
// UTF-8, and the rest of the environment stays as it was.
TEST_F(LinuxDesktop, ToolsRunInAUtf8LocaleWhateverKorvaneHas) {
    for (std::optional<std::string> lcAll : {std::optional<std::string>{}, std::optional<std::string>{"C"},
                                              std::optional<std::string>{"zz_ZZ.UTF-8"}}) {
        fs::remove(dir.file("calls"));
        env.set("LC_ALL", lcAll);
        env.set("LANG", "C");
        env.set("WAYLAND_DISPLAY", "wayland-0");
        ASSERT_FALSE(xdg::setClipboard("Ωμέγα漢字😀"));
        auto runs = readFakeCalls(dir.file("calls"));
        ASSERT_EQ(runs.size(), 1u);
        for (const auto& run : runs) {
            EXPECT_THAT(run.envValues("LC_ALL"), ElementsAre("C.UTF-8")) << run.argv[0];
            EXPECT_THAT(run.envValues("LANG"), ElementsAre("C")) << run.argv[0];
            EXPECT_THAT(run.envValues("FAKE_RECORD"), ElementsAre(dir.file("calls"))) << run.argv[0];
        }
        EXPECT_EQ(runs[0].input, "Ωμέγα漢字😀");
    }
}

struct Refusal {
    const char* name;
    std::optional<std::string> display, wayland;
    std::string removed;                  // the tool taken away; empty for none
    std::optional<std::string> wantType;  // unchecked in X11 sessions, where typing needs a real server
    std::string wantCopy;
    std::string wantLogged;               // the detail the log keeps
};

class Refusals : public LinuxDesktop, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refusals, SayWhatToSetOrInstall) {
    const auto& c = GetParam();
    env.set("DISPLAY", c.display);
    env.set("WAYLAND_DISPLAY", c.wayland);
    if (!c.removed.empty()) fs::remove(dir.file(c.removed));
    if (c.wantType) {
        EXPECT_EQ(xdg::sendKeys("1", false, AfterKey::enter).text(), *c.wantType);
    }
    EXPECT_EQ(xdg::setClipboard("1").text(), c.wantCopy);
    EXPECT_THAT(logged(), HasSubstr(c.wantLogged));
    if (c.removed.empty()) {
        EXPECT_FALSE(fs::exists(dir.file("calls"))) << "no tool ran";
    }
}

const std::string noSession = xdg::errNoSession.text();

INSTANTIATE_TEST_SUITE_P(
    Cases, Refusals,
    ::testing::Values(
        Refusal{"noSession", std::nullopt, std::nullopt, "", noSession, noSession,
                "desktop: neither DISPLAY nor WAYLAND_DISPLAY is set"},
        Refusal{"emptyDisplay", "", "", "", noSession, noSession, "neither DISPLAY nor WAYLAND_DISPLAY is set"},
        // X11 needs no tool: Korvane holds the clipboard itself.
        Refusal{"noXServer", ":42", std::nullopt, "", std::nullopt,
                "Couldn't copy: the computer's clipboard isn't answering",
                "x11 clipboard: can't open the X display :42"},
        Refusal{"noWlCopy", std::nullopt, "wayland-0", "wl-copy",
                "Couldn't type: the computer's screen isn't answering",
                "Couldn't copy: this computer needs the wl-clipboard package installed",
                "wayland: can't reach the Wayland compositor (No such file or directory)"}),
    [](const auto& info) { return std::string(info.param.name); });

// The clerk reads what failed in their words; the log keeps the tool's own, trimmed.
TEST_F(LinuxDesktop, FailingToolSaysSoPlainlyAndLogsItsOutput) {
    env.set("FAKE_STATUS", "1");
    env.set("FAKE_STDERR", "  Failed to connect to a Wayland server\n");
    env.set("WAYLAND_DISPLAY", "wayland-0");
    Error e = xdg::setClipboard("1");
    EXPECT_TRUE(e.is(plain::errClipboardRefused)) << e.text();
    EXPECT_EQ(e.text(), "Couldn't copy: the clipboard didn't take the code");
    EXPECT_THAT(logged(), HasSubstr("wl-copy: Failed to connect to a Wayland server\n"));
}

// wl-copy stays behind as the selection's owner with our output pipe still open; the copy must not wait for it.
TEST_F(LinuxDesktop, ClipboardOwnerLeftBehindDoesNotHoldTheCopy) {
    env.set("WAYLAND_DISPLAY", "wayland-0");
    const std::string pidFile = dir.file("owner.pid");
    const std::string script = dir.file("wl-copy.sh");
    writeText(script, "#!/bin/sh\ncat > /dev/null\nsleep 60 &\necho $! > " + pidFile + "\n");
    ::chmod(script.c_str(), 0755);
    toolPaths.wlCopy = script;

    auto start = std::chrono::steady_clock::now();
    Error e = xdg::setClipboard("4006381333931");
    auto took = std::chrono::steady_clock::now() - start;
    pid_t owner = std::atoi(readText(pidFile).c_str());
    if (owner > 0) ::kill(owner, SIGKILL);

    EXPECT_FALSE(e) << e.text();
    EXPECT_GT(owner, 0);
    EXPECT_LT(took, std::chrono::seconds{30}) << "waited for the background owner";
}

TEST_F(LinuxDesktop, SetupNotesNameTheToolsAndWhetherTheyWereFound) {
    EXPECT_THAT(xdg::setupNotes(),
                ElementsAre("This is an X11 session.", "Korvane types and copies by itself here: no tool is needed."));

    // Whether a Wayland compositor lets Korvane type is its own answer (wayland_test); none runs here.
    env.set("WAYLAND_DISPLAY", "wayland-0");
    EXPECT_THAT(xdg::setupNotes(),
                ElementsAre("This is a Wayland session.",
                            "Korvane couldn't ask the desktop whether it may type: the computer's screen isn't "
                            "answering. Start Korvane from inside your desktop session.",
                            "Copying uses wl-copy (" + dir.file("wl-copy") + "): found."));

    env.set("DISPLAY", std::nullopt);
    env.set("WAYLAND_DISPLAY", std::nullopt);
    EXPECT_THAT(xdg::setupNotes(), ElementsAre(::testing::HasSubstr("neither DISPLAY nor WAYLAND_DISPLAY is set")));
}

TEST_F(LinuxDesktop, AlertUsesTheFirstDialogToolPresent) {
    const std::string msg = "-Can't start: <b>x</b>";
    xdg::showError(msg);
    fs::remove(dir.file("zenity"));
    xdg::showError(msg);
    fs::remove(dir.file("kdialog"));
    xdg::showError(msg);
    fs::remove(dir.file("xmessage"));
    xdg::showError(msg);  // nothing left: nothing runs
    env.set("DISPLAY", std::nullopt);
    fs::create_symlink(FAKE_TOOL, dir.file("zenity"));
    xdg::showError(msg);  // no session: nothing runs

    using Call = std::pair<Args, std::string>;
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
    EXPECT_THAT(e.value, ::testing::HasSubstr("Exec=\"/opt/my apps/100%%/a\\\\\"b\\\\\\\\c\\\\$\" --daemon --background\n"));
    EXPECT_TRUE(xdg::autostartEntry("/opt/a\nExec=evil/korvane").err) << "a line break would add lines";
}

class Autostart : public ::testing::Test {
protected:
    TempDir tmp;
    fs::path home = tmp.path / "home";
    fs::path entry = home / ".config" / "autostart" / "korvane.desktop";
    std::string installed{xdg::installedExe()};
    ScopedEnv home_{"HOME", home.c_str()};
    ScopedEnv xdgConfig_{"XDG_CONFIG_HOME", nullptr};
    mode_t savedMask_ = ::umask(022);
    void TearDown() override { ::umask(savedMask_); }
};

TEST_F(Autostart, OnlyTheInstalledCopyWritesTheEntryAndOffRemovesIt) {
    EXPECT_FALSE(xdg::setStartAtLogin(true, "/home/me/korvane/build/dev/korvane"));
    EXPECT_FALSE(fs::exists(home / ".config"));

    ASSERT_FALSE(xdg::setStartAtLogin(true, installed));
    EXPECT_EQ(readText(entry.string()), xdg::autostartEntry(installed).value);
    EXPECT_EQ(modeOf(entry), 0644u);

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
        ScopedEnv xdgConfig{"XDG_CONFIG_HOME", cfg.c_str()};
        ASSERT_FALSE(xdg::setStartAtLogin(true, installed));
        EXPECT_TRUE(fs::exists(cfg / "autostart" / "korvane.desktop"));
        EXPECT_FALSE(fs::exists(entry));
    }
    ScopedEnv noHome{"HOME", nullptr};
    EXPECT_TRUE(xdg::setStartAtLogin(true, installed));
    EXPECT_TRUE(xdg::autostartPath().err);
}

}  // namespace
