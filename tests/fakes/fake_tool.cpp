// A stand-in for the system tools. It records how it was run and then behaves as the test asked.
//
// Settings come from the environment; each NAME is looked up as FAKE_NAME_<tool> first, where <tool> is the base
// name it was started as (so one binary linked as "osascript" and "pbcopy" can act differently), then as FAKE_NAME:
//   FAKE_RECORD   file to append one record of this run to (format in fake_tool.hpp)
//   FAKE_OUTPUT   text written to standard output
//   FAKE_STDERR   text written to standard error
//   FAKE_STATUS   exit status (default 0)
//   FAKE_ECHO     "1": copy standard input to standard output as it arrives
//   FAKE_HANG     never exit when an argument or standard input holds this text (any run when empty), with a
//                 child of its own that never exits either; its pid is recorded as "child"
// Without FAKE_RECORD and FAKE_ECHO it does not touch standard input, so it costs no more than starting it.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::string toolName;

const char* setting(const char* name) {
    std::string specific = std::string("FAKE_") + name + "_" + toolName;
    if (const char* v = std::getenv(specific.c_str())) return v;
    return std::getenv((std::string("FAKE_") + name).c_str());
}

long long monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
}

void writeAll(int fd, const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
        ssize_t n = ::write(fd, s.data() + off, s.size() - off);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}

void field(std::string& rec, const char* key, const std::string& bytes) {
    rec += key;
    rec += ' ';
    rec += std::to_string(bytes.size());
    rec += '\n';
    rec += bytes;
    rec += '\n';
}

// Descriptors above standard error that this process was given.
std::string inheritedFds() {
    std::string list;
    DIR* d = ::opendir("/dev/fd");
    if (!d) return list;
    int own = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        int fd = std::atoi(e->d_name);
        if (fd <= 2 || fd == own) continue;
        if (!list.empty()) list += ',';
        list += e->d_name;
    }
    ::closedir(d);
    return list;
}

}  // namespace

int main(int argc, char** argv) {
    long long start = monotonicNs();
    std::string fds = inheritedFds();
    const char* slash = std::strrchr(argv[0], '/');
    toolName = slash ? slash + 1 : argv[0];

    const char* record = setting("RECORD");
    const char* echo = setting("ECHO");
    const char* hang = setting("HANG");
    bool echoing = echo && std::string(echo) == "1";

    std::string input;
    if (record || echoing || hang) {
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(0, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            input.append(buf, static_cast<std::size_t>(n));
            if (echoing) writeAll(1, std::string(buf, static_cast<std::size_t>(n)));
        }
    }

    if (const char* out = setting("OUTPUT")) writeAll(1, out);
    if (const char* err = setting("STDERR")) writeAll(2, err);

    bool hanging = false;
    if (hang) {
        hanging = input.find(hang) != std::string::npos;
        for (int i = 1; i < argc && !hanging; ++i) hanging = std::string(argv[i]).find(hang) != std::string::npos;
    }
    pid_t child = 0;
    if (hanging) {
        child = ::fork();
        if (child == 0) {
            for (;;) ::pause();
        }
    }

    if (record) {
        std::string rec = "call\n";
        rec += "start " + std::to_string(start) + "\n";
        rec += "pid " + std::to_string(::getpid()) + "\n";
        if (child > 0) rec += "child " + std::to_string(child) + "\n";
        rec += "sid " + std::to_string(::getsid(0)) + "\n";
        struct sigaction sa {};
        ::sigaction(SIGPIPE, nullptr, &sa);
        rec += std::string("sigpipe ") + (sa.sa_handler == SIG_IGN ? "ignored" : "default") + "\n";
        field(rec, "fds", fds);
        for (int i = 0; i < argc; ++i) field(rec, "arg", argv[i]);
        for (char** e = environ; *e; ++e) field(rec, "env", *e);
        field(rec, "stdin", input);
        rec += "end " + std::to_string(monotonicNs()) + "\n";
        int fd = ::open(record, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) {
            writeAll(fd, rec);
            ::close(fd);
        }
    }

    if (hanging) {
        for (;;) ::pause();
    }

    const char* status = setting("STATUS");
    return status ? std::atoi(status) : 0;
}
