/*
 * Finds the other processes that hold a pipe by comparing the link text of their descriptors in
 * /proc. of() scans once and keeps the matching paths; open() only rechecks those, so a descriptor
 * opened after the scan goes unseen.
 */
#include "desktop/linux/pipe_readers.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <optional>

namespace pipes {

namespace {

std::optional<std::string> linkOf(const std::string& path) {
    char buf[64];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    // readlink cuts a long target without saying so; a full buffer may be such a cut, so it counts
    // as no link.
    if (n <= 0 || n == static_cast<ssize_t>(sizeof buf)) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
}

bool numeric(const char* name) { return *name && std::all_of(name, name + std::strlen(name), ::isdigit); }

}  // namespace

Readers Readers::of(int fd) {
    Readers r;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return r;
    r.link_ = "pipe:[" + std::to_string(st.st_ino) + "]";
    const std::string self = std::to_string(::getpid());
    std::unique_ptr<DIR, int (*)(DIR*)> procs(::opendir("/proc"), ::closedir);
    if (!procs) return r;
    while (dirent* p = ::readdir(procs.get())) {
        // This process's own descriptors would otherwise keep the pipe looking open.
        if (!numeric(p->d_name) || p->d_name == self) continue;
        std::string dir = std::string("/proc/") + p->d_name + "/fd/";
        std::unique_ptr<DIR, int (*)(DIR*)> fds(::opendir(dir.c_str()), ::closedir);
        if (!fds) continue;  // gone, or another user's
        while (dirent* f = ::readdir(fds.get())) {
            if (!numeric(f->d_name)) continue;
            std::string path = dir + f->d_name;
            if (linkOf(path) == r.link_) r.paths_.push_back(std::move(path));
        }
    }
    return r;
}

bool Readers::open() {
    // The link is compared, not just looked for: a closed descriptor's number may since name
    // another file.
    std::erase_if(paths_, [&](const std::string& path) { return linkOf(path) != link_; });
    return !paths_.empty();
}

}  // namespace pipes
