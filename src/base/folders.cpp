#include "base/folders.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/platform.hpp"

namespace {

std::string sysError(const std::string& op, const std::string& path, int err) {
    return op + " " + path + ": " + std::strerror(err);
}

bool isFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// The folder that holds `path`; empty for a single relative name, whose parent is the working folder.
std::string parentOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return "";
    if (slash == 0) return "/";
    return withoutTrailingSlashes(path.substr(0, slash));
}

}  // namespace

Error makeFolders(const std::string& path, unsigned mode) {
    return makeFolders(path, mode, [](const std::string& p, unsigned m) {
        return ::mkdir(p.c_str(), static_cast<mode_t>(m)) == 0 ? 0 : errno;
    });
}

Error makeFolders(const std::string& path, unsigned mode, const MkdirCall& mkdir) {
    if (path.empty()) return Error("mkdir: no folder named");
    // Walk up to the deepest ancestor that exists; everything below it is missing.
    std::vector<std::string> missing;
    for (std::string p = withoutTrailingSlashes(path); !p.empty(); p = parentOf(p)) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return Error(sysError("mkdir", p, ENOTDIR));
            break;
        }
        // ENOTDIR: a file stands higher up; the walk reaches it and names it.
        if (errno != ENOENT && errno != ENOTDIR) return Error(sysError("stat", p, errno));
        missing.push_back(p);
        if (p == "/") break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        int err = mkdir(*it, mode);
        // Another process may have made it meanwhile, or the system answered something other than EEXIST.
        if (err != 0 && !isFolder(*it)) return Error(sysError("mkdir", *it, err));
    }
    return {};
}

Result<std::string> configDir() {
    const char* env = std::getenv("KORVANE_CONFIG_DIR");
    if (env && *env) {
        std::string dir = env;
        return {dir, makeFolders(dir, 0700)};
    }
    auto base = userConfigDir();
    if (base.err) return {"", base.err};
    std::string dir = base.value + "/Korvane";
    // Private, with any missing parent; folders that exist keep their mode.
    return {dir, makeFolders(dir, 0700)};
}
