/*
 * Stamps messages with the local time and appends them to a file and standard error. logMu guards
 * logFd, which setupLog and resetLog swap and logLine writes to, so no descriptor is closed in the
 * middle of a line. A logFd of -1 means there is no file.
 */
#include "base/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <mutex>

namespace {

std::mutex logMu;
int logFd = -1;

bool writeAll(int fd, const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
        // write may take only part of the data, so the loop goes on from `off`.
        ssize_t n = ::write(fd, s.data() + off, s.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        off += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

void setupLog(const std::string& dir) {
    std::string path = dir + "/app.log";
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && st.st_size > 1'048'576) ::unlink(path.c_str());
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // Swapping only after a successful open leaves the former file in use when the new one can't
    // be opened.
    std::lock_guard lock(logMu);
    if (logFd >= 0) ::close(logFd);
    logFd = fd;
}

void resetLog() {
    std::lock_guard lock(logMu);
    if (logFd >= 0) ::close(logFd);
    logFd = -1;
}

void logLine(std::string_view message) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
    std::string line = stamp;
    line += message;
    if (line.back() != '\n') line += '\n';

    std::lock_guard lock(logMu);
    if (logFd >= 0) {
        // A line that didn't reach the file doesn't go to standard error either.
        if (!writeAll(logFd, line)) return;
    }
    writeAll(STDERR_FILENO, line);
}
