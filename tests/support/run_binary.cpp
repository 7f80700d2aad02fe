/*
 * Starts programs with posix_spawn, either waiting for them with their output read from a pipe or
 * leaving them in the background with output in a log file. The overloads that take changes build
 * a complete environment from the current one and hand it to those that take a FullEnvironment.
 * Both kinds of start go through one spawn helper and differ in the file actions that set up the
 * child's standard streams. Whoever holds a background pid has to reap it, as StartedBinary does
 * in its destructor.
 */
#include "run_binary.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

extern char** environ;

// Changes apply in order, so the last one for a name wins: "A=1" followed by "A" leaves no A.
std::vector<std::string> environmentWith(const std::vector<std::string>& changes) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    for (const auto& c : changes) {
        std::string name = c.substr(0, c.find('='));
        // The "=" is part of the comparison, so "HOME" removes "HOME=/x" but leaves "HOMEPAGE=/y".
        std::erase_if(env, [&](const std::string& e) { return e.compare(0, name.size() + 1, name + "=") == 0; });
        if (c.find('=') != std::string::npos) env.push_back(c);
    }
    return env;
}

namespace {

// The pointer arrays borrow the strings of `path`, `args` and `env`, which must stay unchanged
// until posix_spawn returns. `path` is used as it is, with no search through PATH. Returns -1 when
// the start fails.
int spawn(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env,
          posix_spawn_file_actions_t* fa) {
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, path.c_str(), fa, nullptr, argv.data(), envp.data()) != 0) return -1;
    return pid;
}

}  // namespace

FullEnvironment cleanEnvironment(const std::vector<std::string>& set) {
    FullEnvironment env{{"PATH=/usr/bin:/bin"}};
    for (const char* pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
        if (const char* v = std::getenv(pass)) env.vars.push_back(std::string(pass) + "=" + v);
    // Appended as given, without the replacing by name that environmentWith does.
    env.vars.insert(env.vars.end(), set.begin(), set.end());
    return env;
}

BinaryRun runBinary(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env,
                    int timeoutMs) {
    return runBinary(path, args, FullEnvironment{environmentWith(env)}, timeoutMs);
}

int startBinary(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env,
                const std::string& logFile) {
    return startBinary(path, args, FullEnvironment{environmentWith(env)}, logFile);
}

BinaryRun runBinary(const std::string& path, const std::vector<std::string>& args, const FullEnvironment& env,
                    int timeoutMs) {
    int fds[2];
    // Close-on-exec keeps the original descriptors out of the child; the copies made by dup2 as 1
    // and 2 stay open there.
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    int pid = spawn(path, args, env.vars, &fa);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    BinaryRun r;
    if (pid < 0) {
        ::close(fds[0]);
        return r;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool timedOut = false;
    for (;;) {
        // Worked out anew each round, so the limit covers the whole run and steady output can't
        // extend it.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        // A poll that times out or is interrupted goes back to the top, where the deadline
        // decides.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        // End of file comes only once every write end is closed, which is why this process closed
        // its own right after the spawn.
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;  // closed: the program (and anything it started with these streams) is done
        r.output.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    // Killed before the wait below, which would otherwise block on a program that is still
    // running.
    if (timedOut) ::kill(pid, SIGKILL);
    int st = 0;
    ::waitpid(pid, &st, 0);
    // An exit with 3 gives 3; death by a signal, or a timeout, gives -1.
    r.status = !timedOut && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

int startBinary(const std::string& path, const std::vector<std::string>& args, const FullEnvironment& env,
                const std::string& logFile) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Standard error shares the log's open file with standard output, so both append to it in the
    // order written.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    int pid = spawn(path, args, env.vars, &fa);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

StartedBinary::StartedBinary(const std::string& path, const std::vector<std::string>& args,
                             const std::vector<std::string>& env, std::string logFile)
    : log_(std::move(logFile)) {
    pid_ = startBinary(path, args, env, log_);
}

StartedBinary::~StartedBinary() {
    // A failed start leaves -1 here, and kill(-1) would signal every process this user may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

std::string StartedBinary::output() const {
    // Opened afresh for each call, so it sees what has been written since; a missing log gives an
    // empty string.
    std::ifstream in(log_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> dryRunIn(const std::string& dir) {
    return {"KORVANE_DRY_RUN=1", "KORVANE_CONFIG_DIR=" + dir, "HOME=" + dir, "XDG_CONFIG_HOME=" + dir + "/xdg"};
}
