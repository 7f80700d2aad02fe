// What differs between macOS and Linux: system names, folders, randomness, clocks, host name, tool paths.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.hpp"

// The build's system and architecture, as the start line, User-Agent and state document name them.
std::string_view osName();    // "darwin" or "linux"
std::string_view archName();  // "amd64" on x86-64

// The user's configuration folder (macOS ~/Library/Application Support, Linux $XDG_CONFIG_HOME or ~/.config);
// an error when no home folder is known.
Result<std::string> userConfigDir();
// HOME, or an error when it is unset or empty.
Result<std::string> homeDir();

// n bytes from the system's secure random source.
Result<std::string> randomBytes(std::size_t n);

// The system's host name; empty when it cannot be read.
std::string hostName();

// A clock that keeps counting while the computer sleeps (Linux CLOCK_BOOTTIME, macOS CLOCK_MONOTONIC).
struct BootClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<BootClock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept;
};

// Absolute paths of the system tools Korvane drives. Set before any thread starts; tests point them at fakes.
struct ToolPaths {
    std::string osascript = "/usr/bin/osascript";
    std::string pbcopy = "/usr/bin/pbcopy";
#ifdef __APPLE__
    std::string open = "/usr/bin/open";
#else
    std::string open = "/usr/bin/xdg-open";  // Debian's `open` may be openvt, which starts a console program
#endif
    // Linux desktops: copying where the Wayland compositor offers no clipboard protocol (GNOME), and the dialog
    // tools for the fatal alert.
    std::string wlCopy = "/usr/bin/wl-copy";
    std::string zenity = "/usr/bin/zenity";
    std::string kdialog = "/usr/bin/kdialog";
    std::string xmessage = "/usr/bin/xmessage";
};
extern ToolPaths toolPaths;

// Whose desktop tools sendKeys, setClipboard, setupNotes, showError and the login item use: the build system's by
// default. Tests of the other system's backend switch it before any thread starts.
enum class Desktop { darwin, xdg };
extern Desktop activeDesktop;
