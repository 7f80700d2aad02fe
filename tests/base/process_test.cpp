/*
 * Runs a small fake tool through runTool, startTool and startDetached and compares what the tool
 * recorded with what the caller asked for. FAKE_* variables set through the fixture's env steer
 * the tool, and FAKE_RECORD names the file where it notes its arguments, environment, input and
 * more, which calls and waitForFakeCalls read back. runTool waits for the tool, so its record can
 * be read at once; the other two return while the tool may still run, so their tests wait for the
 * record.
 */
#include "base/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include "fakes/fake_tool.hpp"
#include "support/temp_dir.hpp"

namespace {

class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Values left in the surrounding environment would steer the fake tool, so each test
        // starts with these unset.
        for (const char* name : {"FAKE_OUTPUT", "FAKE_STDERR", "FAKE_STATUS", "FAKE_ECHO", "FAKE_HANG"})
            env.set(name, std::nullopt);
        env.set("FAKE_RECORD", record);
    }
    std::vector<FakeCall> calls() const { return readFakeCalls(record); }

    // Declared before record, whose initializer uses it: members are initialized in declaration
    // order.
    TempDir dir;
    std::string record = dir.file("calls");
    ScopedEnv env;
};

struct RunCase {
    const char* name;
    std::string tool;
    std::optional<std::string> out, err, status;
    bool ok;
    std::string output;
};

class RunToolResult : public ProcessTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(RunToolResult, JudgesByExitStatusAndMergesOutput) {
    const RunCase& c = GetParam();
    env.set("FAKE_OUTPUT", c.out);
    env.set("FAKE_STDERR", c.err);
    env.set("FAKE_STATUS", c.status);
    RunResult r = runTool(c.tool, {});
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.output, c.output);
}

// The last two rows set FAKE_OUTPUT to x yet expect empty output: no tool ran, and that is
// reported as not ok.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunToolResult,
    ::testing::Values(RunCase{"success", FAKE_TOOL, "out\n", std::nullopt, std::nullopt, true, "out\n"},
                      RunCase{"stdoutThenStderr", FAKE_TOOL, "one ", "two", "0", true, "one two"},
                      RunCase{"failureKeepsOutput", FAKE_TOOL, std::nullopt, "boom\n", "3", false, "boom\n"},
                      RunCase{"missingTool", "/nonexistent/tool", "x", std::nullopt, std::nullopt, false, ""},
                      RunCase{"notExecutable", SOURCE_DIR "/CMakeLists.txt", "x", std::nullopt, std::nullopt, false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProcessTest, PassesArgumentsUnchangedAndTheEnvironmentGiven) {
    RunOptions opts;
    // The list replaces the whole environment, so FAKE_RECORD has to be repeated or the tool
    // wouldn't know where to record.
    opts.env = std::vector<std::string>{"FAKE_RECORD=" + record, "ONLY=this", "EMPTY="};
    // No shell may come between: the quotes, the star and $HOME must arrive as written, and the
    // empty argument must not vanish.
    RunResult r = runTool(FAKE_TOOL, {"a b", "", "\"*\" $HOME ü", "-e"}, opts);
    ASSERT_TRUE(r.ok);
    auto c = calls();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].argv, (std::vector<std::string>{FAKE_TOOL, "a b", "", "\"*\" $HOME ü", "-e"}));
    EXPECT_EQ(c[0].env, *opts.env);
}

TEST_F(ProcessTest, UsesOwnEnvironmentAndNullInputByDefault) {
    env.set("KORVANE_PROCESS_TEST_MARK", "here");
    ASSERT_TRUE(runTool(FAKE_TOOL, {}).ok);
    auto c = calls();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].envValues("KORVANE_PROCESS_TEST_MARK"), std::vector<std::string>{"here"});
    EXPECT_EQ(c[0].input, "");
    EXPECT_EQ(currentEnvironment(), c[0].env);
}

TEST_F(ProcessTest, FeedsInputBytesExactly) {
    // The length is given because of the NUL in the middle: a, NUL, b, CR, LF and FF are 6 bytes.
    std::string input("a\0b\r\n\xff", 6);
    RunOptions opts;
    opts.input = input;
    ASSERT_TRUE(runTool(FAKE_TOOL, {}, opts).ok);
    auto c = calls();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].input, input);
}

// Input and output far larger than a pipe's buffer, flowing at the same time: a runner that writes all input
// before reading any output waits forever.
TEST_F(ProcessTest, LargeInputAndOutputDoNotDeadlock) {
    env.set("FAKE_RECORD", std::nullopt);
    env.set("FAKE_ECHO", "1");
    std::string input(8 << 20, 'x');
    // Puts a letter every 4097 bytes, one more than 4096, so blocks lost or swapped on the way
    // change the text: offset 0 gets a, offset 4097 gets p.
    for (std::size_t i = 0; i < input.size(); i += 4097) input[i] = static_cast<char>('a' + i % 26);
    RunOptions opts;
    opts.input = input;
    RunResult r = runTool(FAKE_TOOL, {}, opts);
    EXPECT_TRUE(r.ok);
    // Compared as a bool, since EXPECT_EQ would print both 8 MiB strings on a mismatch.
    EXPECT_TRUE(r.output == input) << "output of " << r.output.size() << " bytes differs";
}

// The tool exits without reading: our write fails, and the signal it raises must not end the caller.
TEST_F(ProcessTest, ToolThatIgnoresInputDoesNotKillTheCaller) {
    env.set("FAKE_RECORD", std::nullopt);
    env.set("FAKE_STATUS", "4");
    struct sigaction old {};
    struct sigaction dfl {};
    // With the default action an unguarded SIGPIPE ends this process, so a setting made elsewhere
    // can't hide it.
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, &old);
    RunOptions opts;
    opts.input = std::string(4 << 20, 'x');
    RunResult r = runTool(FAKE_TOOL, {}, opts);
    // Read before the old action is restored: if that one ignores SIGPIPE, restoring it would
    // discard a pending signal. One still pending would mean the runner had blocked it and left it
    // behind.
    sigset_t pending;
    ::sigpending(&pending);
    ::sigaction(SIGPIPE, &old, nullptr);
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

TEST_F(ProcessTest, ChildGetsDefaultSigpipeAndNoInheritedDescriptors) {
    // An ignored signal stays ignored across exec, so the child sees the default only if the
    // starter resets it.
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    struct sigaction old {};
    ::sigaction(SIGPIPE, &ign, &old);
    int leaked = ::open("/dev/null", O_RDONLY);  // not close-on-exec, like a socket
    ASSERT_GE(leaked, 3);

    bool ok = runTool(FAKE_TOOL, {}).ok;
    ASSERT_FALSE(startTool(FAKE_TOOL, {"started"}));
    ASSERT_FALSE(startDetached(FAKE_TOOL, {"detached"}));
    // The two started tools run on their own, so all three records are waited for.
    auto c = waitForFakeCalls(record, 3);

    ::close(leaked);
    ::sigaction(SIGPIPE, &old, nullptr);
    ASSERT_TRUE(ok);
    ASSERT_EQ(c.size(), 3u);
    for (const auto& call : c) {
        EXPECT_EQ(call.sigpipe, "default") << call.argv.back();
        EXPECT_EQ(call.fds, "") << call.argv.back();
    }
}

#ifdef __linux__
// The processes, other than zombies, whose command line holds `marker`.
std::vector<long> runningWith(const std::string& marker) {
    std::vector<long> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmdline = readText(entry.path() / "cmdline");
        std::string stat = readText(entry.path() / "stat");
        // The name in parentheses may itself hold spaces and parentheses, so the last ") " is
        // taken: in 42 (a) b) S 1 the state S is two characters after it.
        auto close = stat.rfind(") ");
        if (close == std::string::npos || stat[close + 2] == 'Z' || stat[close + 2] == 'X') continue;
        if (cmdline.find(marker) != std::string::npos) found.push_back(std::stol(name));
    }
    return found;
}

// A tool that never ends, and a child it starts: both are ended once the limit has passed, with or without input
// to feed. How far the tool got before the limit depends on the machine, so the checks hold wherever it was.
TEST_F(ProcessTest, TimeLimitEndsTheToolAndItsProcessGroup) {
    for (bool withInput : {false, true}) {
        SCOPED_TRACE(withInput ? "with input" : "without input");
        // A record from the round before would pass for this one's.
        std::filesystem::remove(record);
        // The pid and the suffix keep other test runs and the other round from matching.
        const std::string marker = "korvane-hang-" + std::to_string(::getpid()) + (withInput ? "-in" : "-out");
        env.set("FAKE_HANG", "");
        env.set("FAKE_OUTPUT", "said something first");
        RunOptions opts;
        opts.timeLimit = std::chrono::seconds{1};
        if (withInput) opts.input = "abc";
        auto start = std::chrono::steady_clock::now();
        RunResult r = runTool(FAKE_TOOL, {marker}, opts);
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(r.timedOut);
        EXPECT_FALSE(r.ok);
        EXPECT_GE(took, std::chrono::seconds{1});
        auto c = calls();
        if (!c.empty()) {  // it had started its child and written its output
            EXPECT_EQ(r.output, "said something first");
            EXPECT_EQ(c[0].input, withInput ? "abc" : "");
            EXPECT_GT(c[0].child, 0);
        }
        // SIGKILL is delivered at once, but a process under load may take a moment to go.
        for (int i = 0; i < 1000 && !runningWith(marker).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds{5});
        EXPECT_TRUE(runningWith(marker).empty()) << "the tool or its child outlived the limit";
    }
    // Within its limit a tool simply runs.
    env.set("FAKE_HANG", "never given");
    RunOptions opts;
    opts.timeLimit = std::chrono::seconds{10};
    RunResult r = runTool(FAKE_TOOL, {"arg"}, opts);
    EXPECT_TRUE(r.ok);
    EXPECT_FALSE(r.timedOut);
}
#endif

struct StartCase {
    const char* name;
    // startTool and startDetached share this signature, so the same tests run on both.
    Error (*start)(const std::string&, const std::vector<std::string>&);
    bool newSession;
};

class StartedTool : public ProcessTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartedTool, RunsWithArgumentsAndLeavesNoZombie) {
    const StartCase& c = GetParam();
    ASSERT_FALSE(c.start(FAKE_TOOL, {"--daemon", "a b"}));
    auto got = waitForFakeCalls(record, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].argv, (std::vector<std::string>{FAKE_TOOL, "--daemon", "a b"}));
    EXPECT_EQ(got[0].input, "");
    // A session leader's session id equals its own process id, which tells a new session from the
    // caller's.
    EXPECT_EQ(got[0].sid == got[0].pid, c.newSession);

#ifdef __linux__
    // A zombie keeps its /proc entry until someone waits for it.
    std::string proc = "/proc/" + std::to_string(got[0].pid);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{10};
    while (std::filesystem::exists(proc) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds{5});
    EXPECT_FALSE(std::filesystem::exists(proc)) << "child was not reaped";
#endif
}

TEST_P(StartedTool, MissingToolIsAnError) {
    // The failure has to reach the caller from the call itself, though the tool would run on its
    // own.
    Error e = GetParam().start("/nonexistent/tool", {});
    ASSERT_TRUE(e);
    EXPECT_NE(e.text().find("/nonexistent/tool"), std::string::npos) << e.text();
}

INSTANTIATE_TEST_SUITE_P(Starts, StartedTool,
                         ::testing::Values(StartCase{"startTool", startTool, false},
                                           StartCase{"startDetached", startDetached, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
