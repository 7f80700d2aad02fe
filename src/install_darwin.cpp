/*
 * Finds the path of the running program, tells from it whether the program sits in an application
 * bundle, and shows an alert through osascript. An unknown path is an empty string, which counts
 * as outside a bundle.
 */
#include "install_darwin.hpp"

#include <climits>
#include <cstring>
#include <cstdlib>
#include <unistd.h>

#include "output.hpp"
#include "process.hpp"

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

std::string currentExe() {
    std::string path;
#ifdef __APPLE__
    uint32_t size = 0;
    // With no room given, this call fails but stores the size needed, which the second call then
    // uses.
    _NSGetExecutablePath(nullptr, &size);
    path.resize(size);
    if (_NSGetExecutablePath(path.data(), &size) != 0) return "";
    path.resize(std::strlen(path.c_str()));
#else
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    if (n <= 0) return "";
    // readlink adds no terminating null, so the length comes from its result.
    path.assign(buf, static_cast<std::size_t>(n));
#endif
    if (path.empty()) return "";
    char resolved[PATH_MAX];
    // Links are resolved so that the bundle check sees the real location; when that fails, the
    // path goes back unresolved.
    if (::realpath(path.c_str(), resolved)) return resolved;
    return path;
}

bool inBundlePath(std::string_view exe) { return exe.find(".app/Contents/MacOS/") != std::string_view::npos; }

bool inBundle() { return inBundlePath(currentExe()); }

std::string alertScript(const std::string& message) {
    return "display alert \"Korvane\" message " + appleString(message) + " as critical";
}

void showError(const std::string& message) { (void)runTool(toolPaths.osascript, {"-e", alertScript(message)}); }

bool detach(bool, bool, const std::string&) { return false; }
std::vector<std::string> detachArgs(bool, const std::string&) { return {}; }
Result<std::string> launchAgentPath() { return {"", Error("not built yet")}; }
std::string launchAgentPlist(const std::string&) { return ""; }
std::string xmlEscape(std::string_view s) { return std::string(s); }
Error setStartAtLogin(bool) { return {}; }
void applyStartAtLogin(App&) {}
Error uninstallFiles(const std::string&) { return {}; }
Error uninstall(const std::string&) { return {}; }
