/*
 * Answers questions about the system, partly by compile-time choice and partly from the
 * environment or system calls. userConfigDir builds on homeDir, and the functions that return a
 * Result report failure with an empty value and an error. toolPaths and activeDesktop are shared
 * by the whole process without a lock, which is why they may only change before threads start.
 */
#include "base/platform.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#if defined(__APPLE__)
#include <sys/random.h>
#endif

ToolPaths toolPaths;

#ifdef __APPLE__
Desktop activeDesktop = Desktop::darwin;
#else
Desktop activeDesktop = Desktop::xdg;
#endif

std::string_view osName() {
#if defined(__APPLE__)
    return "darwin";
#elif defined(__linux__)
    return "linux";
#else
    return "unknown";
#endif
}

std::string_view archName() {
#if defined(__x86_64__)
    return "amd64";
#elif defined(__aarch64__)
    return "arm64";
#else
    return "unknown";
#endif
}

Result<std::string> homeDir() {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return {"", Error("$HOME is not defined")};
    return {home, {}};
}

Result<std::string> userConfigDir() {
#if defined(__APPLE__)
    auto home = homeDir();
    if (home.err) return home;
    return {home.value + "/Library/Application Support", {}};
#else
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg) {
        // A relative path is an error even when HOME is set; there is no falling back to
        // ~/.config.
        if (xdg[0] != '/') return {"", Error("path in $XDG_CONFIG_HOME is relative")};
        return {xdg, {}};
    }
    auto home = homeDir();
    if (home.err) return {"", Error("neither $XDG_CONFIG_HOME nor $HOME are defined")};
    return {home.value + "/.config", {}};
#endif
}

Result<std::string> randomBytes(std::size_t n) {
    std::string out(n, '\0');
    std::size_t done = 0;
    // A request for 300 bytes takes two rounds, 256 and then 44; a failure in either returns no
    // partial bytes.
    while (done < n) {
        // getentropy hands out at most 256 bytes per call.
        std::size_t chunk = std::min<std::size_t>(256, n - done);
        if (::getentropy(out.data() + done, chunk) != 0)
            return {"", Error(std::string("random source: ") + std::strerror(errno))};
        done += chunk;
    }
    return {out, {}};
}

std::string hostName() {
    char buf[HOST_NAME_MAX + 1] = {};
    // Passing one byte less than the zeroed buffer holds keeps the name terminated even when it is
    // cut.
    if (::gethostname(buf, sizeof buf - 1) != 0) return "";
    return buf;
}

// On Linux CLOCK_MONOTONIC stands still during suspend, hence the separate clock there.
BootClock::time_point BootClock::now() noexcept {
    timespec ts{};
#if defined(__linux__)
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
#else
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
#endif
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}
