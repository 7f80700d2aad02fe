#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

extern char** environ;

namespace {

// Closes a descriptor once; -1 means already closed.
void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// A pipe whose two ends no child inherits by accident: another thread may spawn a tool while this one runs, and a
// stray copy of our write end would keep our read from ever seeing the end of the output.
bool makePipe(int fds[2]) {
#ifdef __linux__
    return ::pipe2(fds, O_CLOEXEC) == 0;
#else
    if (::pipe(fds) != 0) return false;
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    return true;
#endif
}

// The child starts with default signal handling for SIGPIPE (Korvane ignores it, and an ignored disposition would
// be inherited through exec) and an empty signal mask, whatever thread started it.
class SpawnAttr {
public:
    explicit SpawnAttr(bool newSession, bool newGroup = false) {
        ::posix_spawnattr_init(&attr_);
        short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
        if (newSession) flags |= POSIX_SPAWN_SETSID;
        if (newGroup) {
            flags |= POSIX_SPAWN_SETPGROUP;
            ::posix_spawnattr_setpgroup(&attr_, 0);
        }
#ifdef __APPLE__
        // Only the descriptors named by file actions survive into the child.
        flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
        ::posix_spawnattr_setflags(&attr_, flags);
        sigset_t def;
        sigemptyset(&def);
        sigaddset(&def, SIGPIPE);
        ::posix_spawnattr_setsigdefault(&attr_, &def);
        sigset_t none;
        sigemptyset(&none);
        ::posix_spawnattr_setsigmask(&attr_, &none);
    }
    ~SpawnAttr() { ::posix_spawnattr_destroy(&attr_); }
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;
    const posix_spawnattr_t* get() const { return &attr_; }

private:
    posix_spawnattr_t attr_;
};

class FileActions {
public:
    FileActions() { ::posix_spawn_file_actions_init(&fa_); }
    ~FileActions() { ::posix_spawn_file_actions_destroy(&fa_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;

    void dup2(int from, int to) { ::posix_spawn_file_actions_adddup2(&fa_, from, to); }
    void openNull(int to, int flags) { ::posix_spawn_file_actions_addopen(&fa_, to, "/dev/null", flags, 0); }
    // Asio's sockets and the log file are not close-on-exec: keep them out of every tool.
    void closeOthers() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
        ::posix_spawn_file_actions_addclosefrom_np(&fa_, 3);
#elif !defined(__APPLE__)
        for (int fd = 3, top = static_cast<int>(::sysconf(_SC_OPEN_MAX)); fd < top && fd < 65536; ++fd) {
            int f = ::fcntl(fd, F_GETFD);
            if (f >= 0 && !(f & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, f | FD_CLOEXEC);
        }
#endif
    }
    const posix_spawn_file_actions_t* get() const { return &fa_; }

private:
    posix_spawn_file_actions_t fa_;
};

std::vector<char*> argVector(const std::string& path, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

int waitExit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

// A thread that waits for the child so that it leaves no zombie behind.
void reapLater(pid_t pid) {
    try {
        std::thread([pid] { waitExit(pid); }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: the child stays a zombie until Korvane ends, which is harmless.
    }
}

Error startWithNullStdio(const std::string& path, const std::vector<std::string>& args, bool newSession) {
    FileActions fa;
    fa.openNull(0, O_RDONLY);
    fa.openNull(1, O_WRONLY);
    fa.openNull(2, O_WRONLY);
    fa.closeOthers();
    SpawnAttr attr(newSession);
    auto argv = argVector(path, args);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, path.c_str(), fa.get(), attr.get(), argv.data(), environ);
    if (rc != 0) return Error("start " + path + ": " + std::strerror(rc));
    reapLater(pid);
    return {};
}

// True once the child has exited; it stays waitable.
bool hasExited(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

// How often a read checks whether the tool itself has exited. Some tools (xclip, wl-copy) leave a background
// copy behind that keeps the output pipe open, so its end would never come.
constexpr int exitCheckMs = 10;

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// How long a poll may wait: the exit check's interval, shorter when the deadline comes first.
int pollMs(const Deadline& deadline) {
    if (!deadline) return exitCheckMs;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, exitCheckMs));
}

// Past the deadline, the tool and whatever it started in its group are killed; true when that happened.
bool killedAtDeadline(pid_t pid, const Deadline& deadline) {
    if (!deadline || std::chrono::steady_clock::now() < *deadline) return false;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);  // in case it left its group
    return true;
}

// Reads what is left in the pipe without waiting: everything the exited tool wrote is there already.
void drain(int fd, std::string& out) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) out.append(buf, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR) return;
    }
}

// Reads the child's output to its end, or until the child has exited or been killed at the deadline.
void readAll(int fd, pid_t pid, const Deadline& deadline, std::string& out, bool& timedOut) {
    char buf[65536];
    for (;;) {
        if (killedAtDeadline(pid, deadline)) {
            timedOut = true;
            drain(fd, out);
            return;
        }
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, pollMs(deadline));
        if (ready < 0 && errno != EINTR) return;
        if (ready > 0) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) out.append(buf, static_cast<std::size_t>(n));
            else if (n == 0 || errno != EINTR) return;
        } else if (hasExited(pid)) {
            drain(fd, out);
            return;
        }
    }
}

// Feeds `input` to the child while reading its output, so neither side can fill its pipe and wait on the other.
void exchange(int& inFd, int& outFd, pid_t pid, const Deadline& deadline, const std::string& input, std::string& out,
              bool& timedOut) {
    // A child that exits without reading makes our write fail with EPIPE and raise SIGPIPE, which would end the
    // calling process unless it ignores the signal. Block it here and swallow the one our write raised.
    sigset_t pipeSet, old;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    bool hadBlocked = sigismember(&old, SIGPIPE);
    bool brokenPipe = false;

    ::fcntl(inFd, F_SETFL, ::fcntl(inFd, F_GETFL) | O_NONBLOCK);
    std::size_t off = 0;
    char buf[65536];
    while (inFd >= 0 || outFd >= 0) {
        if (killedAtDeadline(pid, deadline)) {
            timedOut = true;
            if (outFd >= 0) drain(outFd, out);
            break;
        }
        pollfd fds[2];
        nfds_t n = 0;
        if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
        if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
        int ready = ::poll(fds, n, pollMs(deadline));
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0) {
            if (hasExited(pid)) {
                if (outFd >= 0) drain(outFd, out);
                break;
            }
            continue;
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == outFd) {
                ssize_t r = ::read(outFd, buf, sizeof buf);
                if (r > 0) out.append(buf, static_cast<std::size_t>(r));
                else if (r == 0 || (errno != EINTR && errno != EAGAIN)) closeFd(outFd);
            } else {
                std::size_t chunk = std::min<std::size_t>(input.size() - off, 65536);
                ssize_t w = ::write(inFd, input.data() + off, chunk);
                if (w > 0) off += static_cast<std::size_t>(w);
                else if (w < 0 && errno != EINTR && errno != EAGAIN) {
                    brokenPipe = brokenPipe || errno == EPIPE;
                    closeFd(inFd);
                }
                if (off == input.size()) closeFd(inFd);
            }
        }
    }
    closeFd(inFd);
    closeFd(outFd);

    if (!hadBlocked) {
        sigset_t pending;
        sigemptyset(&pending);
        if (brokenPipe && ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
            int sig = 0;
            ::sigwait(&pipeSet, &sig);
        }
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
}

}  // namespace

RunResult runTool(const std::string& path, const std::vector<std::string>& args, const RunOptions& opts) {
    int outPipe[2];
    if (!makePipe(outPipe)) return {};
    int inPipe[2] = {-1, -1};
    if (opts.input && !opts.input->empty() && !makePipe(inPipe)) {
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        return {};
    }

    FileActions fa;
    if (inPipe[0] >= 0) fa.dup2(inPipe[0], 0);
    else fa.openNull(0, O_RDONLY);
    fa.dup2(outPipe[1], 1);
    fa.dup2(outPipe[1], 2);
    fa.closeOthers();
    SpawnAttr attr(false, opts.timeLimit.has_value());

    auto argv = argVector(path, args);
    std::vector<char*> envp;
    if (opts.env) {
        envp.reserve(opts.env->size() + 1);
        for (const auto& e : *opts.env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
    }

    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, path.c_str(), fa.get(), attr.get(), argv.data(), opts.env ? envp.data() : environ);
    closeFd(outPipe[1]);
    closeFd(inPipe[0]);
    if (rc != 0) {
        closeFd(outPipe[0]);
        closeFd(inPipe[1]);
        return {};
    }

    RunResult res;
    Deadline deadline;
    if (opts.timeLimit) deadline = std::chrono::steady_clock::now() + *opts.timeLimit;
    if (inPipe[1] >= 0) {
        exchange(inPipe[1], outPipe[0], pid, deadline, *opts.input, res.output, res.timedOut);
    } else {
        readAll(outPipe[0], pid, deadline, res.output, res.timedOut);
        closeFd(outPipe[0]);
    }
    int status = waitExit(pid);
    res.ok = !res.timedOut && status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return res;
}

Error startTool(const std::string& path, const std::vector<std::string>& args) {
    return startWithNullStdio(path, args, false);
}

Error startDetached(const std::string& path, const std::vector<std::string>& args) {
    return startWithNullStdio(path, args, true);
}

std::vector<std::string> currentEnvironment() {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    return env;
}

std::vector<std::string> utf8Environment() {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, "LC_ALL=", 7) != 0) env.emplace_back(*e);
    env.emplace_back("LC_ALL=C.UTF-8");
    return env;
}
