/*
 * Checks starting at login, detaching and uninstalling. The first tests cover pure functions that
 * build or inspect text. LoginItemTest then runs the real file operations against a temporary home
 * folder, so HOME has to be redirected before any path is worked out. Functions returning Error
 * report success as false, which is why many checks expect false. Failures are forced with folders
 * that aren't empty or a file where a folder should be.
 */
#include "desktop/macos/install_darwin.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/log.hpp"
#include "base/platform.hpp"
#include "build_info.hpp"
#include "core/app.hpp"
#include "support/env.hpp"
#include "desktop/install.hpp"
#include "startup/startup.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

// A path that counts as inside a bundle. It needn't exist on disk, since the functions only look
// at its text.
const std::string bundleExe = "/Applications/Korvane.app/Contents/MacOS/korvane";

std::string readFile(const fs::path& p) { return readText(p.string()); }
void writeFile(const fs::path& p, const std::string& text) { writeText(p.string(), text); }


}  // namespace

// The path carries the characters that matter in XML: "&", "<" and ">" come out escaped, while
// both kinds of quotes stay as they are, which is valid in element text.
TEST(LaunchAgentPlist, IsTheFixedTemplateByteForByte) {
    const std::string want =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n"
        "<dict>\n"
        "\t<key>Label</key>\n"
        "\t<string>net.velmora.app</string>\n"
        "\t<key>ProgramArguments</key>\n"
        "\t<array>\n"
        "\t\t<string>/Users/a&amp;b/My &lt;Apps&gt;/K \"1\" 'x'.app/Contents/MacOS/korvane</string>\n"
        "\t\t<string>--daemon</string>\n"
        "\t\t<string>--background</string>\n"
        "\t</array>\n"
        "\t<key>RunAtLoad</key>\n"
        "\t<true/>\n"
        "\t<key>LimitLoadToSessionType</key>\n"
        "\t<string>Aqua</string>\n"
        "\t<key>ProcessType</key>\n"
        "\t<string>Interactive</string>\n"
        "</dict>\n"
        "</plist>\n";
    EXPECT_EQ(launchAgentPlist("/Users/a&b/My <Apps>/K \"1\" 'x'.app/Contents/MacOS/korvane"), want);
}

// One pass matters: replacing "<" first and "&" afterwards would turn "<" into "&amp;lt;" instead
// of "&lt;".
TEST(XmlEscape, ReplacesOnlyAmpersandAndAngleBracketsInOnePass) {
    struct Case {
        std::string in, want;
    };
    for (const Case& c : std::vector<Case>{
             {"", ""},
             {"/Applications/Korvane.app", "/Applications/Korvane.app"},
             {"a&b", "a&amp;b"},
             {"<>", "&lt;&gt;"},
             {"&amp;", "&amp;amp;"},  // already-escaped text is escaped again, not left alone
             {"\"quoted\" 'single'", "\"quoted\" 'single'"},
             {"caf\xc3\xa9 &", "caf\xc3\xa9 &amp;"},
         }) {
        EXPECT_EQ(xmlEscape(c.in), c.want) << c.in;
    }
}

// The text ".app/Contents/MacOS/" must appear with its closing slash, so a path ending at the
// MacOS folder fails, while a program in a folder further down passes.
TEST(InBundlePath, LooksForTheBundleFolderCaseSensitively) {
    struct Case {
        std::string exe;
        bool want;
    };
    for (const Case& c : std::vector<Case>{
             {bundleExe, true},
             {"/Users/me/Downloads/Korvane 2.app/Contents/MacOS/korvane", true},
             {"/x/Outer.app/Contents/MacOS/inner/bin", true},
             {"/Applications/Korvane.APP/Contents/MacOS/korvane", false},
             {"/Applications/Korvane.app/Contents/macos/korvane", false},
             {"/Applications/Korvane.app/Contents/MacOS", false},
             {"/Applications/Korvane.app/Contents/Resources/korvane", false},
             {"/usr/local/bin/korvane", false},
             {"", false},
         }) {
        EXPECT_EQ(inBundlePath(c.exe), c.want) << c.exe;
    }
}

TEST(DetachArgs, PassOnBackgroundAndOnlyANonDefaultServer) {
    // The order is fixed: --daemon, then --background, then --server with its value. An empty
    // server also differs from the default, so it is passed on as an empty argument rather than
    // dropped.
    const std::string def(defaultServer);
    struct Case {
        bool background;
        std::string server;
        std::vector<std::string> want;
    };
    for (const Case& c : std::vector<Case>{
             {false, def, {"--daemon"}},
             {true, def, {"--daemon", "--background"}},
             {false, "http://127.0.0.1:9", {"--daemon", "--server", "http://127.0.0.1:9"}},
             // Compared as written: a trailing "/" makes it differ from the default.
             {true, def + "/", {"--daemon", "--background", "--server", def + "/"}},
             {false, "", {"--daemon", "--server", ""}},
         }) {
        EXPECT_EQ(detachArgs(c.background, c.server), c.want) << c.background << " " << c.server;
    }
}

TEST(Detach, NeverFromOutsideABundleOrAsDaemon) {
    // The test binary lies outside any bundle, so neither call may start anything.
    ASSERT_FALSE(inBundle());
    EXPECT_FALSE(detach(false, false, std::string(defaultServer)));
    EXPECT_FALSE(detach(true, true, std::string(defaultServer)));
}

// A temporary HOME (restored afterwards) and a fixed umask, so the file modes are the ones Korvane asks for.
class LoginItemTest : public ::testing::Test {
protected:
    // HOME already names this folder, as the fields are set up before SetUp runs; only now does it
    // come into being.
    void SetUp() override { fs::create_directory(home); }
    // The log is reset here because a test may have pointed it into tmp, which is removed when the
    // fields are destroyed after this.
    void TearDown() override {
        resetLog();
        ::umask(savedMask_);
    }

    // The order of these fields matters. The paths are built from one another, and home_ below
    // reads home. Destruction runs backwards, so the environment is restored before the folder
    // goes.
    TempDir tmp;
    fs::path root = tmp.path;
    fs::path home = root / "home";
    fs::path agentDir = home / "Library" / "LaunchAgents";
    fs::path agent = agentDir / "net.velmora.app.plist";

    // This system's login item, for the tests of what every system shares.
    static fs::path loginItem() { return loginItemPath().value; }

private:
    ScopedEnv home_{"HOME", home.c_str()};
    // Unset so that a value from the user's session can't send the xdg login item outside the
    // temporary home.
    ScopedEnv xdgConfig_{"XDG_CONFIG_HOME", nullptr};
    // umask() returns the old mask as it sets the new one, so this one line does both. With 022 a
    // file asked for as 0666 gets 0644, and a folder asked for as 0777 gets 0755.
    mode_t savedMask_ = ::umask(022);
};

TEST_F(LoginItemTest, AgentPathIsInTheHomeLaunchAgentsFolder) {
    auto p = darwin::launchAgentPath();
    ASSERT_FALSE(p.err) << p.err.text();
    EXPECT_EQ(p.value, agent.string());
}

TEST_F(LoginItemTest, WithoutAHomeFolderNothingIsWrittenAnywhere) {
    // Unset and empty are separate cases: an empty HOME that was simply joined would give a path
    // such as "Library/LaunchAgents", relative to wherever the program runs.
    for (bool emptyHome : {false, true}) {
        SCOPED_TRACE(emptyHome ? "HOME empty" : "HOME unset");
        if (emptyHome)
            ::setenv("HOME", "", 1);
        else
            ::unsetenv("HOME");
        // Run from a fresh folder: a path relative to the current folder would show up here.
        fs::path cwd = fs::current_path();
        fs::path work = root / (emptyHome ? "cwd-empty" : "cwd-unset");
        fs::create_directory(work);
        fs::current_path(work);
        // Results are only collected here and checked after the old folder is restored, so that a
        // failing check can't leave later tests in a folder that is about to be removed.
        auto p = darwin::launchAgentPath();
        Error on = darwin::setStartAtLogin(true, bundleExe);
        // Turning off needs the path as well, so it has to report the missing home instead of
        // claiming success.
        Error off = darwin::setStartAtLogin(false, bundleExe);
        fs::current_path(cwd);
        EXPECT_TRUE(p.err);
        EXPECT_TRUE(on);
        EXPECT_TRUE(off);
        EXPECT_TRUE(fs::is_empty(work));
    }
}

TEST_F(LoginItemTest, OnInsideABundleWritesThePlistWithItsModes) {
    ASSERT_FALSE(darwin::setStartAtLogin(true, bundleExe));
    EXPECT_EQ(readFile(agent), launchAgentPlist(bundleExe));
    EXPECT_EQ(modeOf(agent), 0644u);
    // Neither Library nor LaunchAgents existed before, so both modes come from the call itself.
    EXPECT_EQ(modeOf(agentDir), 0755u);
    EXPECT_EQ(modeOf(home / "Library"), 0755u);

    // Twice in a row: the same bytes again.
    ASSERT_FALSE(darwin::setStartAtLogin(true, bundleExe));
    EXPECT_EQ(readFile(agent), launchAgentPlist(bundleExe));
}

TEST_F(LoginItemTest, ExistingFileIsTruncatedInPlaceAndKeepsItsMode) {
    fs::create_directories(agentDir);
    writeFile(agent, std::string(4000, 'x'));  // longer than the plist, so a missing truncate shows
    ::chmod(agent.c_str(), 0600);
    struct stat before {};
    ASSERT_EQ(::stat(agent.c_str(), &before), 0);

    const std::string moved = "/Users/me/Desktop/Korvane.app/Contents/MacOS/korvane";
    ASSERT_FALSE(darwin::setStartAtLogin(true, moved));

    struct stat after {};
    ASSERT_EQ(::stat(agent.c_str(), &after), 0);
    EXPECT_EQ(readFile(agent), launchAgentPlist(moved));
    // The creation mode applies to new files only, so the 0600 set above must survive.
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    // The same inode number means the file was written in place. Writing a new file and renaming
    // it over the old one, as config.json is saved, would change it.
    EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST_F(LoginItemTest, OnOutsideABundleTouchesNothing) {
    // Outside a bundle this is a success that does nothing, not an error, so callers needn't test
    // for it first.
    EXPECT_FALSE(darwin::setStartAtLogin(true, "/usr/local/bin/korvane"));
    EXPECT_FALSE(fs::exists(home / "Library"));

    // An agent file written earlier by a bundled copy stays too.
    ASSERT_FALSE(darwin::setStartAtLogin(true, bundleExe));
    // The plist must go on naming the bundled program; pointing it at a loose binary would start
    // the wrong one at login.
    EXPECT_FALSE(darwin::setStartAtLogin(true, "/usr/local/bin/korvane"));
    EXPECT_EQ(readFile(agent), launchAgentPlist(bundleExe));
}

TEST_F(LoginItemTest, OffRemovesTheFileInsideOrOutsideABundle) {
    // Removal must not depend on the program's path, so a bundled, a loose and an empty one are
    // tried.
    for (const std::string& exe : {bundleExe, std::string("/usr/local/bin/korvane"), std::string()}) {
        SCOPED_TRACE(exe);
        fs::create_directories(agentDir);
        writeFile(agent, "old");
        EXPECT_FALSE(darwin::setStartAtLogin(false, exe));
        EXPECT_FALSE(fs::exists(agent));
        EXPECT_TRUE(fs::is_directory(agentDir));  // the folder stays
        EXPECT_FALSE(darwin::setStartAtLogin(false, exe)) << "a missing file is success";
    }
}

TEST_F(LoginItemTest, FailuresAreReturned) {
    // Home is a plain file: the folder can't be made.
    fs::remove(home);
    // With a file in place of the home folder, Library can't be created beneath it.
    writeFile(home, "");
    EXPECT_TRUE(darwin::setStartAtLogin(true, bundleExe));
    fs::remove(home);

    // The agent path is a folder that isn't empty: neither writing nor removing works.
    fs::create_directories(agent / "inside");
    Error on = darwin::setStartAtLogin(true, bundleExe);
    Error off = darwin::setStartAtLogin(false, bundleExe);
    EXPECT_TRUE(on);
    ASSERT_TRUE(off);
    // The message has to name the path, as it is what ends up in the log.
    EXPECT_THAT(off.text(), ::testing::HasSubstr(agent.string()));
}

// Uses this system's own login item rather than the macOS one, so the test holds on every desktop
// it is built for.
TEST_F(LoginItemTest, ApplyFollowsTheSettingAndLogsFailures) {
    const fs::path item = loginItem();
    fs::path dir = root / "settings";
    fs::create_directory(dir);
    // Sends the log to app.log in the temporary settings folder, where it is read back below.
    setupLog(dir.string());

    // The test binary isn't in a bundle: on writes nothing and logs nothing.
    Config cfg;
    cfg.StartAtLogin = true;
    auto onApp = newApp(cfg, dir.string(), std::string(defaultServer));
    applyStartAtLogin(*onApp);
    EXPECT_FALSE(fs::exists(item));

    // Off removes an existing item file.
    fs::create_directories(item.parent_path());
    writeFile(item, "old");
    cfg.StartAtLogin = false;
    // A second app is made because changing cfg doesn't reach the one already built from it.
    auto offApp = newApp(cfg, dir.string(), std::string(defaultServer));
    applyStartAtLogin(*offApp);
    EXPECT_FALSE(fs::exists(item));
    // Neither the skipped write nor the successful removal may leave a line in the log.
    EXPECT_EQ(readFile(dir / "app.log"), "");

    // A removal that fails is logged, and nothing else happens.
    fs::create_directories(item / "inside");
    applyStartAtLogin(*offApp);
    std::string log = readFile(dir / "app.log");
    // One line: a ten-character date, an eight-character time, the prefix and an error naming the
    // item. The path is used as a pattern here, where its dots match themselves among other
    // characters.
    EXPECT_THAT(log, ::testing::MatchesRegex("[0-9/]{10} [0-9:]{8} start at login: .*" + item.string() + ".*\n"));
    // The failure doesn't switch the setting back on.
    EXPECT_FALSE(offApp->config().StartAtLogin);
}

TEST_F(LoginItemTest, UninstallFilesRemovesSettingsFolderAndAgent) {
    const fs::path item = loginItem();
    fs::path dir = root / "settings";
    // The nested folder makes sure that the settings are removed with their whole contents, not
    // just the files at the top.
    fs::create_directories(dir / "sub");
    writeFile(dir / "config.json", "{}");
    writeFile(dir / "sub" / "x", "y");
    fs::create_directories(item.parent_path());
    writeFile(item, "old");

    EXPECT_FALSE(uninstallFiles(dir.string()));
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_FALSE(fs::exists(item));
    // Only the item itself goes; its folder may hold other programs' login items.
    EXPECT_TRUE(fs::exists(item.parent_path()));

    // Nothing left to remove is success too.
    EXPECT_FALSE(uninstallFiles(dir.string()));
}

TEST_F(LoginItemTest, UninstallFilesIgnoresAnAgentItCantRemove) {
    const fs::path item = loginItem();
    fs::path dir = root / "settings";
    fs::create_directories(dir);
    // The login item can't be removed, yet the settings folder must still go and the result must
    // still be success.
    fs::create_directories(item / "inside");
    EXPECT_FALSE(uninstallFiles(dir.string()));
    EXPECT_FALSE(fs::exists(dir));
}

TEST_F(LoginItemTest, UninstallPrintsTheClosingMessage) {
    const fs::path item = loginItem();
    fs::path dir = root / "settings";
    fs::create_directories(dir);
    writeFile(dir / "config.json", "{}");
    fs::create_directories(item.parent_path());
    writeFile(item, "old");

    ::testing::internal::CaptureStdout();
    // Capture covers only this call, and is ended before the first check so that test output isn't
    // swallowed.
    Error e = uninstall(dir.string());
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(e) << e.text();
    // The message depends on where the running program lies, so the expected text is built from
    // the same currentExe().
    EXPECT_EQ(out, uninstallDoneText(currentExe()));
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_FALSE(fs::exists(item));
}

TEST(UninstallText, TellsWhatIsLeftOnEachDesktop) {
    const struct {
        Desktop desktop;
        std::string want;
    } cases[] = {
        {Desktop::darwin,
         "Removed the login item and settings. Drag Korvane from Applications to the Trash to finish.\n"},
        {Desktop::xdg, "Removed the login item and settings. Delete /usr/local/bin/korvane to finish.\n"},
    };
    // activeDesktop is shared by the whole process, so it is put back at the end. The checks
    // between are EXPECT, which carry on after a failure and so still reach that line.
    const Desktop saved = activeDesktop;
    for (const auto& c : cases) {
        activeDesktop = c.desktop;
        EXPECT_EQ(uninstallDoneText("/usr/local/bin/korvane"), c.want);
    }
    activeDesktop = Desktop::xdg;
    // With no known program path the sentence falls back to "the korvane program" instead of
    // leaving a gap.
    EXPECT_EQ(uninstallDoneText(""), "Removed the login item and settings. Delete the korvane program to finish.\n");
    activeDesktop = saved;
}
