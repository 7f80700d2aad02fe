#include "desktop/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "base/log.hpp"
#include "base/process.hpp"
#include "build_info.hpp"
#include "core/app.hpp"

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

std::string currentExe() {
    std::string path;
#ifdef __APPLE__
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    path.resize(size);
    if (_NSGetExecutablePath(path.data(), &size) != 0) return "";
    path.resize(std::strlen(path.c_str()));
#else
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    if (n <= 0) return "";
    path.assign(buf, static_cast<std::size_t>(n));
#endif
    if (path.empty()) return "";
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved)) return resolved;
    return path;
}

bool inBundlePath(std::string_view exe) { return exe.find(".app/Contents/MacOS/") != std::string_view::npos; }

bool inBundle() { return inBundlePath(currentExe()); }

bool detach(bool background, bool daemon, const std::string& server) {
    if (daemon) return false;
    std::string exe = currentExe();
    if (!inBundlePath(exe)) return false;
    if (version == "dev") return false;
    // A copy that can't be started is not reported: this process then does the work itself.
    return !startDetached(exe, detachArgs(background, server));
}

std::vector<std::string> detachArgs(bool background, const std::string& server) {
    std::vector<std::string> args{"--daemon"};
    if (background) args.emplace_back("--background");
    if (server != defaultServer) {
        args.emplace_back("--server");
        args.push_back(server);
    }
    return args;
}

// ---- Login item

namespace {

std::string sysError(const std::string& op, const std::string& path, int err) {
    return op + " " + path + ": " + std::strerror(err);
}

// Settings changes arrive on any control request's task; one at a time keeps the file in line with the last one.
std::mutex startAtLoginMu;

}  // namespace

// Truncates and rewrites in place, so an existing file keeps its mode (and inode).
Error writeWhole(const std::string& path, const std::string& text, unsigned mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return Error(sysError("open", path, errno));
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return Error(sysError("write", path, err));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return Error(sysError("close", path, errno));
    return {};
}

void applyStartAtLogin(App& app) {
    std::lock_guard lock(startAtLoginMu);
    // The snapshot is taken under the lock, so the last call to get here writes the newest setting.
    bool on = app.config().StartAtLogin;
    if (Error e = setStartAtLogin(on)) logLine("start at login: " + e.text());
}

// ---- Uninstalling

Error uninstallFiles(const std::string& dir) {
    (void)setStartAtLogin(false);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (ec) return Error("remove " + dir + ": " + ec.message());
    return {};
}
