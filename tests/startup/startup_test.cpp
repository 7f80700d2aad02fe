/*
 * Checks where the program keeps its settings and what a start leaves behind. The ConfigDir tests
 * call configDir() in this process, with variables set by ScopedEnv and folders under a TempDir.
 * The Program tests run the built binary as a child, hand it an environment explicitly, and judge
 * it by exit status, output and the files it writes.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "base/folders.hpp"
#include "base/log.hpp"
#include "startup/startup.hpp"
#include "support/run_binary.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {


TEST(ConfigDir, EnvironmentFolderIsUsedUnchangedAndCreatedPrivate) {
    TempDir tmp;
    std::string want = tmp.file("a/b/settings");
    ScopedEnv env("KORVANE_CONFIG_DIR", want.c_str());
    auto got = configDir();
    ASSERT_FALSE(got.err) << got.err.text();
    EXPECT_EQ(got.value, want);
    EXPECT_EQ(modeOf(want), 0700u);
    // The missing parents are created on the way and must be private too, not just the last
    // folder.
    EXPECT_EQ(modeOf(tmp.file("a")), 0700u);
}

TEST(ConfigDir, EmptyEnvironmentFallsBackToTheUserFolder) {
    TempDir tmp;
    // An empty value counts as unset. XDG_CONFIG_HOME is removed as well, so that HOME decides the
    // expected path.
    ScopedEnv env("KORVANE_CONFIG_DIR", "");
    ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    ScopedEnv home("HOME", tmp.str().c_str());
    auto got = configDir();
    ASSERT_FALSE(got.err) << got.err.text();
#ifdef __APPLE__
    EXPECT_EQ(got.value, tmp.str() + "/Library/Application Support/Korvane");
#else
    EXPECT_EQ(got.value, tmp.str() + "/.config/Korvane");
#endif
    EXPECT_TRUE(fs::is_directory(got.value));
}

TEST(ConfigDir, NoHomeIsAnError) {
    ScopedEnv env("KORVANE_CONFIG_DIR", nullptr);
    ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    ScopedEnv home("HOME", nullptr);
    auto got = configDir();
    EXPECT_TRUE(got.err);
    EXPECT_EQ(got.value, "");
}

TEST(ConfigDir, AFileInTheWayIsAnError) {
    TempDir tmp;
    writeText(tmp.file("file"), "x");
    ScopedEnv env("KORVANE_CONFIG_DIR", tmp.file("file").c_str());
    EXPECT_TRUE(configDir().err);
}

// The real program, as a user starts it, without a desktop session: a fatal error's dialog must never wait for a
// click that no one gives.
TEST(Program, ExitStatuses) {
    TempDir tmp;
    auto help = runBinary(KORVANE_BIN, {"-help"}, cleanEnvironment({}));
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.output.find("-background"), std::string::npos);

    auto bad = runBinary(KORVANE_BIN, {"--nope"}, cleanEnvironment({"KORVANE_CONFIG_DIR=" + tmp.str()}));
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.output.find("-server URL"), std::string::npos);
    // Bad arguments end the run before a log is made, although the settings folder is given and
    // exists.
    EXPECT_FALSE(fs::exists(tmp.file("app.log")));

    auto noHome = runBinary(KORVANE_BIN, {}, cleanEnvironment({}));
    EXPECT_EQ(noHome.status, 1);
    EXPECT_NE(noHome.output.find("Can't find a folder for settings: "), std::string::npos) << noHome.output;

    // A folder of this name can't be read as a file by any user, while a file without read
    // permission would still open for root.
    std::filesystem::create_directory(tmp.file("config.json"));
    auto unreadable = runBinary(KORVANE_BIN, {"--background"},
                                cleanEnvironment({"KORVANE_CONFIG_DIR=" + tmp.str(), "HOME=" + tmp.str()}));
    EXPECT_EQ(unreadable.status, 1);
    EXPECT_NE(unreadable.output.find("Can't read settings: "), std::string::npos) << unreadable.output;
}

TEST(Program, StartsWritesItsSettingsAndStartLine) {
    TempDir tmp;
    std::string dir = tmp.file("fresh/settings");
    int pid = startBinary(KORVANE_BIN, {"--background", "--server", "http://127.0.0.1:9"},
                          cleanEnvironment({"KORVANE_CONFIG_DIR=" + dir, "KORVANE_DRY_RUN=1", "HOME=" + tmp.str()}),
                          tmp.file("out.txt"));
    // Must stop the test before kill, which takes a pid of 0 or -1 as a whole set of processes.
    ASSERT_GT(pid, 0);
    // Gives up after about 5 s (500 rounds of 10 ms). Only config.json is awaited, so the log
    // checks below need the start line written by then.
    for (int i = 0; i < 500 && !fs::exists(dir + "/config.json"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    EXPECT_EQ(modeOf(dir), 0700u);
    EXPECT_TRUE(std::regex_search(readText(dir + "/app.log"),
                                  std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Korvane [^ ]+ \([a-z]+/[a-z0-9]+\) starting\n)")));
    EXPECT_EQ(modeOf(dir + "/config.json"), 0600u);
}

}  // namespace
